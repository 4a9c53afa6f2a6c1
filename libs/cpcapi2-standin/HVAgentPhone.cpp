/*
 * Gives the phone interface to callers while the SIP work runs in a child agent reached through
 * AgentConnection. agent() starts the agent on first need, or again after it ended, and replays
 * the remembered device and media settings before publishing it; ask and askStatus send requests
 * and strip the status field. The account and call methods keep their enabled, inAgent and
 * connected flags under m_mutex, then ask the agent outside that lock. onAgentEvent and
 * onAgentEnded run on the connection's reader thread and turn what the agent reports into posted
 * handler calls. m_agentMutex is taken before m_runningMutex, which guards only the m_agent
 * pointer.
 */
#include "HVAgentPhone.h"

#include "HVAgentBound.h"
#include "HVSimpleLogger.h"

#include <unistd.h>

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <utility>

namespace HV {
namespace Standin {

using namespace CPCAPI2;
using Agent::field;
using Agent::number;
using SipAccount::SipAccountHandle;
using SipConversation::SipConversationHandle;

namespace {

// A registration failure whose reason equals this text exactly is reported as waiting, with a
// status text of its own instead of the agent's.
const char* const kCertificateFailure = "Certificate verification error";

std::string flag(bool on)
{
    return on ? "1" : "0";
}

std::string text(int value)
{
    return std::to_string(value);
}

// The agent's settings of an account ("name=value", HVAgentProtocol.h).
Agent::Fields accountSettings(const SipAccount::SipAccountSettings& s)
{
    // TCP and TLS accounts take the TCP interval and any other transport the UDP one. For example,
    // keep-alive mode 1 gives 0, and a TLS account with tcpKeepAliveSeconds 30 gives 30.
    const bool stream =
        s.sipTransportType == SipAccount::SipAccountTransport_TCP || s.sipTransportType == SipAccount::SipAccountTransport_TLS;
    // Mode 1: no keep-alives; otherwise the transport's interval.
    const int keepAlive = s.keepAliveMode == 1 ? 0 : stream ? s.tcpKeepAliveSeconds : s.udpKeepAliveSeconds;
    std::string codes;
    // Only REGISTER responses with codes from 100 to 699 are kept, joined by commas: 408 and 503
    // give "re-register=408,503", and none gives an empty value.
    for (const SipAccount::SipResponseType& response : s.reRegisterOnResponseTypes) {
        if (response.method == "REGISTER" && response.responseCode >= 100 && response.responseCode <= 699)
            codes += (codes.empty() ? "" : ",") + std::to_string(response.responseCode);
    }
    Agent::Fields settings{"user-agent=" + s.userAgent, "use-proxy=" + flag(s.useOutbound),
                           "verify-certificate=" + flag(!s.ignoreCertVerification), "re-register=" + codes};
    // A negative interval leaves the keep-alive setting out.
    if (keepAlive >= 0)
        settings.push_back("keep-alive=" + std::to_string(keepAlive));
    // A registration interval of zero or less is not sent.
    if (s.registrationIntervalSeconds > 0)
        settings.push_back("registration=" + std::to_string(s.registrationIntervalSeconds));
    // A negative delay: the SIP stack's own.
    if (s.registrationRetryDelaySeconds >= 0)
        settings.push_back("retry-delay=" + std::to_string(s.registrationRetryDelaySeconds));
    return settings;
}

} // namespace

// Looks for the agent beside this program's own executable, found through /proc/self/exe. Returns
// an empty string when that link cannot be read or the file there is not executable for this
// process.
std::string AgentPhone::program()
{
    boost::system::error_code error;
    const boost::filesystem::path self = boost::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::string();
    const boost::filesystem::path agent = self.parent_path() / Agent::kProgramName;
    return ::access(agent.c_str(), X_OK) == 0 ? agent.string() : std::string();
}

AgentPhone::AgentPhone(std::string program) : m_program(std::move(program)) {}

AgentPhone::~AgentPhone()
{
    // The pointer is taken under both locks, in the order agent() takes them, so no start is
    // halfway. It is then released outside the locks, because the connection's destructor joins a
    // reader thread whose event handling takes m_mutex.
    std::shared_ptr<AgentConnection> agent;
    {
        std::lock_guard<std::mutex> start(m_agentMutex);
        std::lock_guard<std::mutex> lock(m_runningMutex);
        agent.swap(m_agent);
    }
    // Quits the agent (bounded) before the phone's state goes.
    agent.reset();
}

// Returns 0 when there is no ready agent that has neither ended nor been killed.
pid_t AgentPhone::agentPid()
{
    const std::shared_ptr<AgentConnection> agent = runningAgent();
    return agent ? agent->pid() : 0;
}

// Starts nothing, and returns null when the current agent is not alive.
std::shared_ptr<AgentConnection> AgentPhone::runningAgent()
{
    std::lock_guard<std::mutex> lock(m_runningMutex);
    return m_agent && m_agent->alive() ? m_agent : nullptr;
}

std::shared_ptr<AgentConnection> AgentPhone::agent()
{
    // Held for the whole call, so only one caller starts an agent at a time; the others wait and
    // then get the new one.
    std::lock_guard<std::mutex> lock(m_agentMutex);
    if (m_agent && m_agent->alive())
        return m_agent;
    // An ended agent's end is reported before a new agent starts (outside
    // every state lock: the report takes them).
    if (m_agent && !m_agent->waitUntilReported(AgentConnection::kCloseTimeout)) {
        std::lock_guard<std::mutex> state(m_mutex);
        log(1, "SIP agent: the end of the last agent has not come yet");
        return nullptr;
    }
    // The ended connection is released outside m_runningMutex, after its end was reported.
    std::shared_ptr<AgentConnection> ended;
    {
        std::lock_guard<std::mutex> running(m_runningMutex);
        ended.swap(m_agent);
    }
    ended.reset();
    // Both callbacks run on the connection's reader thread and take m_mutex, so the start below
    // happens with no state lock held.
    auto agent = std::make_shared<AgentConnection>([this](AgentConnection& from, const Fields& event) { onAgentEvent(from, event); },
                                                   [this](const std::string& reason) { onAgentEnded(reason); });
    // Read separately, only for the log line; the connection reads the settings again for each
    // request through its default bound.
    const Agent::ResolverSettings resolver = Agent::ResolverSettings::current();
    std::string error;
    // A failed start is logged and handed to the phone handler's onError, and null tells the
    // caller to fail.
    if (!agent->start(m_program, error)) {
        std::lock_guard<std::mutex> state(m_mutex);
        log(1, "SIP agent: " + error);
        PhoneErrorEvent event{error};
        if (PhoneHandler* handler = m_handler)
            post([handler, event] { handler->onError("Phone", event); });
        return nullptr;
    }
    // The answers are not checked: a setting the agent refuses stays remembered and is sent again
    // to the next agent.
    std::vector<Fields> settings{{"devices"}};
    {
        std::lock_guard<std::mutex> state(m_mutex);
        log(3, "SIP agent started, pid " + std::to_string(agent->pid()) + "; each request ends within " +
                   Agent::describeRequestBound(resolver));
        // Device settings go before media settings, each set in the key order of its map.
        for (const auto* remembered : {&m_deviceSettings, &m_mediaSettings}) {
            for (const auto& [key, setting] : *remembered)
                settings.push_back(setting);
        }
    }
    // A new agent starts with the devices and media settings its phone was
    // given; no other request reaches it before.
    for (const Fields& setting : settings)
        agent->request(setting);
    // The agent is published only after its settings went out, so runningAgent() callers cannot
    // reach it earlier.
    std::lock_guard<std::mutex> running(m_runningMutex);
    m_agent = agent;
    return agent;
}

// A setting is remembered only when the agent accepts it. Its key replaces an earlier one, so two
// set-capture calls leave only the last to replay.
int AgentPhone::askSetting(std::map<std::string, Fields>& remembered, const std::string& key, const Fields& operation)
{
    const int result = askStatus(operation);
    if (result == kOk) {
        std::lock_guard<std::mutex> lock(m_mutex);
        remembered[key] = operation;
    }
    return result;
}

// Sends the first appender's threshold only when it or the agent differs from what was last sent.
// The agent is held weakly, so a new agent gets the level once.
void AgentPhone::handOnLogLevel(std::shared_ptr<AgentConnection> agent)
{
    if (!agent)
        agent = runningAgent();
    if (!agent)
        return;
    // The program's log file is its logger's first appender.
    const log4cplus::SharedAppenderPtrList appenders = SimpleLogger::logger().getAllAppenders();
    if (appenders.empty())
        return;
    const int level = appenders.front()->getThreshold();
    std::lock_guard<std::mutex> lock(m_logLevelMutex);
    if (m_logLevelAgent.lock() == agent && m_logLevel == level)
        return;
    m_logLevelAgent = agent;
    m_logLevel = level;
    agent->notify({"log-level", std::to_string(level)});
}

// Each pass of event processing checks the log level, so a change reaches a running agent even
// when no request is made.
int AgentPhone::processEvents(int timeoutMs)
{
    handOnLogLevel();
    return PhoneBase::processEvents(timeoutMs);
}

// Starts the agent when needed. An answer {"0","a","b"} comes back as {"a","b"}. Null results when
// no agent is available, there is no answer (the agent is gone, or hung and killed), or the status
// is not "0"; in that last case field 1 is logged as the reason.
std::optional<Agent::Fields> AgentPhone::ask(const Fields& operation)
{
    const std::shared_ptr<AgentConnection> connection = agent();
    if (!connection)
        return std::nullopt;
    handOnLogLevel(connection);
    std::optional<Fields> answer = connection->request(operation);
    if (!answer) {
        std::lock_guard<std::mutex> lock(m_mutex);
        log(1, "SIP agent: no answer to " + operation.front());
        return std::nullopt;
    }
    if (field(*answer, 0) != "0") {
        std::lock_guard<std::mutex> lock(m_mutex);
        log(2, "SIP agent: " + operation.front() + " failed: " + field(*answer, 1));
        return std::nullopt;
    }
    answer->erase(answer->begin());
    return answer;
}

int AgentPhone::askStatus(const Fields& operation)
{
    return ask(operation) ? kOk : kFailed;
}

// Starts no agent: with none running, the operation is dropped.
void AgentPhone::tellRunningAgent(const Fields& operation)
{
    if (const std::shared_ptr<AgentConnection> agent = runningAgent())
        agent->notify(operation);
}

// Waits for the answer, but a failure is only logged.
void AgentPhone::askRunningAgent(const Fields& operation)
{
    const std::shared_ptr<AgentConnection> agent = runningAgent();
    const std::optional<Fields> answer = agent ? agent->request(operation) : std::nullopt;
    if (agent && (!answer || field(*answer, 0) != "0")) {
        std::lock_guard<std::mutex> lock(m_mutex);
        log(2, "SIP agent: " + operation.front() + " failed");
    }
}

// Succeeds only when an agent is running or could be started now; the second argument is ignored.
int AgentPhone::start(PhoneHandler* handler, bool)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_handler = handler;
    }
    return agent() ? kOk : kFailed;
}

