/*
 * Builds channel messages whose body is a fixed-shape JSON error object, escaping the texts by
 * hand rather than through a JSON library. Each named builder passes a fixed "what" and "details"
 * pair to errorMessage, which traces the call and writes one info record naming the message, its
 * body and its channel. softphoneBusy and softphoneEnding call build directly, so they write no
 * record and no trace.
 */
#include "HVErrorMessage.h"

#include "HVChannelMessageUtil.h"
#include "HVSimpleLogger.h"

#include <cstdio>

namespace HV {
namespace ErrorMessage {

namespace {

// Appends text as the inside of a JSON string.
void appendJsonText(std::string& out, const std::string& text)
{
    for (const char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[7];
                std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            } else {
                out += c;
            }
        }
    }
}

std::shared_ptr<ChannelMessage> build(const std::list<std::string>& channel, const std::string& what,
                                      const std::string& details)
{
    // The quote that closes "what" comes either with the details key or with the final "\"}}". For
    // example, what "w" with empty details gives {"communicationError":{"what":"w"}}.
    std::string body = "{\"communicationError\":{\"what\":\"";
    appendJsonText(body, what);
    if (!details.empty()) {
        body += "\",\"details\":\"";
        appendJsonText(body, details);
    }
    body += "\"}}";
    return std::make_shared<ChannelMessage>(channel, std::move(body));
}

} // namespace

std::shared_ptr<ChannelMessage> errorMessage(const std::list<std::string>& channel, const std::string& what,
                                             const std::string& details)
{
    HV_TRACE_ENTRY_FREE(Util::channelLogText(channel), what, details);
    auto message = build(channel, what, details);
    // The record shows the message's own channel, as build stored it.
    HV_LOG_INFO("ERROR MESSAGE (" << message.get() << "): " << message->message() << " for "
                                  << Util::channelLogText(message->channel()));
    return message;
}

std::shared_ptr<ChannelMessage> nativeAppDisconnected(const std::list<std::string>& channel)
{
    HV_TRACE_ENTRY_FREE(Util::channelLogText(channel));
    return errorMessage(channel, "native app disconnected", "");
}

std::shared_ptr<ChannelMessage> unableToStartSoftphone(const std::list<std::string>& channel)
{
    HV_TRACE_ENTRY_FREE(Util::channelLogText(channel));
    return errorMessage(channel, "native app disconnected", "unable to start softphone");
}

// Goes straight to build, so no trace and no info record is written for it.
std::shared_ptr<ChannelMessage> softphoneBusy(const std::list<std::string>& channel)
{
    return build(channel, "native app disconnected", "softphone busy, message dropped");
}

std::shared_ptr<ChannelMessage> softphoneEnding(const std::list<std::string>& channel)
{
    return build(channel, "native app disconnected", "softphone ending, message dropped");
}

std::shared_ptr<ChannelMessage> softphoneGivenUp(const std::list<std::string>& channel)
{
    HV_TRACE_ENTRY_FREE(Util::channelLogText(channel));
    return errorMessage(channel, "native app disconnected", "softphone stopped for a newer channel");
}

std::shared_ptr<ChannelMessage> webSocketDisconnected(const std::list<std::string>& channel)
{
    HV_TRACE_ENTRY_FREE(Util::channelLogText(channel));
    return errorMessage(channel, "websocket disconnected", "");
}

std::shared_ptr<ChannelMessage> icaConnectionNotFound(const std::list<std::string>& channel)
{
    HV_TRACE_ENTRY_FREE(Util::channelLogText(channel));
    return errorMessage(channel, "ica connection not found", "");
}

std::shared_ptr<ChannelMessage> unableToConnectToVDIClient(const std::list<std::string>& channel)
{
    HV_TRACE_ENTRY_FREE(Util::channelLogText(channel));
    return errorMessage(channel, "unable to connect to vdi client", "");
}

} // namespace ErrorMessage
} // namespace HV
