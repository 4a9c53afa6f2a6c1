// Fuzzes the frame reader: the input is a pipe's byte stream, read frame by
// frame the way an app stream reads it (length, validity, payload), into a
// plain Buffer or a channel-message frame as the first byte says. A received
// channel message, framed again, must give back the very bytes it came from.

#include "HVAsyncAppStreamMessage.h"
#include "HVFuzzSetUp.h"

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const bool plain = data[0] & 1;
    const char* next = reinterpret_cast<const char*>(data) + 1;
    std::size_t left = size - 1;

    while (left >= 4) {
        std::shared_ptr<HV::Async::AppStream::Buffer> frame;
        if (plain)
            frame = std::make_shared<HV::Async::AppStream::Buffer>();
        else
            frame = std::make_shared<HV::Async::AppStream::Message>();
        const auto length = frame->lengthBuffer();
        if (length.size() != 4)
            __builtin_trap();
        std::memcpy(length.data(), next, 4);
        next += 4;
        left -= 4;
        if (!frame->isLengthValid()) {
            if (frame->dataBuffer().size() != 0)
                __builtin_trap();
            return 0;
        }
        if (frame->length() > left)
            return 0; // the pipe ends inside the payload
        const auto payload = frame->dataBuffer();
        if (payload.size() != frame->length())
            __builtin_trap();
        std::memcpy(payload.data(), next, payload.size());
        const std::string received(next - 4, payload.size() + 4);
        next += payload.size();
        left -= payload.size();
        if (plain)
            continue;

        const auto message = static_cast<HV::Async::AppStream::Message&>(*frame).channelMessage();
        if (!message)
            continue;
        const HV::Async::AppStream::Message written(message);
        std::string bytes;
        for (const auto& piece : written.buffers())
            bytes.append(static_cast<const char*>(piece.data()), piece.size());
        if (bytes != received || written.channelMessage())
            __builtin_trap();
    }
    return 0;
}
