/*
 * Either sends a shared channel message as three buffers or is filled by a read and parsed back
 * into a channel message.
 */
#include "HVWebSocketMessage.h"

#include "HVChannelMessageUtil.h"
#include "HVSimpleLogger.h"

#include <utility>

namespace HV {

WebSocketMessage::WebSocketMessage()
{
    HV_TRACE_ENTRY(m_opcode);
}

WebSocketMessage::WebSocketMessage(std::shared_ptr<ChannelMessage> message)
    : m_channelMessage(std::move(message))
    , m_serializedChannel(Util::serializeChannel(m_channelMessage->channel()))
{
    HV_TRACE_ENTRY(m_channelMessage.get());
}

std::array<boost::asio::const_buffer, 3> WebSocketMessage::buffers() const
{
    // A read-side holder has no message, so its body is a static empty string that outlives the
    // returned buffers.
    static const std::string empty;
    return Util::channelMessageBuffers(m_serializedChannel, m_channelMessage ? m_channelMessage->message() : empty);
}

bool WebSocketMessage::hasTextData() const
{
    return m_opcode == Opcode::Text && m_readBuffer.size() > 0;
}

std::shared_ptr<ChannelMessage> WebSocketMessage::channelMessage(LogHead::Kind source) const
{
    if (!hasTextData())
        return {};
    return Util::channelMessageFromBuffer(m_readBuffer.data(), source);
}

std::ostream& operator<<(std::ostream& out, WebSocketMessage::Opcode opcode)
{
    return out << static_cast<unsigned>(opcode);
}

} // namespace HV
