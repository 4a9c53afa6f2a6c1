#pragma once

// One phone of the SDK stand-in over real SIP and RTP: its SIP agent
// (HVAgentConnection.h) runs the SIP stack in a process of its own. Requests
// may come from any thread; the agent's events wait in one queue until
// processEvents hands them to the handlers on the calling thread. The agent
// starts with the phone and again with the next request after it ended, with
// the codec priorities and audio processing set before; its end unregisters
// the accounts with the reason and ends the conversations.

#include "HVAgentConnection.h"
#include "HVStandinPhoneBase.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace HV {
namespace Standin {

struct AgentAccount : AccountState {
    CPCAPI2::SipConversationSettings conversationSettings;
    // The running agent holds the account.
    bool inAgent = false;
};
struct AgentConversation {
    CPCAPI2::SipAccount::SipAccountHandle account = 0;
    unsigned agentCall = 0;
    bool connected = false;
    bool rejected = false;
    // The answer is to use secure audio.
    bool secureAnswer = false;
};

class AgentPhone : public PhoneBase<AgentAccount, AgentConversation> {
public:
    // The agent program beside the running program; empty when there is none.
    static std::string program();

    explicit AgentPhone(std::string program);
    ~AgentPhone() override;

    // The running agent's process id; 0 without one.
    pid_t agentPid();

    using PhoneBase::setHandler;
    using PhoneBase::start;

    // Phone
    int start(CPCAPI2::PhoneHandler* handler, bool useDefaultTransports) override;
    // Also hands the program's log level on to a running agent.
    int processEvents(int timeoutMs) override;
    using PhoneBase::processEvents;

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
    int acknowledgeIncoming(CPCAPI2::SipConversation::SipConversationHandle conversation) override;
    int configureMedia(CPCAPI2::SipConversation::SipConversationHandle conversation,
                       const CPCAPI2::SipConversation::MediaInfo& media) override;
    int accept(CPCAPI2::SipConversation::SipConversationHandle conversation) override;
    int reject(CPCAPI2::SipConversation::SipConversationHandle conversation, unsigned int reason) override;
    int end(CPCAPI2::SipConversation::SipConversationHandle conversation) override;
    int sendDtmf(CPCAPI2::SipConversation::SipConversationHandle conversation, unsigned int code,
                 bool outOfBand) override;

private:
    using Account = AgentAccount;
    using Conversation = AgentConversation;
    using Fields = Agent::Fields;

    // The running agent, started when there is none; null when it cannot start.
    std::shared_ptr<AgentConnection> agent();
    // The running agent, never waiting for a start; null without one.
    std::shared_ptr<AgentConnection> runningAgent();
    // One request to the agent (started when needed): the answer's values when
    // it was done, none when it failed or did not come.
    std::optional<Fields> ask(const Fields& operation);
    int askStatus(const Fields& operation);
    // A request whose answer nobody waits for, to the running agent only.
    void tellRunningAgent(const Fields& operation);
    // A request to the running agent only, waiting for its answer.
    void askRunningAgent(const Fields& operation);
    // askStatus of `operation` with the conversation's call; failed without
    // the conversation.
    int askOfCall(CPCAPI2::SipConversation::SipConversationHandle conversation, const std::string& operation);
    // A setting, kept in remembered under key when the agent took it.
    int askSetting(std::map<std::string, Fields>& remembered, const std::string& key, const Fields& operation);
    // Tells the agent the level of the program's log file when it has not
    // got it yet; the running agent's when none is given.
    void handOnLogLevel(std::shared_ptr<AgentConnection> agent = nullptr);

    // On the agent's reader thread.
    void onAgentEvent(AgentConnection& from, const Fields& event);
    void onAgentEnded(const std::string& reason);

    // Whether the running agent holds the account; none without the account.
    std::optional<bool> accountInAgent(CPCAPI2::SipAccount::SipAccountHandle account);

    // m_mutex held.
    std::optional<CPCAPI2::SipConversation::SipConversationHandle> conversationOfCall(unsigned agentCall);
    void postAccountStatus(CPCAPI2::SipAccount::SipAccountHandle account,
                           const CPCAPI2::SipAccount::SipAccountStatusChangedEvent& event);
    void endConversation(CPCAPI2::SipConversation::SipConversationHandle handle, const std::string& reason);
    void postVolume();

    const std::string m_program;
    std::mutex m_agentMutex; // the agent's start and replacement
    std::mutex m_runningMutex; // m_agent, changed with both held
    std::shared_ptr<AgentConnection> m_agent;
    std::mutex m_logLevelMutex; // the level the agent below has got
    std::weak_ptr<AgentConnection> m_logLevelAgent;
    int m_logLevel = 0;

    // m_mutex held.
    CPCAPI2::Media::AudioDeviceVolumeEvent m_volume;
    std::map<unsigned, std::string> m_codecNames; // by codec id of the last list
    // What a new agent is given before any other request, in this order: a
    // device listing (which opens the sound device), the last device
    // choices, the last media settings (echo cancellation applies to the open
    // device).
    std::map<std::string, Fields> m_deviceSettings;
    std::map<std::string, Fields> m_mediaSettings;
};

} // namespace Standin
} // namespace HV