void AgentPhone::postVolume()
{
    // Callers hold m_mutex, and the posted task gets its own copy of the record.
    const Media::AudioDeviceVolumeEvent event = m_volume;
    if (Media::AudioHandler* handler = m_audioHandler)
        post([handler, event] { handler->onAudioDeviceVolume(event); });
}

int AgentPhone::queryDevices()
{
    // Answer: the volume record (microphone level and mute, speaker level and
    // mute), then per device its index, name, capture and playback flags.
    const std::optional<Fields> answer = ask({"devices"});
    std::lock_guard<std::mutex> lock(m_mutex);
    Media::AudioDeviceListUpdatedEvent list;
    // Four fields are the volume record alone, so a device list needs more.
    if (answer && answer->size() >= 4) {
        m_volume.micVolumeLevel = number(*answer, 0);
        m_volume.micMuted = field(*answer, 1) == "1";
        m_volume.speakerVolumeLevel = number(*answer, 2);
        m_volume.speakerMuted = field(*answer, 3) == "1";
        // Walks records of four fields and skips an incomplete last one: 4 + 8 fields give 2
        // devices, and 4 + 7 give 1.
        for (std::size_t at = 4; at + 3 < answer->size(); at += 4) {
            // Handler ids are the agent's indices plus one, so 0 is never a device;
            // setCaptureDevice and setPlaybackDevice subtract the one back.
            const unsigned id = number(*answer, at) + 1;
            const std::string& name = (*answer)[at + 1];
            // A device with both flags is listed twice under one id, once for each type.
            if ((*answer)[at + 2] == "1")
                list.deviceInfo.push_back({name, id, Media::AudioDeviceType_Capture});
            if ((*answer)[at + 3] == "1")
                list.deviceInfo.push_back({name, id, Media::AudioDeviceType_Playback});
        }
    } else if (PhoneHandler* phoneHandler = m_handler) {
        PhoneErrorEvent error{"SIP agent: no device list"};
        post([phoneHandler, error] { phoneHandler->onError("Media", error); });
    }
    // The list, then the volume record, whatever the agent said.
    if (Media::AudioHandler* handler = m_audioHandler)
        post([handler, list] { handler->onAudioDeviceListUpdated(list); });
    postVolume();
    // Returns kOk in every case; a missing list reaches the caller only through onError.
    return kOk;
}

