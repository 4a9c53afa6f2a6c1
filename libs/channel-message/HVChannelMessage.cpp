/*
 * Holds a channel and a body, and adds or removes a trailing marker part on the channel. Both
 * marker calls leave the exact broadcast channel untouched.
 */
#include "HVChannelMessage.h"

#include "HVChannelMessageUtil.h"
#include "HVSimpleLogger.h"

#include <utility>

namespace HV {

const std::list<std::string> broadcastChannel{"Broadcast"};

ChannelMessage::ChannelMessage(const std::list<std::string>& channel, std::string message)
    : m_channel(channel)
    , m_message(std::move(message))
{
    HV_TRACE_ENTRY(Util::channelLogText(m_channel));
}

ChannelMessage::ChannelMessage(std::list<std::string>&& channel, std::string message)
    : m_channel(std::move(channel))
    , m_message(std::move(message))
{
    HV_TRACE_ENTRY(Util::channelLogText(m_channel));
}

void ChannelMessage::pushMarker(const std::string& marker)
{
    HV_TRACE_ENTRY(marker);
    // The whole list is compared, so {"Broadcast", "x"} is not the broadcast channel and still
    // takes a marker.
    if (m_channel != broadcastChannel)
        m_channel.push_back(marker);
}

void ChannelMessage::popMarker()
{
    HV_TRACE_ENTRY(Util::channelLogText(m_channel));
    if (!m_channel.empty() && m_channel != broadcastChannel)
        m_channel.pop_back();
}

} // namespace HV
