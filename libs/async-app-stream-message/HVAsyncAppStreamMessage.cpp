#include "HVAsyncAppStreamMessage.h"

#include "HVChannelMessageUtil.h"
#include "HVSimpleLogger.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace HV {
namespace Async {
namespace AppStream {

Message::Message()
{
    HV_TRACE_ENTRY(length());
}

Message::Message(std::shared_ptr<ChannelMessage> message)
    : m_channelMessage(std::move(message))
    , m_serializedChannel(Util::serializeChannel(m_channelMessage->channel()))
{
    HV_TRACE_ENTRY(m_channelMessage.get());
    const std::size_t size =
        boost::asio::buffer_size(Util::channelMessageBuffers(m_serializedChannel, m_channelMessage->message()));
    // Beyond 4 GiB the field saturates, so that the reader refuses the frame
    // instead of reading a wrapped length out of step with the payload.
    setLength(static_cast<std::uint32_t>(std::min<std::size_t>(size, UINT32_MAX)));
}

Message::~Message() = default;

bool Message::isLengthValid() const
{
    return length() > 0 && length() <= kMaxLength;
}

std::vector<boost::asio::const_buffer> Message::buffers() const
{
    std::vector<boost::asio::const_buffer> list{constLengthBuffer()};
    if (m_channelMessage) {
        const auto pieces = Util::channelMessageBuffers(m_serializedChannel, m_channelMessage->message());
        list.insert(list.end(), pieces.begin(), pieces.end());
    }
    return list;
}

std::shared_ptr<ChannelMessage> Message::channelMessage() const
{
    if (m_channelMessage || !isLengthValid() || m_data.size() != length())
        return {};
    return Util::channelMessageFromBuffer(boost::asio::buffer(m_data), LogHead::Kind::Program);
}

} // namespace AppStream
} // namespace Async
} // namespace HV