int AgentPhone::queryCodecs()
{
    // Answer: per codec its name and priority, in the stack's order.
    const std::optional<Fields> answer = ask({"codecs"});
    std::lock_guard<std::mutex> lock(m_mutex);
    Media::AudioCodecListUpdatedEvent list;
    // Ids are rebuilt on every query, so an id from an earlier list now means whatever codec holds
    // that position.
    m_codecNames.clear();
    if (answer) {
        // An odd last field is ignored.
        for (std::size_t at = 0; at + 1 < answer->size(); at += 2) {
            const unsigned id = static_cast<unsigned>(at / 2 + 1);
            const unsigned priority = number(*answer, at + 1);
            // A priority of 0 marks the codec disabled. For example, {"opus","5","PCMU","0"} gives
            // opus id 1, enabled with priority 5, and PCMU id 2, disabled.
            list.codecInfo.push_back({(*answer)[at], id, priority > 0, priority});
            m_codecNames[id] = (*answer)[at];
        }
    }
    if (Media::AudioHandler* handler = m_audioHandler)
        post([handler, list] { handler->onAudioCodecListUpdated(list); });
    return kOk;
}

int AgentPhone::setCaptureDevice(unsigned int deviceId, int)
{
    // 0 is refused because handler device ids start at 1.
    if (deviceId == 0)
        return kFailed;
    return askSetting(m_deviceSettings, "capture", {"set-capture", std::to_string(deviceId - 1)});
}

