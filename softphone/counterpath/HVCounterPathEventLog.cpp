/*
 * Writes the SIP SDK's settings and event records to a std::ostream as "label=value" fields joined
 * by ", ", for trace logging. Each operator<< sits in the namespace of the record it writes, so
 * argument-dependent lookup finds it when a record is streamed. Events that carry lists write
 * their elements through writeList, which calls the element type's own operator<<. Secrets stay
 * out of the text: a set password prints as "***", and proxy, address and contact fields pass
 * through the hide helpers from HVPlatform.h before they are written.
 */
#include "HVCounterPathEventLog.h"

#include "HVPlatform.h"

namespace CPCAPI2 {

namespace {

// Writes "[", then each element with ", " before every element but the first, then "]". Two
// elements give "[a, b]" and an empty list gives "[]". Elements use the same ", " separator as the
// fields inside them, so a device list reads "[id=1, ..., id=2, ...]".
template <typename T>
std::ostream& writeList(std::ostream& out, const cpc::vector<T>& list)
{
    out << "[";
    for (std::size_t i = 0; i < list.size(); ++i)
        out << (i ? ", " : "") << list[i];
    return out << "]";
}

// Returns its argument unchanged. Passing an enum value through this int parameter converts it to
// int, so it is written as a signed decimal number, such as 1040 for a connected conversation
// state.
int signedValue(int value)
{
    return value;
}

} // namespace

std::ostream& operator<<(std::ostream& out, const PhoneErrorEvent& event)
{
    // Unlike SipAccount::ErrorEvent, this text is written without quotes.
    return out << "errorText=" << event.errorText;
}

namespace SipAccount {

std::ostream& operator<<(std::ostream& out, const SipAccountSettings& settings)
{
    return out << "userAgent=" << settings.userAgent
               << ", sipTransportType=" << static_cast<unsigned>(settings.sipTransportType)
               << ", username=" << settings.username << ", domain=" << settings.domain
               << ", password=" << (settings.password.empty() ? "" : "***")
               << ", keepAliveMode=" << settings.keepAliveMode << ", minSipPort=" << settings.minSipPort
               << ", maxSipPort=" << settings.maxSipPort << ", useOutbound=" << settings.useOutbound
               << ", outboundProxy=" << hideProxyUserInfo(settings.outboundProxy);
}

std::ostream& operator<<(std::ostream& out, const SipAccountStatusChangedEvent& event)
{
    return out << "accountStatus=" << signedValue(event.accountStatus) << ", reason=" << event.reason
               << ", signalingStatusCode=" << event.signalingStatusCode;
}

std::ostream& operator<<(std::ostream& out, const ErrorEvent& event)
{
    // The text is wrapped in single quotes, so "abc" prints as errorText='abc'.
    return out << "errorText='" << event.errorText << "'";
}

} // namespace SipAccount

namespace SipConversation {

std::ostream& operator<<(std::ostream& out, const SipConversationSettings& settings)
{
    // The unsigned cast prints the ports as non-negative numbers, so a port of -1 becomes
    // 4294967295.
    return out << "minRtpPortAudio=" << static_cast<unsigned>(settings.minRtpPortAudio)
               << ", maxRtpPortAudio=" << static_cast<unsigned>(settings.maxRtpPortAudio);
}

std::ostream& operator<<(std::ostream& out, const NewConversationEvent& event)
{
    return out << "account=" << event.account << ", conversationType=" << signedValue(event.conversationType)
               << ", localAddress=" << hideValueUserInfo(event.localAddress)
               << ", remoteAddress=" << hideValueUserInfo(event.remoteAddress);
}

std::ostream& operator<<(std::ostream& out, const ConversationStateChangedEvent& event)
{
    return out << "conversationState=" << signedValue(event.conversationState)
               << ", remoteAddress=" << hideValueUserInfo(event.remoteAddress)
               << ", contactHeaderField=" << hideSecretInfo(event.contactHeaderField);
}

std::ostream& operator<<(std::ostream& out, const ConversationEndedEvent& event)
{
    return out << "conversationState=" << signedValue(event.conversationState)
               << ", endReason=" << signedValue(event.endReason) << ", sipResponseCode=" << event.sipResponseCode
               << ", signallingEndEvent=" << event.signallingEndEvent
               << ", signallingEndReason=" << event.signallingEndReason;
}

} // namespace SipConversation

namespace Media {

std::ostream& operator<<(std::ostream& out, const AudioDeviceInfo& info)
{
    return out << "id=" << info.id << ", deviceType=" << signedValue(info.deviceType)
               << ", friendlyName=" << info.friendlyName;
}

std::ostream& operator<<(std::ostream& out, const AudioDeviceListUpdatedEvent& event)
{
    out << "deviceInfo=";
    return writeList(out, event.deviceInfo);
}

std::ostream& operator<<(std::ostream& out, const AudioCodecInfo& info)
{
    return out << "id=" << info.id << ", codecName=" << info.codecName << ", enabled=" << info.enabled
               << ", priority=" << info.priority;
}

std::ostream& operator<<(std::ostream& out, const AudioCodecListUpdatedEvent& event)
{
    out << "codecInfo=";
    return writeList(out, event.codecInfo);
}

std::ostream& operator<<(std::ostream& out, const AudioDeviceVolumeEvent& event)
{
    return out << "micMuted=" << event.micMuted << ", speakerMuted=" << event.speakerMuted
               << ", micVolumeLevel=" << event.micVolumeLevel << ", speakerVolumeLevel"
               << event.speakerVolumeLevel;
}

std::ostream& operator<<(std::ostream& out, const GainSettings& settings)
{
    return out << "rxConfig.mode=" << settings.rxConfig.mode << ", txConfig.mode=" << settings.txConfig.mode;
}

} // namespace Media

namespace CallQuality {

std::ostream& operator<<(std::ostream& out, const CallQualityReporterConfig& config)
{
    return out << "accountId=" << config.accountId
               << ", reportingServiceSipUri=" << hideValueUserInfo(config.reportingServiceSipUri)
               << ", reportingIntervalSeconds=" << config.reportingIntervalSeconds
               << ", ignoreFailures=" << config.ignoreFailures;
}

} // namespace CallQuality

} // namespace CPCAPI2
