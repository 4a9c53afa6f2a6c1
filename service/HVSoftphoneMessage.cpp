#include "HVSoftphoneMessage.h"

#include "HVSimpleLogger.h"

#include <algorithm>
#include <utility>

namespace HV {

SoftphoneMessage::SoftphoneMessage()
{
    HV_TRACE_ENTRY(length());
}

SoftphoneMessage::SoftphoneMessage(std::shared_ptr<ChannelMessage> message)
    : m_message(std::move(message))
{
    HV_TRACE_ENTRY(m_message.get());
    const std::size_t size = m_message ? m_message->message().size() : 0;
    // Beyond 4 GiB the field saturates, so that the reader refuses the frame
    // instead of reading a wrapped length out of step with the body.
    setLength(static_cast<std::uint32_t>(std::min<std::size_t>(size, UINT32_MAX)));
}

SoftphoneMessage::~SoftphoneMessage() = default;

bool SoftphoneMessage::isLengthValid() const
{
    return length() > 0 && length() <= kMaxLength;
}

std::vector<boost::asio::const_buffer> SoftphoneMessage::buffers() const
{
    if (!m_message)
        return {constLengthBuffer()};
    return {constLengthBuffer(), boost::asio::buffer(m_message->message())};
}

std::shared_ptr<ChannelMessage> SoftphoneMessage::channelMessage(const std::list<std::string>& channel) const
{
    if (!isLengthValid() || m_data.size() != length())
        return {};
    return std::make_shared<ChannelMessage>(channel, std::string(m_data.begin(), m_data.end()));
}

} // namespace HV