int AgentPhone::setPlaybackDevice(unsigned int deviceId, int)
{
    if (deviceId == 0)
        return kFailed;
    return askSetting(m_deviceSettings, "playback", {"set-playback", std::to_string(deviceId - 1)});
}

int AgentPhone::setCodecPriority(unsigned int codecId, unsigned int priority)
{
    std::string name;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only ids from the last queryCodecs are known; the key holds the codec's name, so each
        // codec's priority is remembered apart.
        const auto found = m_codecNames.find(codecId);
        if (found == m_codecNames.end())
            return kFailed;
        name = found->second;
    }
    return askSetting(m_mediaSettings, "codec-priority " + name, {"codec-priority", name, std::to_string(priority)});
}

int AgentPhone::setMicrophoneMute(bool muted)
{
    // Mute and volume are not remembered, so a new agent starts with its own values.
    return askStatus({"mic-mute", flag(muted)});
}

int AgentPhone::setSpeakerMute(bool muted)
{
    return askStatus({"speaker-mute", flag(muted)});
}

int AgentPhone::setMicrophoneVolume(unsigned int level)
{
    return level > 100 ? kFailed : askStatus({"mic-volume", std::to_string(level)});
}

int AgentPhone::setSpeakerVolume(unsigned int level)
{
    return level > 100 ? kFailed : askStatus({"speaker-volume", std::to_string(level)});
}

