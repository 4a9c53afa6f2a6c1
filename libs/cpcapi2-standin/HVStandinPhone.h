#pragma once

// One phone of the SDK stand-in with its interfaces. Requests may come from
// any thread; events wait in one queue until processEvents hands them to the
// handlers on the calling thread.

#include "HVStandinInterfaces.h"
#include "HVStandinNetwork.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace HV {
namespace Standin {

class PhoneImpl : public PhoneInterfaces {
public:
    explicit PhoneImpl(std::shared_ptr<Network> network);
    ~PhoneImpl() override;

    // Phone
    int enableLogging(CPCAPI2::PhoneLogger* logger, bool on) override;
    int start(CPCAPI2::PhoneHandler* handler, bool useDefaultTransports) override;
    int processEvents(int timeoutMs) override;

    // MediaManager
    int start() override;
    int setRtcpEnabled(bool on) override;
    int setRfc4733DtmfEnabled(bool on) override;
    int setAudioLevelReporting(bool on) override;

    // Audio
    int setHandler(CPCAPI2::Media::AudioHandler* handler) override;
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
    int processEvents() override;

    // SipAccountManager
    CPCAPI2::SipAccount::SipAccountHandle create() override;
    int configureSettings(CPCAPI2::SipAccount::SipAccountHandle account,
                          const CPCAPI2::SipAccount::SipAccountSettings& settings) override;
    int applySettings(CPCAPI2::SipAccount::SipAccountHandle account) override;
    int setHandler(CPCAPI2::SipAccount::SipAccountHandle account,
                   CPCAPI2::SipAccount::SipAccountHandler* handler) override;
    int enable(CPCAPI2::SipAccount::SipAccountHandle account) override;
    int disable(CPCAPI2::SipAccount::SipAccountHandle account, bool force) override;
    int destroy(CPCAPI2::SipAccount::SipAccountHandle account) override;

    // SipConversationManager
    int setHandler(CPCAPI2::SipAccount::SipAccountHandle account,
                   CPCAPI2::SipConversation::SipConversationHandler* handler) override;
    int setDefaultSettings(CPCAPI2::SipAccount::SipAccountHandle account,
                           const CPCAPI2::SipConversationSettings& settings) override;
    int acknowledgeIncoming(CPCAPI2::SipConversation::SipConversationHandle conversation) override;
    int configureMedia(CPCAPI2::SipConversation::SipConversationHandle conversation,
                       const CPCAPI2::SipConversation::MediaInfo& media) override;
    int accept(CPCAPI2::SipConversation::SipConversationHandle conversation) override;
    int reject(CPCAPI2::SipConversation::SipConversationHandle conversation, unsigned int reason) override;
    int end(CPCAPI2::SipConversation::SipConversationHandle conversation) override;
    int sendDtmf(CPCAPI2::SipConversation::SipConversationHandle conversation, unsigned int code,
                 bool outOfBand) override;

    // CallQualityReportManager
    CPCAPI2::CallQuality::CallQualityReporterHandle createReporter() override;
    int configureReporter(CPCAPI2::CallQuality::CallQualityReporterHandle reporter,
                          const CPCAPI2::CallQuality::CallQualityReporterConfig& config) override;
    int startReporter(CPCAPI2::CallQuality::CallQualityReporterHandle reporter) override;
    int destroyReporter(CPCAPI2::CallQuality::CallQualityReporterHandle reporter) override;

    // The far side (control commands); false when nothing here matches.
    bool incoming(const std::string& user, const std::string& caller);
    bool remoteHangup(const std::string& caller);
    bool remoteMediaChange(const std::string& caller);
    void volumeChanged();

private:
    struct Account {
        CPCAPI2::SipAccount::SipAccountSettings pending;
        bool configured = false;
        bool applied = false;
        CPCAPI2::SipAccount::SipAccountSettings settings;
        CPCAPI2::SipAccount::SipAccountHandler* handler = nullptr;
        CPCAPI2::SipConversation::SipConversationHandler* conversationHandler = nullptr;
        bool enabled = false;
        bool registered = false;
    };
    struct Conversation {
        CPCAPI2::SipAccount::SipAccountHandle account = 0;
        std::string remote;
        bool connected = false;
        // The far end's re-offer waits for accept.
        bool mediaChangePending = false;
    };

    using Event = std::function<void()>;

    int deliver();
    void post(Event event);
    void log(int level, const std::string& message);
    Conversation* findConversation(CPCAPI2::SipConversation::SipConversationHandle handle);
    void endConversation(CPCAPI2::SipConversation::SipConversationHandle handle,
                         const CPCAPI2::SipConversation::ConversationEndedEvent& event);
    void postVolume();

    std::shared_ptr<Network> m_network;
    std::mutex m_deliverMutex; // one delivery at a time
    std::mutex m_mutex;        // everything below
    std::deque<Event> m_events;
    CPCAPI2::PhoneLogger* m_logger = nullptr;
    CPCAPI2::PhoneHandler* m_handler = nullptr;
    CPCAPI2::Media::AudioHandler* m_audioHandler = nullptr;
    cpc::vector<CPCAPI2::Media::AudioCodecInfo> m_codecs;
    std::map<unsigned, Account> m_accounts;
    std::map<unsigned, Conversation> m_conversations;
    std::map<unsigned, bool> m_reporters; // started
    unsigned m_nextHandle = 1;
};

} // namespace Standin
} // namespace HV
