#include "HVStandinPhone.h"

#include <sstream>
#include <utility>

namespace HV {
namespace Standin {

using namespace CPCAPI2;
using SipAccount::SipAccountHandle;
using SipConversation::SipConversationHandle;

namespace {

// The codecs the media stack offers, in its order.
cpc::vector<Media::AudioCodecInfo> codecTable()
{
    // Each phone starts with its own copy of this table; setCodecPriority changes only that copy.
    return {
        {"OPUS", 1, true, 900}, {"G722", 2, true, 800}, {"PCMU", 3, true, 700},
        {"PCMA", 4, true, 600}, {"GSM", 5, false, 0},   {"speex", 6, false, 0},
    };
}

// Codes missing from the table read "Failure"; 603 and 402 both give it.
std::string reasonText(unsigned code)
{
    static const std::map<unsigned, std::string> texts = {
        {200, "OK"},        {401, "Unauthorized"},       {403, "Forbidden"},
        {404, "Not Found"}, {408, "Request Timeout"},    {480, "Temporarily Unavailable"},
        {486, "Busy Here"}, {500, "Server Internal Error"}, {503, "Service Unavailable"},
    };
    const auto text = texts.find(code);
    return text == texts.end() ? "Failure" : text->second;
}

// Where the simulated registrar of an account answers from, and its calls
// come from: the outbound proxy when the account uses one, else its domain.
std::string registrarOf(const SipAccount::SipAccountSettings& settings)
{
    return settings.useOutbound && !settings.outboundProxy.empty() ? settings.outboundProxy : settings.domain;
}

} // namespace

// Attaching here lets control commands reach this phone. The shared pointer keeps the network
// alive at least as long as the phone.
PhoneImpl::PhoneImpl(std::shared_ptr<Network> network) : m_network(std::move(network)), m_codecs(codecTable())
{
    m_network->attach(this);
}

PhoneImpl::~PhoneImpl()
{
    // detach takes the network's phone lock, so it waits until a running command has finished with
    // this phone.
    m_network->detach(this);
}

bool PhoneImpl::answering()
{
    return m_network->answering();
}

int PhoneImpl::start(PhoneHandler* handler, bool)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handler = handler;
    log(3, "phone started");
    return kOk;
}

// Callers hold m_mutex; volume then takes the network's lock, keeping the order phone lock before
// network lock. The event carries the levels as read now.
void PhoneImpl::postVolume()
{
    const VolumeState volume = m_network->volume();
    Media::AudioDeviceVolumeEvent event;
    event.micMuted = volume.micMuted;
    event.speakerMuted = volume.speakerMuted;
    event.micVolumeLevel = volume.mic;
    event.speakerVolumeLevel = volume.speaker;
    Media::AudioHandler* handler = m_audioHandler;
    if (handler)
        post([handler, event] { handler->onAudioDeviceVolume(event); });
}

int PhoneImpl::queryDevices()
{
    // The sound server may take a while: asked without the lock.
    Network::Devices devices = m_network->devices();
    std::lock_guard<std::mutex> lock(m_mutex);
    // The error is reported and the list is still posted, so the handler may get an empty or
    // partial list right after it.
    if (!devices.error.empty()) {
        PhoneErrorEvent error{"sound server: " + devices.error};
        PhoneHandler* phoneHandler = m_handler;
        if (phoneHandler)
            post([phoneHandler, error] { phoneHandler->onError("Media", error); });
    }
    Media::AudioDeviceListUpdatedEvent list{devices.list};
    Media::AudioHandler* handler = m_audioHandler;
    if (handler)
        post([handler, list] { handler->onAudioDeviceListUpdated(list); });
    // The volume event follows the list, so a device query also refreshes levels and mute states.
    postVolume();
    return kOk;
}

int PhoneImpl::queryCodecs()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Media::AudioCodecListUpdatedEvent list{m_codecs};
    Media::AudioHandler* handler = m_audioHandler;
    if (handler)
        post([handler, list] { handler->onAudioCodecListUpdated(list); });
    return kOk;
}