int AgentPhone::setEchoCancellationMode(int, Media::EchoCancellationMode mode)
{
    // Only Off and Default map onto the agent's on and off; any other mode is refused without
    // asking.
    if (mode != Media::EchoCancellationMode_Off && mode != Media::EchoCancellationMode_Default)
        return kFailed;
    return askSetting(m_mediaSettings, "echo", {"echo", flag(mode != Media::EchoCancellationMode_Off)});
}

int AgentPhone::setVadMode(int, Media::VadMode mode)
{
    // Only Off and Aggressive map onto the agent's on and off.
    if (mode != Media::VadMode_Off && mode != Media::VadMode_Aggressive)
        return kFailed;
    return askSetting(m_mediaSettings, "vad", {"vad", flag(mode != Media::VadMode_Off)});
}

int AgentPhone::setGainSettings(const Media::GainSettings& settings)
{
    const auto valid = [](int mode) { return mode >= Media::GainMode_Off && mode <= Media::GainMode_Fixed; };
    if (!valid(settings.rxConfig.mode) || !valid(settings.txConfig.mode))
        return kFailed;
    // Automatic gain is turned on when either direction is not Off.
    const bool on = settings.rxConfig.mode != Media::GainMode_Off || settings.txConfig.mode != Media::GainMode_Off;
    return askSetting(m_mediaSettings, "agc", {"agc", flag(on)});
}

int AgentPhone::enable(SipAccountHandle account)
{
    // A live agent first: the end of one that was killed is reported (and
    // marks every account unregistered) before this account is marked
    // enabled below.
    if (!agent())
        return kFailed;
    Fields operation;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_accounts.find(account);
        // Needs settings that were applied and an account handler.
        if (found == m_accounts.end() || !found->second.applied || !found->second.handler)
            return kFailed;
        Account& state = found->second;
        const SipAccount::SipAccountSettings& s = state.settings;
        const SipConversationSettings& c = state.conversationSettings;
        // Positional fields, followed by the name=value settings from accountSettings.
        operation = {"register",       std::to_string(account), s.username,         s.password,
                     s.domain,         s.outboundProxy,         text(s.sipTransportType), text(s.minSipPort),
                     text(s.maxSipPort), text(c.minRtpPortAudio), text(c.maxRtpPortAudio)};
        const Fields settings = accountSettings(s);
        operation.insert(operation.end(), settings.begin(), settings.end());
        log(4, "REGISTER " + accountAddress(s));
        // Enabled before the agent is asked: its registration may be reported
        // before its answer. The agent replaces a registration it holds.
        state.enabled = true;
        state.inAgent = true;
    }
    // On success the account stays enabled, and its outcome arrives later as registration events.
    if (askStatus(operation) == kOk)
        return kOk;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Looked up again, since the account may have been destroyed while the agent was asked.
    const auto found = m_accounts.find(account);
    if (found != m_accounts.end()) {
        // A refused request leaves nothing in the agent.
        found->second.enabled = false;
        found->second.inAgent = false;
    }
    return kFailed;
}

