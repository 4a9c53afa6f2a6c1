#pragma once

#include "HVChannelMessage.h"
#include "HVLogHead.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/multi_buffer.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace HV {

// One WebSocket message: channel text, "|", body, without a length prefix
// (the WebSocket frames each message itself). A holder built from a channel
// message is written with buffers(); an empty holder is read into:
// the read fills readBuffer() and sets opcode().
class WebSocketMessage {
public:
    // The kind of a received message, numbered as on the wire.
    enum class Opcode : std::uint8_t { None = 0, Text = 1, Binary = 2 };
    // Readable bytes may lie in several blocks.
    using ReadBuffer = boost::beast::multi_buffer;

    // A holder to read into.
    WebSocketMessage();
    // A holder that sends message; nothing of it is copied.
    explicit WebSocketMessage(std::shared_ptr<ChannelMessage> message);

    WebSocketMessage(const WebSocketMessage&) = delete;
    WebSocketMessage& operator=(const WebSocketMessage&) = delete;

    std::array<boost::asio::const_buffer, 3> buffers() const;
    ReadBuffer& readBuffer() { return m_readBuffer; }
    const ReadBuffer& readBuffer() const { return m_readBuffer; }
    Opcode& opcode() { return m_opcode; }
    Opcode opcode() const { return m_opcode; }

    // A text message with at least one byte.
    bool hasTextData() const;
    // The received message, which came from source; empty unless
    // hasTextData(), and (with a warning that reads it as what source sends)
    // when the text is no channel message.
    std::shared_ptr<ChannelMessage> channelMessage(LogHead::Kind source) const;

private:
    std::shared_ptr<ChannelMessage> m_channelMessage;
    std::string m_serializedChannel;
    ReadBuffer m_readBuffer;
    Opcode m_opcode = Opcode::None;
};

// Writes the opcode's number.
std::ostream& operator<<(std::ostream& out, WebSocketMessage::Opcode opcode);

} // namespace HV
