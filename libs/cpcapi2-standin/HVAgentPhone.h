#pragma once

// One phone of the SDK stand-in over real SIP and RTP: its SIP agent
// (HVAgentConnection.h) runs the SIP stack in a process of its own. Requests
// may come from any thread; the agent's events wait in one queue until
// processEvents hands them to the handlers on the calling thread. The agent
// starts with the phone and again with the next request after it ended; its
// end unregisters the accounts with the reason and ends the conversations.

#include "HVAgentConnection.h"
#include "HVStandinInterfaces.h"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace HV {
namespace Standin {

class AgentPhone : public PhoneInterfaces {
public:
    // The agent program beside the running program; empty when there is none.
    static std::string program();

    explicit AgentPhone(std::string program);
    ~AgentPhone() override;

    // The running agent's process id; 0 without one.
    pid_t agentPid();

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

    // Bounds of the agent's start and of each of its answers.
    static constexpr std::chrono::milliseconds kStartTimeout{10000};
    static constexpr std::chrono::milliseconds kAnswerTimeout{5000};

private:
    struct Account {
        CPCAPI2::SipAccount::SipAccountSettings pending;
        bool configured = false;
        bool applied = false;
        CPCAPI2::SipAccount::SipAccountSettings settings;
        CPCAPI2::SipConversationSettings conversationSettings;
        CPCAPI2::SipAccount::SipAccountHandler* handler = nullptr;
        CPCAPI2::SipConversation::SipConversationHandler* conversationHandler = nullptr;
        bool enabled = false;
        // The running agent holds the account.
        bool inAgent = false;
    };
    struct Conversation {
        CPCAPI2::SipAccount::SipAccountHandle account = 0;
        unsigned agentCall = 0;
        bool connected = false;
        bool rejected = false;
    };

    using Event = std::function<void()>;
    using Fields = Agent::Fields;

    void post(Event event);
    void log(int level, const std::string& message);
    // The running agent, started when there is none; null when it cannot start.
    std::shared_ptr<AgentConnection> agent();
    // One request to the agent (started when needed): the answer's values when
    // it was done, none when it failed or did not come.
    std::optional<Fields> ask(const Fields& operation);
    int askStatus(const Fields& operation);

    // On the agent's reader thread.
    void onAgentEvent(AgentConnection& from, const Fields& event);
    void onAgentEnded(const std::string& reason);

    // m_mutex held.
    Conversation* findConversation(CPCAPI2::SipConversation::SipConversationHandle handle);
    std::optional<CPCAPI2::SipConversation::SipConversationHandle> conversationOfCall(unsigned agentCall);
    void postAccountStatus(CPCAPI2::SipAccount::SipAccountHandle account,
                           const CPCAPI2::SipAccount::SipAccountStatusChangedEvent& event);
    void endConversation(CPCAPI2::SipConversation::SipConversationHandle handle, const std::string& reason);
    void postVolume();

    const std::string m_program;
    std::mutex m_agentMutex; // the agent's start and replacement
    std::shared_ptr<AgentConnection> m_agent;

    std::mutex m_deliverMutex; // one delivery at a time
    std::mutex m_mutex;        // everything below
    std::deque<Event> m_events;
    CPCAPI2::PhoneLogger* m_logger = nullptr;
    CPCAPI2::PhoneHandler* m_handler = nullptr;
    CPCAPI2::Media::AudioHandler* m_audioHandler = nullptr;
    CPCAPI2::Media::AudioDeviceVolumeEvent m_volume;
    std::map<unsigned, std::string> m_codecNames; // by codec id of the last list
    std::map<unsigned, Account> m_accounts;
    std::map<unsigned, Conversation> m_conversations;
    std::map<unsigned, bool> m_reporters; // started
    unsigned m_nextHandle = 1;
};

} // namespace Standin
} // namespace HV
