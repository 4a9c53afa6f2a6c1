#pragma once

// One phone of the SDK stand-in with its interfaces. Requests may come from
// any thread; events wait in one queue until processEvents hands them to the
// handlers on the calling thread.

#include "HVStandinNetwork.h"
#include "HVStandinPhoneBase.h"

#include <memory>
#include <string>

namespace HV {
namespace Standin {

struct StandinAccount : AccountState {
    bool registered = false;
};
struct StandinConversation {
    CPCAPI2::SipAccount::SipAccountHandle account = 0;
    std::string remote;
    bool connected = false;
    // The far end's re-offer waits for accept.
    bool mediaChangePending = false;
};

class PhoneImpl : public PhoneBase<StandinAccount, StandinConversation> {
public:
    explicit PhoneImpl(std::shared_ptr<Network> network);
    ~PhoneImpl() override;

    using PhoneBase::setHandler;
    using PhoneBase::start;

    // Phone
    int start(CPCAPI2::PhoneHandler* handler, bool useDefaultTransports) override;

    // Audio
    int queryDevices() override;
    int queryCodecs() override;
    int setCaptureDevice(unsigned int deviceId, int role) override;
    int setPlaybackDevice(unsigned int deviceId, int role) override;
    int setCodecPriority(unsigned int codecId, unsigned int priority) override;
    int setMicrophoneMute(bool muted) override;
    int setSpeakerMute(bool muted) override;
    int setMicrophoneVolume(unsigned int level) override;
    int setSpeakerVolume(unsigned int level) override;
    int setEchoCancellationMode(int role, CPCAPI2::Media::EchoCancellationMode mode) override;
    int setVadMode(int role, CPCAPI2::Media::VadMode mode) override;
    int setGainSettings(const CPCAPI2::Media::GainSettings& settings) override;

    // SipAccountManager
    int enable(CPCAPI2::SipAccount::SipAccountHandle account) override;
    int disable(CPCAPI2::SipAccount::SipAccountHandle account, bool force) override;
    int destroy(CPCAPI2::SipAccount::SipAccountHandle account) override;

    // SipConversationManager
    int setDefaultSettings(CPCAPI2::SipAccount::SipAccountHandle account,
                           const CPCAPI2::SipConversationSettings& settings) override;
    int accept(CPCAPI2::SipConversation::SipConversationHandle conversation) override;
    int reject(CPCAPI2::SipConversation::SipConversationHandle conversation, unsigned int reason) override;
    int end(CPCAPI2::SipConversation::SipConversationHandle conversation) override;
    int sendDtmf(CPCAPI2::SipConversation::SipConversationHandle conversation, unsigned int code,
                 bool outOfBand) override;

    // The far side (control commands); false when nothing here matches.
    // A call for "user@registrar" is routed to the account of that user
    // registered there; for "user" alone, to the first of that user.
    bool incoming(const std::string& callee, const std::string& caller);
    bool remoteHangup(const std::string& caller);
    bool remoteMediaChange(const std::string& caller);
    void volumeChanged();

private:
    using Account = StandinAccount;
    using Conversation = StandinConversation;

    bool answering() override;
    void endConversation(CPCAPI2::SipConversation::SipConversationHandle handle,
                         const CPCAPI2::SipConversation::ConversationEndedEvent& event);
    void postVolume();

    std::shared_ptr<Network> m_network;
    cpc::vector<CPCAPI2::Media::AudioCodecInfo> m_codecs; // m_mutex held
};

} // namespace Standin
} // namespace HV