int PhoneImpl::setCaptureDevice(unsigned int deviceId, int)
{
    // Only ids handed out by some phone's queryDevices in this process pass, because the ids live
    // in the shared network. The role is ignored.
    return m_network->hasDevice(Media::AudioDeviceType_Capture, deviceId) ? kOk : kFailed;
}

int PhoneImpl::setPlaybackDevice(unsigned int deviceId, int)
{
    return m_network->hasDevice(Media::AudioDeviceType_Playback, deviceId) ? kOk : kFailed;
}

int PhoneImpl::setCodecPriority(unsigned int codecId, unsigned int priority)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& codec : m_codecs) {
        if (codec.id == codecId) {
            codec.priority = priority;
            // Priority 0 disables a codec and any other value enables it. An unknown id returns
            // kFailed with nothing changed.
            codec.enabled = priority > 0;
            return kOk;
        }
    }
    return kFailed;
}

int PhoneImpl::setMicrophoneMute(bool muted)
{
    // The mute and level setters change the network's shared state for every phone and post no
    // event. Handlers see the change at the next queryDevices or volume command.
    VolumeState volume = m_network->volume();
    volume.micMuted = muted;
    m_network->setVolume(volume);
    return kOk;
}

int PhoneImpl::setSpeakerMute(bool muted)
{
    VolumeState volume = m_network->volume();
    volume.speakerMuted = muted;
    m_network->setVolume(volume);
    return kOk;
}

int PhoneImpl::setMicrophoneVolume(unsigned int level)
{
    if (level > 100)
        return kFailed;
    VolumeState volume = m_network->volume();
    volume.mic = level;
    m_network->setVolume(volume);
    return kOk;
}

int PhoneImpl::setSpeakerVolume(unsigned int level)
{
    if (level > 100)
        return kFailed;
    VolumeState volume = m_network->volume();
    volume.speaker = level;
    m_network->setVolume(volume);
    return kOk;
}

int PhoneImpl::setEchoCancellationMode(int, Media::EchoCancellationMode mode)
{
    return mode == Media::EchoCancellationMode_Off || mode == Media::EchoCancellationMode_Default ? kOk : kFailed;
}

int PhoneImpl::setVadMode(int, Media::VadMode mode)
{
    return mode == Media::VadMode_Off || mode == Media::VadMode_Aggressive ? kOk : kFailed;
}

int PhoneImpl::setGainSettings(const Media::GainSettings& settings)
{
    // A mode passes when it lies from GainMode_Off to GainMode_Fixed inclusive, checked for both
    // directions.
    const auto valid = [](int mode) { return mode >= Media::GainMode_Off && mode <= Media::GainMode_Fixed; };
    return valid(settings.rxConfig.mode) && valid(settings.txConfig.mode) ? kOk : kFailed;
}

int PhoneImpl::enable(SipAccountHandle account)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Account* found = findAccount(account);
    // Needs a known account that is applied and has a handler.
    if (!found || !found->applied || !found->handler)
        return kFailed;
    Account& state = *found;
    const RegisterResult result = m_network->registerResult();
    log(4, "REGISTER " + accountAddress(state.settings));
    SipAccount::SipAccountStatusChangedEvent event;
    // A certificate failure waits to register with no status code, and 2xx registers. 408 waits to
    // register and anything else unregisters, so a scripted 486 posts Unregistered with "Busy
    // Here".
    if (result.certificateFailure) {
        event.accountStatus = SipAccount::SipAccountStatus_WaitingToRegister;
        event.signalingResponseText = "Certificate validation failure";
    } else {
        event.signalingStatusCode = result.code;
        event.signalingResponseText = reasonText(result.code);
        event.registrarAddress = registrarOf(state.settings);
        if (result.code / 100 == 2)
            event.accountStatus = SipAccount::SipAccountStatus_Registered;
        else if (result.code == 408)
            event.accountStatus = SipAccount::SipAccountStatus_WaitingToRegister;
        else
            event.accountStatus = SipAccount::SipAccountStatus_Unregistered;
    }
    const bool registered = event.accountStatus == SipAccount::SipAccountStatus_Registered;
    SipAccount::SipAccountHandler* handler = state.handler;
    // Enabling an already registered account with a registering result posts Refreshing, then
    // Registered, both with the same code and text.
    if (registered && state.registered) {
        // A registration in place is refreshed first.
        SipAccount::SipAccountStatusChangedEvent refreshing = event;
        refreshing.accountStatus = SipAccount::SipAccountStatus_Refreshing;
        post([handler, account, refreshing] { handler->onAccountStatusChanged(account, refreshing); });
    }
    // The account counts as enabled even when registration fails; only registered decides whether
    // incoming calls reach it.
    state.enabled = true;
    state.registered = registered;
    post([handler, account, event] { handler->onAccountStatusChanged(account, event); });
    return kOk;
}