int AgentPhone::disable(SipAccountHandle account, bool force)
{
    // Read under the lock, and the request is then made without it, since it may block up to the
    // request bound.
    const std::optional<bool> inAgent = accountInAgent(account);
    if (!inAgent)
        return kFailed;
    // The agent's account goes even when it failed to register; a failure
    // already reported gives no second status. A removal waits until the
    // agent has sent its un-REGISTER (after a REGISTER under way); a forced
    // one (the phone's end) waits for nothing.
    if (*inAgent) {
        const Fields operation{"unregister", std::to_string(account), flag(force)};
        if (force)
            tellRunningAgent(operation);
        else
            askRunningAgent(operation);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_accounts.find(account);
    if (found == m_accounts.end())
        return kFailed;
    Account& state = found->second;
    state.inAgent = false;
    // An account whose failure was already reported is no longer enabled, so it gets no second
    // status.
    if (!state.enabled)
        return kOk;
    state.enabled = false;
    SipAccount::SipAccountStatusChangedEvent event;
    event.accountStatus = SipAccount::SipAccountStatus_Unregistered;
    // Reported as 200 OK whatever the agent answered.
    event.signalingStatusCode = 200;
    event.signalingResponseText = "OK";
    postAccountStatus(account, event);
    return kOk;
}

int AgentPhone::destroy(SipAccountHandle account)
{
    const std::optional<bool> inAgent = accountInAgent(account);
    if (!inAgent)
        return kFailed;
    // The forced unregister is a notification, so destroy never waits for the agent.
    if (*inAgent)
        tellRunningAgent({"unregister", std::to_string(account), flag(true)});
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_accounts.erase(account) ? kOk : kFailed;
}

std::optional<bool> AgentPhone::accountInAgent(SipAccountHandle account)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Account* state = findAccount(account);
    // Null for an unknown account.
    return state ? std::optional<bool>(state->inAgent) : std::nullopt;
}

void AgentPhone::postAccountStatus(SipAccountHandle account, const SipAccount::SipAccountStatusChangedEvent& event)
{
    // Callers hold m_mutex; an account without a handler gets no status.
    const auto found = m_accounts.find(account);
    if (found == m_accounts.end())
        return;
    if (SipAccount::SipAccountHandler* handler = found->second.handler)
        post([handler, account, event] { handler->onAccountStatusChanged(account, event); });
}

int AgentPhone::setDefaultSettings(SipAccountHandle account, const SipConversationSettings& settings)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_accounts.find(account);
    // Rejects a reversed or out-of-range port range, for example 10000 to 9000. The range is
    // stored and used at the next enable.
    if (found == m_accounts.end() || settings.minRtpPortAudio > settings.maxRtpPortAudio ||
        settings.minRtpPortAudio < 0 || settings.maxRtpPortAudio > 65535)
        return kFailed;
    found->second.conversationSettings = settings;
    return kOk;
}

std::optional<SipConversationHandle> AgentPhone::conversationOfCall(unsigned agentCall)
{
    // Callers hold m_mutex. A call that never got a conversation, such as one rejected with 480 in
    // onAgentEvent, finds none.
    for (const auto& [handle, conversation] : m_conversations) {
        if (conversation.agentCall == agentCall)
            return handle;
    }
    return std::nullopt;
}

int AgentPhone::askOfCall(SipConversationHandle conversation, const std::string& operation)
{
    unsigned call = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Conversation* state = findConversation(conversation);
        if (!state)
            return kFailed;
        // The agent's call number is copied under the lock and asked without it.
        call = state->agentCall;
    }
    return askStatus({operation, std::to_string(call)});
}

int AgentPhone::acknowledgeIncoming(SipConversationHandle conversation)
{
    return askOfCall(conversation, "ring");
}

int AgentPhone::configureMedia(SipConversationHandle conversation, const SipConversation::MediaInfo& media)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Conversation* state = findConversation(conversation);
    // Only audio is accepted. Whether the answer uses SRTP is remembered for accept.
    if (!state || media.mediaType != SipConversation::MediaType_Audio)
        return kFailed;
    state->secureAnswer =
        media.mediaEncryptionOptions.mediaEncryptionMode == SipConversation::MediaEncryptionMode_SRTP;
    return kOk;
}

int AgentPhone::accept(SipConversationHandle conversation)
{
    unsigned call = 0;
    bool secure = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Conversation* state = findConversation(conversation);
        if (!state)
            return kFailed;
        // The agent's stack answers the far end's re-offers itself.
        if (state->connected)
            return kOk;
        call = state->agentCall;
        secure = state->secureAnswer;
    }
    return askStatus({"accept", std::to_string(call), flag(secure)});
}

