// The SDK's static entry points.

#include "HVStandinNetwork.h"
#include "HVStandinPhone.h"
#include "cpcapi2.h"

namespace CPCAPI2 {

using HV::Standin::PhoneImpl;

Phone* Phone::create()
{
    auto network = HV::Standin::Network::instance();
    if (!network)
        return nullptr;
    return new PhoneImpl(std::move(network));
}

void Phone::release(Phone* phone)
{
    delete static_cast<PhoneImpl*>(phone);
}

cpc::string Phone::getVersion()
{
    return "1.0 stand-in";
}

namespace Media {
MediaManager* MediaManager::getInterface(Phone* phone)
{
    return phone ? static_cast<PhoneImpl*>(phone) : nullptr;
}

Audio* Audio::getInterface(MediaManager* mediaManager)
{
    return mediaManager ? static_cast<PhoneImpl*>(mediaManager) : nullptr;
}
} // namespace Media

namespace SipAccount {
SipAccountManager* SipAccountManager::getInterface(Phone* phone)
{
    return phone ? static_cast<PhoneImpl*>(phone) : nullptr;
}
} // namespace SipAccount

namespace SipConversation {
SipConversationManager* SipConversationManager::getInterface(Phone* phone)
{
    return phone ? static_cast<PhoneImpl*>(phone) : nullptr;
}
} // namespace SipConversation

namespace CallQuality {
CallQualityReportManager* CallQualityReportManager::getInterface(Phone* phone)
{
    return phone ? static_cast<PhoneImpl*>(phone) : nullptr;
}
} // namespace CallQuality

} // namespace CPCAPI2