int PhoneImpl::disable(SipAccountHandle account, bool)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Account* found = findAccount(account);
    if (!found)
        return kFailed;
    Account& state = *found;
    if (!state.enabled)
        return kOk;
    state.enabled = false;
    state.registered = false;
    // The flags are cleared first, so an account without a handler still stops taking incoming
    // calls.
    if (!state.handler)
        return kOk;
    SipAccount::SipAccountStatusChangedEvent event;
    event.accountStatus = SipAccount::SipAccountStatus_Unregistered;
    event.signalingStatusCode = 200;
    event.signalingResponseText = reasonText(200);
    SipAccount::SipAccountHandler* handler = state.handler;
    post([handler, account, event] { handler->onAccountStatusChanged(account, event); });
    return kOk;
}

int PhoneImpl::destroy(SipAccountHandle account)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_accounts.erase(account) ? kOk : kFailed;
}

int PhoneImpl::setDefaultSettings(SipAccountHandle account, const SipConversationSettings& settings)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only checks that the account exists and that the audio port range is not reversed; nothing
    // is stored.
    if (!m_accounts.count(account) || settings.minRtpPortAudio > settings.maxRtpPortAudio)
        return kFailed;
    return kOk;
}

int PhoneImpl::accept(SipConversationHandle conversation)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Conversation* state = findConversation(conversation);
    // On a connected call with a re-offer pending, accept only answers the re-offer and posts no
    // event; otherwise it answers a ringing call. Accepting a connected call with nothing pending
    // fails.
    if (state && state->connected && state->mediaChangePending) {
        state->mediaChangePending = false;
        log(4, "200 OK to the re-offer of " + state->remote);
        return kOk;
    }
    if (!state || state->connected)
        return kFailed;
    state->connected = true;
    SipConversation::SipConversationHandler* handler = conversationHandler(*state);
    SipConversation::ConversationStateChangedEvent event;
    event.conversationState = SipConversation::ConversationState_Connected;
    event.remoteAddress = state->remote;
    event.contactHeaderField = "<" + state->remote + ">";
    if (handler)
        post([handler, conversation, event] { handler->onConversationStateChanged(conversation, event); });
    return kOk;
}

// Callers hold m_mutex and have checked that the handle exists, since state is used unchecked. The
// handler is read before erase destroys the state.
void PhoneImpl::endConversation(SipConversationHandle handle, const SipConversation::ConversationEndedEvent& event)
{
    Conversation* state = findConversation(handle);
    SipConversation::SipConversationHandler* handler = conversationHandler(*state);
    m_conversations.erase(handle);
    if (handler)
        post([handler, handle, event] { handler->onConversationEnded(handle, event); });
}

int PhoneImpl::reject(SipConversationHandle conversation, unsigned int reason)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Conversation* state = findConversation(conversation);
    // Rejecting works only before answering and with a code from 300 to 699: 486 ends with "Busy
    // Here", 603 with "Failure", and 200 fails.
    if (!state || state->connected || reason < 300 || reason > 699)
        return kFailed;
    SipConversation::ConversationEndedEvent event;
    event.endReason = SipConversation::ConversationEndReason_UserTerminated;
    event.sipResponseCode = reason;
    event.signallingEndEvent = "Reject";
    event.signallingEndReason = reasonText(reason);
    endConversation(conversation, event);
    return kOk;
}