int AgentPhone::reject(SipConversationHandle conversation, unsigned int reason)
{
    unsigned call = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Conversation* state = findConversation(conversation);
        // Only unconnected calls can be rejected, and only with codes from 300 to 699.
        if (!state || state->connected || reason < 300 || reason > 699)
            return kFailed;
        // Set before asking, so an "ended" event that arrives before the answer is reported as a
        // Reject; it is cleared again if the agent refuses.
        state->rejected = true;
        call = state->agentCall;
    }
    const int result = askStatus({"reject", std::to_string(call), std::to_string(reason)});
    if (result != kOk) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (Conversation* state = findConversation(conversation))
            state->rejected = false;
    }
    return result;
}

int AgentPhone::end(SipConversationHandle conversation)
{
    return askOfCall(conversation, "end");
}

int AgentPhone::sendDtmf(SipConversationHandle conversation, unsigned int code, bool)
{
    static const char kDigits[] = "0123456789*#ABCD";
    unsigned call = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Conversation* state = findConversation(conversation);
        if (!state || !state->connected || code > 15)
            return kFailed;
        call = state->agentCall;
    }
    // code indexes the 16-character table: 0 to 9 are digits, 10 is '*', 11 is '#', and 12 to 15
    // are A to D. Only connected calls take tones.
    return askStatus({"dtmf", std::to_string(call), std::string(1, kDigits[code])});
}

void AgentPhone::endConversation(SipConversationHandle handle, const std::string& reason)
{
    // Callers hold m_mutex. The handler is read before the entry is erased, since the entry is
    // gone afterwards.
    Conversation* state = findConversation(handle);
    if (!state)
        return;
    SipConversation::ConversationEndedEvent event;
    // The reason is chosen in order: rejected, then connected, then neither.
    if (state->rejected) {
        event.endReason = SipConversation::ConversationEndReason_UserTerminated;
        event.signallingEndEvent = "Reject";
    } else if (state->connected) {
        event.endReason = SipConversation::ConversationEndReason_UserTerminated;
        event.signallingEndEvent = "BYE";
    } else {
        // The caller gave up, or the call could not go on.
        event.endReason = SipConversation::ConversationEndReason_Unknown;
        event.signallingEndEvent = "CANCEL";
    }
    event.signallingEndReason = reason;
    SipConversation::SipConversationHandler* handler = conversationHandler(*state);
    m_conversations.erase(handle);
    if (handler)
        post([handler, handle, event] { handler->onConversationEnded(handle, event); });
}

