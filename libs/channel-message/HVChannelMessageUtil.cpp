/*
 * Turns channels into their wire text ("-" between parts) and their log text (user information
 * hidden), and checks a channel against the reader's bounds. It also lays out the three write
 * buffers and emits the warnings the header's parser logs on refusal. Because parts are joined by
 * "-" with no escaping, a part holding "-" comes back from the reader as several parts.
 */
#include "HVChannelMessageUtil.h"

#include "HVLogHead.h"
#include "HVPlatform.h"
#include "HVSimpleLogger.h"
#include "HVSipText.h"

#include <string>

namespace HV {
namespace Util {

namespace {
// Static storage, so the one-byte separator buffer stays valid for as long as any returned buffer
// array is used.
const char kSeparator = '|';
}

std::string serializeChannel(const std::list<std::string>& channel)
{
    HV_TRACE_ENTRY_FREE(channelLogText(channel));
    std::string text;
    for (auto part = channel.begin(); part != channel.end(); ++part) {
        if (part != channel.begin())
            text += '-';
        text += *part;
    }
    return text;
}

std::string channelLogText(const std::list<std::string>& channel)
{
    // A page's names, each without its user information.
    std::string text = "[";
    for (auto part = channel.begin(); part != channel.end(); ++part) {
        if (part != channel.begin())
            text += ", ";
        if (!Sip::mayHoldUserInfo(*part))
            text += *part;
        else
            text += hideValueUserInfo(*part);
    }
    text += ']';
    return text;
}

bool isChannelWithinBound(const std::list<std::string>& channel)
{
    if (channel.size() > ChannelMessage::kChannelNameLimit)
        return false;
    // Counts the dashes the wire text would hold: n names need n - 1, so {"a", "b"} costs 1 + 1 +
    // 1 = 3 bytes, and the empty channel costs 0.
    std::size_t textSize = channel.empty() ? 0 : channel.size() - 1;
    for (const std::string& name : channel)
        textSize += name.size();
    return textSize <= ChannelMessage::kChannelTextLimit;
}

std::array<boost::asio::const_buffer, 3> channelMessageBuffers(const std::string& serializedChannel,
                                                               const std::string& body)
{
    return {boost::asio::buffer(serializedChannel), boost::asio::buffer(&kSeparator, 1),
            boost::asio::buffer(body)};
}

namespace Detail {

void warnNotChannelMessage(const std::string& input, LogHead::Kind source)
{
    HV_LOG_WARN("Cannot parse buffer as channel message: " << LogHead(input, source));
}

void warnChannelOverBound(std::size_t textSize, std::size_t names)
{
    // A names value of 0 leaves the name count out of the message, as the parser skips counting
    // when the text alone is over the bound.
    HV_LOG_WARN("Cannot parse buffer as channel message: its channel of "
                << textSize << " bytes" << (names ? " and " + std::to_string(names) + " names" : std::string())
                << " is over the bound of " << ChannelMessage::kChannelTextLimit << " bytes and "
                << ChannelMessage::kChannelNameLimit << " names");
}

} // namespace Detail
} // namespace Util
} // namespace HV
