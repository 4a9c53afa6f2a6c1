// The SDK's static entry points.

#include "HVAgentPhone.h"
#include "HVStandinNetwork.h"
#include "HVStandinPhone.h"
#include "cpcapi2.h"

#include <cstdlib>

namespace CPCAPI2 {

using HV::Standin::PhoneInterfaces;

// The simulated network when a control socket is named, else the SIP agent
// when it is installed beside the program.
Phone* Phone::create()
{
    const char* control = std::getenv(HV::Standin::Network::kControlVariable);
    if (control && *control) {
        auto network = HV::Standin::Network::instance();
        if (!network)
            return nullptr;
        return new HV::Standin::PhoneImpl(std::move(network));
    }
    const std::string program = HV::Standin::AgentPhone::program();
    if (program.empty())
        return nullptr;
    return new HV::Standin::AgentPhone(program);
}

void Phone::release(Phone* phone)
{
    delete static_cast<PhoneInterfaces*>(phone);
}

cpc::string Phone::getVersion()
{
    return "1.0 stand-in";
}

namespace Media {
MediaManager* MediaManager::getInterface(Phone* phone)
{
    return phone ? static_cast<PhoneInterfaces*>(phone) : nullptr;
}

Audio* Audio::getInterface(MediaManager* mediaManager)
{
    return mediaManager ? static_cast<PhoneInterfaces*>(mediaManager) : nullptr;
}
} // namespace Media

namespace SipAccount {
SipAccountManager* SipAccountManager::getInterface(Phone* phone)
{
    return phone ? static_cast<PhoneInterfaces*>(phone) : nullptr;
}
} // namespace SipAccount

namespace SipConversation {
SipConversationManager* SipConversationManager::getInterface(Phone* phone)
{
    return phone ? static_cast<PhoneInterfaces*>(phone) : nullptr;
}
} // namespace SipConversation

namespace CallQuality {
CallQualityReportManager* CallQualityReportManager::getInterface(Phone* phone)
{
    return phone ? static_cast<PhoneInterfaces*>(phone) : nullptr;
}
} // namespace CallQuality

} // namespace CPCAPI2