void AgentPhone::onAgentEvent(AgentConnection& from, const Fields& event)
{
    const std::string& name = event.front();
    // This runs on the reader thread under m_mutex, so any reply to the agent must be a notify: a
    // request would wait for an answer only this thread reads.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (name == "registered" || name == "registration-failed") {
        const SipAccountHandle account = number(event, 1);
        const auto found = m_accounts.find(account);
        // Events for unknown accounts, or accounts no longer enabled, are dropped.
        if (found == m_accounts.end() || !found->second.enabled)
            return;
        SipAccount::SipAccountStatusChangedEvent status;
        if (name == "registered") {
            // the address the registrar's answer came from
            status.accountStatus = SipAccount::SipAccountStatus_Registered;
            status.signalingStatusCode = 200;
            status.signalingResponseText = "OK";
            status.registrarAddress = field(event, 2);
        } else {
            // reason, SIP code, whether the agent registers again
            const std::string reason = field(event, 2);
            status.signalingStatusCode = number(event, 3);
            // A certificate failure is reported as waiting, yet it falls through to disabling the
            // account like the cases below.
            if (reason == kCertificateFailure) {
                status.accountStatus = SipAccount::SipAccountStatus_WaitingToRegister;
                status.signalingResponseText = "Certificate validation failure";
            } else if (field(event, 4) == "1") {
                status.accountStatus = SipAccount::SipAccountStatus_WaitingToRegister;
                status.signalingResponseText = reason;
                // The account stays enabled: the next attempt's outcome
                // follows (a time-out ends the registration all the same).
                if (status.signalingStatusCode != 408) {
                    postAccountStatus(account, status);
                    return;
                }
            } else {
                status.accountStatus = SipAccount::SipAccountStatus_Unregistered;
                status.signalingResponseText = reason;
            }
            // Reported once: the agent's account goes with the next disable.
            found->second.enabled = false;
        }
        postAccountStatus(account, status);
    } else if (name == "incoming") {
        // account, call, remote address, local address, whether the offer
        // asks for secure audio, the address the offer came from
        const SipAccountHandle account = number(event, 1);
        const unsigned call = number(event, 2);
        const auto found = m_accounts.find(account);
        SipConversation::SipConversationHandler* handler =
            found == m_accounts.end() || !found->second.enabled ? nullptr : found->second.conversationHandler;
        // A call for a disabled account, or one without a conversation handler, is turned away
        // with 480 and never gets a handle.
        if (!handler) {
            from.notify({"reject", std::to_string(call), "480"});
            return;
        }
        // Handles come from a counter, so none is reused while this phone lives.
        const SipConversationHandle conversation = m_nextHandle++;
        const bool secure = field(event, 5) == "1";
        // The new conversation starts with its three flags false.
        m_conversations[conversation] = Conversation{account, call, false, false, false};
        SipConversation::NewConversationEvent offered;
        offered.account = account;
        offered.conversationType = SipConversation::ConversationType_Incoming;
        offered.remoteAddress = field(event, 3);
        offered.localAddress = field(event, 4);
        offered.sourceAddress = field(event, 6);
        SipConversation::MediaInfo audio;
        if (secure) {
            audio.mediaEncryptionOptions.mediaEncryptionMode = SipConversation::MediaEncryptionMode_SRTP;
            audio.mediaEncryptionOptions.secureMediaRequired = true;
        }
        offered.remoteMediaInfo.push_back(audio);
        post([handler, conversation, offered] { handler->onNewConversation(conversation, offered); });
    } else if (name == "accepted") {
        // Events for calls with no conversation are ignored.
        const auto conversation = conversationOfCall(number(event, 1));
        if (!conversation)
            return;
        Conversation& state = m_conversations[*conversation];
        state.connected = true;
        SipConversation::SipConversationHandler* handler = conversationHandler(state);
        SipConversation::ConversationStateChangedEvent changed;
        changed.conversationState = SipConversation::ConversationState_Connected;
        if (handler)
            post([handler, conversation, changed] { handler->onConversationStateChanged(*conversation, changed); });
    } else if (name == "ended") {
        if (const auto conversation = conversationOfCall(number(event, 1)))
            endConversation(*conversation, field(event, 2));
    } else if (name == "capture-volume" || name == "playback-volume") {
        // Each volume event updates one side of the stored record, then posts the whole record.
        const bool capture = name == "capture-volume";
        (capture ? m_volume.micVolumeLevel : m_volume.speakerVolumeLevel) = number(event, 1);
        (capture ? m_volume.micMuted : m_volume.speakerMuted) = field(event, 2) == "1";
        postVolume();
    }
}

void AgentPhone::onAgentEnded(const std::string& reason)
{
    // Runs once for each agent that ended after getting ready, and not when the phone itself
    // closes it.
    std::lock_guard<std::mutex> lock(m_mutex);
    log(1, reason);
    for (auto& [handle, account] : m_accounts) {
        // Every account leaves the agent; only the enabled ones are sent Unregistered, with the
        // end's reason as the text.
        account.inAgent = false;
        if (!account.enabled)
            continue;
        account.enabled = false;
        SipAccount::SipAccountStatusChangedEvent status;
        status.accountStatus = SipAccount::SipAccountStatus_Unregistered;
        status.signalingResponseText = reason;
        postAccountStatus(handle, status);
    }
    // Takes the first entry each time, because endConversation erases it.
    while (!m_conversations.empty())
        endConversation(m_conversations.begin()->first, reason);
    PhoneErrorEvent error{reason};
    if (PhoneHandler* handler = m_handler)
        post([handler, error] { handler->onError("Phone", error); });
}

} // namespace Standin
} // namespace HV
