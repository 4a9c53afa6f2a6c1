#pragma once

#include "HVAsyncAppStreamBuffer.h"
#include "HVChannelMessage.h"

#include <memory>
#include <string>

namespace HV {
namespace Async {
namespace AppStream {

// The pipe frame of one channel message between programs of the suite (the
// service's status to the tray and the supervisor): the length, then the
// channel text, "|" and the body. Frames of 1 to 64 MiB are accepted when
// reading.
class Message : public Buffer {
public:
    static constexpr std::uint32_t kMaxLength = 64 * 1024 * 1024;

    // A frame to read into.
    Message();
    // A frame that sends message; nothing of it is copied.
    explicit Message(std::shared_ptr<ChannelMessage> message);
    ~Message() override;

    bool isLengthValid() const override;
    // The length field, channel text, "|", body.
    std::vector<boost::asio::const_buffer> buffers() const override;

    // The received message: empty while the frame is incomplete or its length
    // invalid, on a frame built for sending, and (with a warning that reads it
    // as a program's text, LogHead::Kind::Program) when the payload is no
    // channel message.
    std::shared_ptr<ChannelMessage> channelMessage() const;

private:
    std::shared_ptr<ChannelMessage> m_channelMessage;
    std::string m_serializedChannel;
};

} // namespace AppStream
} // namespace Async
} // namespace HV
