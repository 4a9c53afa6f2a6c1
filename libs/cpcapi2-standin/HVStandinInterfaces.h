#pragma once

// Every interface of one stand-in phone in one object: the SDK's getInterface
// functions hand out the phone itself. Its back ends (the simulated network,
// the SIP agent) derive from it.

#include "cpcapi2.h"

namespace HV {
namespace Standin {

// What the interfaces' functions return.
constexpr int kOk = 0;
constexpr int kFailed = 1;

class PhoneInterfaces : public CPCAPI2::Phone,
                        public CPCAPI2::Media::MediaManager,
                        public CPCAPI2::Media::Audio,
                        public CPCAPI2::SipAccount::SipAccountManager,
                        public CPCAPI2::SipConversation::SipConversationManager,
                        public CPCAPI2::CallQuality::CallQualityReportManager {
public:
    ~PhoneInterfaces() override = default;
};

} // namespace Standin
} // namespace HV
