// Fuzzes the channel-message reader: any bytes, cut into up to three blocks by
// the first two input bytes. A parsed message written out again must parse to
// the same record.

#include "HVChannelMessageUtil.h"
#include "HVFuzzSetUp.h"

#include <boost/asio/buffer.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);
    std::size_t first = data[0] % (input.size() + 1);
    std::size_t second = first + data[1] % (input.size() - first + 1);
    const std::array<boost::asio::const_buffer, 3> blocks{
        boost::asio::buffer(input.data(), first), boost::asio::buffer(input.data() + first, second - first),
        boost::asio::buffer(input.data() + second, input.size() - second)};

    const auto message = HV::Util::channelMessageFromBuffer(blocks, HV::LogHead::Kind::Page);
    if (!message)
        return 0;
    const std::string channel = HV::Util::serializeChannel(message->channel());
    const auto written = HV::Util::channelMessageBuffers(channel, message->message());
    std::string text;
    for (const auto& piece : written)
        text.append(static_cast<const char*>(piece.data()), piece.size());
    if (text != input)
        __builtin_trap();
    const auto again = HV::Util::channelMessageFromBuffer(boost::asio::buffer(text), HV::LogHead::Kind::Page);
    if (!again || again->channel() != message->channel() || again->message() != message->message())
        __builtin_trap();
    return 0;
}
