#pragma once

// Trace forms of the SIP SDK's records: each writes its fields under fixed
// labels; lists as "[" elements separated by ", " "]".

#include "cpcapi2.h"

#include <ostream>

namespace CPCAPI2 {

std::ostream& operator<<(std::ostream& out, const PhoneErrorEvent& event);

namespace SipAccount {
// The password is written masked.
std::ostream& operator<<(std::ostream& out, const SipAccountSettings& settings);
std::ostream& operator<<(std::ostream& out, const SipAccountStatusChangedEvent& event);
std::ostream& operator<<(std::ostream& out, const ErrorEvent& event);
} // namespace SipAccount

namespace SipConversation {
std::ostream& operator<<(std::ostream& out, const SipConversationSettings& settings);
std::ostream& operator<<(std::ostream& out, const NewConversationEvent& event);
std::ostream& operator<<(std::ostream& out, const ConversationStateChangedEvent& event);
std::ostream& operator<<(std::ostream& out, const ConversationEndedEvent& event);
} // namespace SipConversation

namespace Media {
std::ostream& operator<<(std::ostream& out, const AudioDeviceInfo& info);
std::ostream& operator<<(std::ostream& out, const AudioDeviceListUpdatedEvent& event);
std::ostream& operator<<(std::ostream& out, const AudioCodecInfo& info);
std::ostream& operator<<(std::ostream& out, const AudioCodecListUpdatedEvent& event);
std::ostream& operator<<(std::ostream& out, const AudioDeviceVolumeEvent& event);
std::ostream& operator<<(std::ostream& out, const GainSettings& settings);
} // namespace Media

namespace CallQuality {
std::ostream& operator<<(std::ostream& out, const CallQualityReporterConfig& config);
} // namespace CallQuality

} // namespace CPCAPI2
