#pragma once

#include "HVAsyncAppStreamBuffer.h"
#include "HVChannelMessage.h"

#include <boost/asio/buffer.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace HV {

// The frame of one message body on an engine's pipes: a 4-byte little-endian
// length, then the body alone. The channel never travels to the engine; a
// frame read from an engine gets the channel of the session that read it.
// Frames of 1 byte to 64 MiB are accepted when reading.
class SoftphoneMessage : public Async::AppStream::Buffer {
public:
    static constexpr std::uint32_t kMaxLength = 64 * 1024 * 1024;

    // A frame to read into.
    SoftphoneMessage();
    // A frame that writes the body of message; the body is not copied, and the
    // frame keeps the message until it is destroyed.
    explicit SoftphoneMessage(std::shared_ptr<ChannelMessage> message);
    ~SoftphoneMessage() override;

    bool isLengthValid() const override;
    // The length field, then the body in place.
    std::vector<boost::asio::const_buffer> buffers() const override;

    // The body read, as a message on channel; empty while the frame is
    // incomplete or its length invalid.
    std::shared_ptr<ChannelMessage> channelMessage(const std::list<std::string>& channel) const;

private:
    std::shared_ptr<ChannelMessage> m_message;
};

} // namespace HV