int PhoneImpl::end(SipConversationHandle conversation)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!findConversation(conversation))
        return kFailed;
    SipConversation::ConversationEndedEvent event;
    event.endReason = SipConversation::ConversationEndReason_UserTerminated;
    event.signallingEndEvent = "BYE";
    event.signallingEndReason = "Local hangup";
    endConversation(conversation, event);
    return kOk;
}

int PhoneImpl::sendDtmf(SipConversationHandle conversation, unsigned int code, bool)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Conversation* state = findConversation(conversation);
    // Only checks that the call is connected and the code is 0 to 15; nothing is queued or logged.
    return state && state->connected && code <= 15 ? kOk : kFailed;
}

bool PhoneImpl::incoming(const std::string& callee, const std::string& caller)
{
    // Splits at the last '@': "100@proxy" gives user "100" and registrar "proxy". Without '@', at
    // is npos, the whole text is the user, and the registrar test is skipped.
    const std::size_t at = callee.rfind('@');
    const std::string user = callee.substr(0, at);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [handle, account] : m_accounts) {
        // Only a registered account with a conversation handler and a matching username, and a
        // matching registrar when one is given, takes the call.
        if (!account.registered || account.settings.username != user || !account.conversationHandler ||
            (at != std::string::npos && registrarOf(account.settings) != callee.substr(at + 1)))
            continue;
        // The call starts unconnected with no re-offer pending.
        const SipConversationHandle conversation = m_nextHandle++;
        m_conversations[conversation] = Conversation{handle, caller, false};
        SipConversation::NewConversationEvent event;
        event.account = handle;
        event.conversationType = SipConversation::ConversationType_Incoming;
        event.localAddress = accountAddress(account.settings);
        event.remoteAddress = caller;
        event.remoteMediaInfo.push_back(SipConversation::MediaInfo{});
        event.sourceAddress = registrarOf(account.settings);
        SipConversation::SipConversationHandler* handler = account.conversationHandler;
        post([handler, conversation, event] { handler->onNewConversation(conversation, event); });
        return true;
    }
    return false;
}

// The caller must match the remote text given to incoming exactly; only the first matching
// conversation ends.
bool PhoneImpl::remoteHangup(const std::string& caller)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [handle, conversation] : m_conversations) {
        if (conversation.remote != caller)
            continue;
        SipConversation::ConversationEndedEvent event;
        // An answered call ends as a BYE from the far side, a ringing one as a CANCEL with 487.
        if (conversation.connected) {
            event.endReason = SipConversation::ConversationEndReason_UserTerminated;
            event.signallingEndEvent = "BYE";
            event.signallingEndReason = "Remote hangup";
        } else {
            event.endReason = SipConversation::ConversationEndReason_Unknown;
            event.sipResponseCode = 487;
            event.signallingEndEvent = "CANCEL";
            event.signallingEndReason = "Request Terminated";
        }
        endConversation(handle, event);
        return true;
    }
    return false;
}

bool PhoneImpl::remoteMediaChange(const std::string& caller)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& [handle, conversation] : m_conversations) {
        if (conversation.remote != caller)
            continue;
        // On a ringing call the flag stays false, so a later accept answers the call rather than a
        // re-offer; the request event is posted either way.
        conversation.mediaChangePending = conversation.connected;
        SipConversation::SipConversationHandler* handler = conversationHandler(conversation);
        SipConversation::ConversationMediaChangeRequestEvent event;
        event.remoteMediaInfo.push_back(SipConversation::MediaInfo{});
        // Structured bindings cannot be captured by lambdas before C++20, so the handle is copied
        // to capture it.
        const SipConversationHandle id = handle;
        if (handler)
            post([handler, id, event] { handler->onConversationMediaChangeRequest(id, event); });
        return true;
    }
    return false;
}

// Called by the network with its phone lock held. m_mutex is taken here as queryDevices holds it
// around postVolume.
void PhoneImpl::volumeChanged()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    postVolume();
}

} // namespace Standin
} // namespace HV
