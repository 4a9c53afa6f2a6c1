/*
 * Connects the program to the SIP SDK: it owns the phone and its manager interfaces, turns the
 * SDK's account, call and audio events into calls on the engine singleton, and sends the SDK's log
 * lines to the "CP" logger. initialize must run first, because every request dereferences the
 * interface pointers it sets. initialize also adds process to the SDK event loop, and destroy
 * removes it. Requests reach the SDK in three ways: by calling it directly, through
 * requestWithEvents (which runs the request and pumps events in one loop task), or through ask and
 * askAndCopy, which wait for handlers to fill m_registeredAccounts or one of the optionals.
 * Handlers and waits share these sets, the optionals and the flag maps, and only
 * m_conversationFlags is guarded by a mutex.
 */
#include "HVCounterPathEngineService.h"

#include "HVCounterPathEngine.h"
#include "HVCounterPathEventLog.h"
#include "HVLogger.h"
#include "HVSimpleLogger.h"

#include <regex>
#include <stdexcept>

namespace HV {

using namespace CPCAPI2;

namespace {

// The SDK's log lines, to the "CP" logger.
class : public PhoneLogger {
public:
    // Every message counts as handled, so true is returned even when a line is dropped.
    bool logMessage(int level, const char* source, const char*, const char* file, int line, const char*,
                    const char* message) override
    {
        // Compiled once, on first use, thread-safely.
        static const std::regex pollingLine("Get\\w*(Status|Volume)(\\(\\))?$");
        // Levels 1 to 4 pass unchanged, and anything else becomes -1; for example, level 0 or 7 is
        // logged as -1.
        const int cpLevel = level >= 1 && level <= 4 ? level : -1;
        const char* text = message ? message : "";
        // Only level-3 lines are filtered. "...GetMicVolume()" or "...GetAudioStatus" at the end
        // of a message matches and is dropped, while the same text at level 4 is still logged.
        if (cpLevel == 3 && std::regex_search(text, pollingLine))
            return true;
        // Null source, file or message pointers become empty strings, so cpLog never receives
        // null.
        Logger::cpLog(cpLevel, source ? source : "", file ? file : "", line, text);
        return true;
    }
} s_phoneLogger;

} // namespace

// The constructor only stores the wait limit used by ask; nothing touches the SDK until
// initialize.
CounterPathEngineService::CounterPathEngineService(std::chrono::milliseconds answerTimeout)
    : m_answerTimeout(answerTimeout)
{
    HV_TRACE_ENTRY(answerTimeout.count());
}

CounterPathEngineService::~CounterPathEngineService()
{
    HV_TRACE_ENTRY();
    // destroy checks m_valid itself as well, so an explicit earlier destroy makes this a no-op.
    if (m_valid)
        destroy();
}

PhoneLogger& CounterPathEngineService::phoneLogger()
{
    // Every service hands out this same static sink object.
    return s_phoneLogger;
}

void CounterPathEngineService::initialize()
{
    HV_TRACE_ENTRY();
    const auto loop = Util::Singleton<CounterPathEventLoop>::instance();
    // Once the shared loop has stopped, initialize leaves the service invalid, and every pointer
    // stays null.
    if (loop->isStopped()) {
        HV_LOG_ERROR("the SDK event loop has stopped; the SIP SDK is not started again");
        return;
    }
    m_phone = Phone::create();
    // With no phone, m_valid stays false, so the destructor and destroy do nothing.
    if (!m_phone) {
        HV_LOG_ERROR("the SIP SDK has no phone: no SIP network to reach");
        return;
    }
    m_phone->enableLogging(&s_phoneLogger, true);
    // Passing this registers the service as the PhoneHandler, which routes phone errors to
    // onError(module, event).
    m_phone->start(this, true);
    m_mediaManager = Media::MediaManager::getInterface(m_phone);
    // The media manager is started and configured before the Audio interface is taken from it.
    m_mediaManager->start();
    m_mediaManager->setRtcpEnabled(true);
    m_mediaManager->setRfc4733DtmfEnabled(true);
    m_mediaManager->setAudioLevelReporting(true);
    m_audio = Media::Audio::getInterface(m_mediaManager);
    m_accountManager = SipAccount::SipAccountManager::getInterface(m_phone);
    m_conversationManager = SipConversation::SipConversationManager::getInterface(m_phone);
    m_qualityReportManager = CallQuality::CallQualityReportManager::getInterface(m_phone);
    // With this as audio handler, the onAudio* callbacks fill the optionals that askAndCopy waits
    // on.
    m_audio->setHandler(this);
    // The handle is kept so destroy can remove this exact task. m_valid is set only after every
    // step, so a half-finished initialize is never torn down.
    m_processTask = loop->addTask([this] { process(); });
    m_valid = true;
    HV_LOG_INFO("SIP SDK started, version " << Phone::getVersion());
}

void CounterPathEngineService::process()
{
    // process runs both from the loop task and from requestWithEvents. The null checks let it run
    // harmlessly after destroy has cleared the pointers.
    if (m_phone)
        m_phone->processEvents(-1);
    if (m_accountManager)
        m_accountManager->processEvents(-1);
    if (m_mediaManager)
        m_mediaManager->processEvents(-1);
    if (m_audio)
        m_audio->processEvents();
}

void CounterPathEngineService::destroy()
{
    HV_TRACE_ENTRY();
    if (!m_valid)
        return;
    const auto loop = Util::Singleton<CounterPathEventLoop>::instance();
    // The pump task is removed first and the loop destroyed next, so process cannot run against
    // the phone while it is being released.
    if (const EventLoop::TaskHandle task = m_processTask)
        loop->removeTask(task);
    loop->destroy();
    if (m_phone) {
        // Logging is switched off on the same sink that initialize enabled, before the phone goes
        // away.
        m_phone->enableLogging(&s_phoneLogger, false);
        Phone::release(m_phone);
    }
    // All pointers are cleared even when m_phone was already null, leaving the service in its
    // pre-initialize state.
    m_phone = nullptr;
    m_audio = nullptr;
    m_mediaManager = nullptr;
    m_accountManager = nullptr;
    m_conversationManager = nullptr;
    m_qualityReportManager = nullptr;
    m_valid = false;
    HV_LOG_INFO("SIP SDK stopped");
}

bool CounterPathEngineService::isValid() const
{
    return m_valid;
}

cpc::string CounterPathEngineService::version() const
{
    return Phone::getVersion();
}

Status CounterPathEngineService::sdkStatus(int result)
{
    // Only 0 counts as success, so any other SDK code, such as -1 or 3, becomes a plain Failure.
    return result == 0 ? Status(Status::Code::Success) : Status(Status::Code::Failure);
}

bool CounterPathEngineService::ask(const std::function<void()>& query, const std::function<bool()>& answer)
{
    const auto loop = Util::Singleton<CounterPathEventLoop>::instance();
    try {
        // query runs through the loop first, then waitFor checks answer until it holds or
        // m_answerTimeout (5000 ms by default) runs out. A runtime_error from the loop is logged
        // and turned into false.
        loop->call<void>(query);
        if (loop->waitFor(answer, m_answerTimeout))
            return true;
        HV_LOG_ERROR("the SIP SDK did not answer within " << m_answerTimeout.count() << " ms");
    } catch (const std::runtime_error& error) {
        HV_LOG_ERROR("the SIP SDK cannot be asked: " << error.what());
    }
    return false;
}

Result<unsigned> CounterPathEngineService::createAccount(SipAccount::SipAccountSettings accountSettings,
                                                         SipConversationSettings conversationSettings)
{
    HV_TRACE_ENTRY(accountSettings, conversationSettings);
    const unsigned account = m_accountManager->create();
    // The caller's registrationMode is always overwritten with 2.
    accountSettings.registrationMode = 2;
    int result = m_accountManager->configureSettings(account, accountSettings);
    // Each later step runs only while result is 0. After a failed configureSettings, both
    // else-logs fire, the conversation steps are skipped, and the method returns
    // AccountCreationFailed.
    if (result == 0)
        result = m_accountManager->applySettings(account);
    else
        HV_LOG_ERROR("unable to configure settings for account: " << account);
    if (result == 0)
        result = m_accountManager->setHandler(account, static_cast<SipAccount::SipAccountHandler*>(this));
    else
        HV_LOG_ERROR("unable to set handler for account: " << account);
    if (result == 0) {
        result = m_conversationManager->setDefaultSettings(account, conversationSettings);
        if (result == 0)
            result = m_conversationManager->setHandler(account,
                                                       static_cast<SipConversation::SipConversationHandler*>(this));
    }
    if (result == 0) {
        HV_LOG_DEBUG("created new account: " << account);
        return account;
    }
    HV_LOG_ERROR("unable to create new account");
    // The account handle from create is not returned on failure; the caller gets only the status.
    return Status(Status::Code::AccountCreationFailed);
}

Status CounterPathEngineService::enableRtcpXR(unsigned accountId,
                                              const CallQuality::CallQualityReporterConfig& reporterConfig)
{
    HV_TRACE_ENTRY(accountId, reporterConfig);
    // Any existing reporter for the account is destroyed first, so enabling twice leaves one
    // reporter per account.
    disableRtcpXR(accountId);
    const unsigned reporter = m_qualityReportManager->createReporter();
    // The reporter is recorded before it is configured, so disableRtcpXR can destroy it even if
    // configure or start failed.
    m_reporters[accountId] = reporter;
    int result = m_qualityReportManager->configureReporter(reporter, reporterConfig);
    if (result == 0)
        result = m_qualityReportManager->startReporter(reporter);
    return sdkStatus(result);
}

Status CounterPathEngineService::disableRtcpXR(unsigned accountId)
{
    HV_TRACE_ENTRY(accountId);
    const auto reporter = m_reporters.find(accountId);
    // An account with no reporter counts as success.
    if (reporter == m_reporters.end())
        return Status();
    const int result = m_qualityReportManager->destroyReporter(reporter->second);
    // The entry is erased even when destroyReporter fails, so a second disable returns success.
    m_reporters.erase(reporter);
    return sdkStatus(result);
}

Status CounterPathEngineService::requestWithEvents(const std::function<int()>& request)
{
    try {
        return Util::Singleton<CounterPathEventLoop>::instance()->call<Status>([this, &request] {
            // The request's code is converted before process runs, so only the request's own
            // result decides the status.
            const Status status = sdkStatus(request());
            process();
            return status;
        });
    } catch (const std::runtime_error& error) {
        HV_LOG_ERROR("the SIP SDK cannot be asked: " << error.what());
        return Status(Status::Code::Failure, error.what());
    }
}

Status CounterPathEngineService::registerAccount(unsigned accountId)
{
    HV_TRACE_ENTRY(accountId);
    // enable goes through requestWithEvents, so status events it raises reach
    // onAccountStatusChanged before this returns.
    return requestWithEvents([this, accountId] { return m_accountManager->enable(accountId); });
}

Status CounterPathEngineService::deregisterAccount(unsigned accountId, bool force)
{
    HV_TRACE_ENTRY(accountId, force);
    // disable is called directly, and ask then waits with an empty query until
    // onAccountStatusChanged drops the account from m_registeredAccounts. An account that never
    // registered is absent already, so the wait ends at once.
    Status status = sdkStatus(m_accountManager->disable(accountId, force));
    if (status.isSuccess()) {
        const bool ended = ask([] {}, [this, accountId] { return m_registeredAccounts.count(accountId) == 0; });
        if (!ended)
            status = Status(Status::Code::Failure, "the SIP SDK did not end the registration in time");
    }
    // The account is destroyed whatever status the disable and the wait produced.
    m_accountManager->destroy(accountId);
    return status;
}

Status CounterPathEngineService::rejectCall(unsigned callId, unsigned reason)
{
    HV_TRACE_ENTRY(callId, reason);
    return requestWithEvents([this, callId, reason] { return m_conversationManager->reject(callId, reason); });
}

Status CounterPathEngineService::ringCall(unsigned callId)
{
    HV_TRACE_ENTRY(callId);
    // Unlike accept and reject, this call does not pump events, so any resulting events wait for
    // the loop task.
    return sdkStatus(m_conversationManager->acknowledgeIncoming(callId));
}

Status CounterPathEngineService::acceptCall(unsigned callId)
{
    HV_TRACE_ENTRY(callId);
    return requestWithEvents([this, callId] { return acceptConversation(callId); });
}

int CounterPathEngineService::acceptConversation(unsigned callId)
{
    SipConversation::MediaInfo media;
    bool secure = false;
    {
        std::lock_guard<std::mutex> lock(m_conversationFlagsMutex);
        // operator[] adds false for a call that never reached onNewConversation. That call is
        // accepted without SRTP, and its entry stays until onConversationEnded.
        secure = m_conversationFlags[callId];
    }
    if (secure)
        media.mediaEncryptionOptions.mediaEncryptionMode = SipConversation::MediaEncryptionMode_SRTP;
    // The result of configureMedia is not checked; only accept's code is returned.
    m_conversationManager->configureMedia(callId, media);
    return m_conversationManager->accept(callId);
}

Status CounterPathEngineService::hangupCall(unsigned callId)
{
    HV_TRACE_ENTRY(callId);
    return requestWithEvents([this, callId] { return m_conversationManager->end(callId); });
}

Status CounterPathEngineService::sendDtmf(unsigned callId, unsigned code)
{
    HV_TRACE_ENTRY(callId, code);
    return sdkStatus(m_conversationManager->sendDtmf(callId, code, true));
}

template <typename T>
Result<T> CounterPathEngineService::askAndCopy(boost::optional<T>& answer, const std::function<void()>& query,
                                               const char* lateMessage)
{
    // T must be default-constructible and copy-assignable, because the copy is filled inside the
    // wait.
    T copy;
    const bool answered = ask(
        [&answer, &query] {
            // The reset happens in the same loop task as the query, so a value left by an earlier
            // event cannot satisfy this wait.
            answer.reset();
            query();
        },
        [&answer, &copy] {
            if (!answer)
                return false;
            // The copy is made inside the answer check, on the loop per the header, so the caller
            // never reads the optional directly.
            copy = *answer;
            return true;
        });
    if (!answered)
        return Status(Status::Code::Failure, lateMessage);
    return copy;
}

Result<cpc::vector<Media::AudioCodecInfo>> CounterPathEngineService::getCodecs()
{
    HV_TRACE_ENTRY();
    return askAndCopy(m_codecList, [this] { m_audio->queryCodecs(); }, "the SIP SDK did not list its codecs in time");
}

Result<cpc::vector<Media::AudioDeviceInfo>> CounterPathEngineService::getAudioDevices()
{
    HV_TRACE_ENTRY();
    return askAndCopy(m_deviceList, [this] { m_audio->queryDevices(); },
                      "the SIP SDK did not list its devices in time");
}

Result<Media::AudioDeviceVolumeEvent> CounterPathEngineService::getActiveDevicesVolumeInfo()
{
    HV_TRACE_ENTRY();
    return askAndCopy(m_volumeInfo, [this] { m_audio->queryDevices(); },
                      "the SIP SDK did not report the volumes in time");
}

Status CounterPathEngineService::setCodecPriority(unsigned codec, unsigned priority)
{
    HV_TRACE_ENTRY(codec, priority);
    return sdkStatus(m_audio->setCodecPriority(codec, priority));
}

Status CounterPathEngineService::activateCaptureDevice(unsigned device)
{
    HV_TRACE_ENTRY(device);
    return sdkStatus(m_audio->setCaptureDevice(device, 0));
}

Status CounterPathEngineService::activatePlaybackDevice(unsigned device)
{
    HV_TRACE_ENTRY(device);
    return sdkStatus(m_audio->setPlaybackDevice(device, 0));
}

Status CounterPathEngineService::muteCaptureDevice(unsigned deviceIndex, bool muteFlag)
{
    HV_TRACE_ENTRY(deviceIndex, muteFlag);
    // The SDK mute takes no device, so deviceIndex reaches only the trace; the same holds for the
    // three methods below.
    return sdkStatus(m_audio->setMicrophoneMute(muteFlag));
}

Status CounterPathEngineService::mutePlaybackDevice(unsigned deviceIndex, bool muteFlag)
{
    HV_TRACE_ENTRY(deviceIndex, muteFlag);
    return sdkStatus(m_audio->setSpeakerMute(muteFlag));
}

Status CounterPathEngineService::setCaptureDeviceVolume(unsigned deviceIndex, unsigned volume)
{
    HV_TRACE_ENTRY(deviceIndex, volume);
    return sdkStatus(m_audio->setMicrophoneVolume(volume));
}

Status CounterPathEngineService::setPlaybackDeviceVolume(unsigned deviceIndex, unsigned volume)
{
    HV_TRACE_ENTRY(deviceIndex, volume);
    return sdkStatus(m_audio->setSpeakerVolume(volume));
}

// The audio processing settings answer success whatever the SDK does with
// them (a setting it already has, or no sound device to apply it to).
Status CounterPathEngineService::setSilenceSupression(Media::VadMode mode)
{
    HV_TRACE_ENTRY(static_cast<int>(mode));
    m_audio->setVadMode(0, mode);
    return Status();
}

Status CounterPathEngineService::setAutoEchoCancellation(Media::EchoCancellationMode mode)
{
    HV_TRACE_ENTRY(static_cast<int>(mode));
    m_audio->setEchoCancellationMode(0, mode);
    return Status();
}

Status CounterPathEngineService::setAutoGainControl(Media::GainSettings settings)
{
    HV_TRACE_ENTRY(settings);
    m_audio->setGainSettings(settings);
    return Status();
}

int CounterPathEngineService::onError(const cpc::string& module, const PhoneErrorEvent& event)
{
    HV_TRACE_ENTRY(module, event);
    return 0;
}

int CounterPathEngineService::onAccountStatusChanged(SipAccount::SipAccountHandle account,
                                                     const SipAccount::SipAccountStatusChangedEvent& event)
{
    HV_TRACE_ENTRY(account, event);
    // With no usable engine, m_registeredAccounts is not updated either.
    const boost::shared_ptr<CounterPathEngine> engine = usableEngine();
    if (!engine)
        return 0;
    bool failed = false;
    switch (event.accountStatus) {
    case SipAccount::SipAccountStatus_Registered:
        // Registered and Refreshing both mark the account, and the set ignores repeats.
        m_registeredAccounts.insert(account);
        engine->onRegistrationSuccess(static_cast<int>(account), event.registrarAddress);
        break;
    case SipAccount::SipAccountStatus_Refreshing:
        m_registeredAccounts.insert(account);
        break;
    case SipAccount::SipAccountStatus_Unregistered:
        failed = true;
        break;
    case SipAccount::SipAccountStatus_WaitingToRegister:
        // A WaitingToRegister event counts as a failure only for that certificate text or a 408
        // response; any other retry passes silently.
        failed = event.signalingResponseText == "Certificate validation failure" || event.signalingStatusCode == 408;
        break;
    default:
        break;
    }
    if (failed) {
        m_registeredAccounts.erase(account);
        engine->onRegistrationFailure(static_cast<int>(account), Status(Status::Code::RegistrationFailed, event.signalingResponseText));
        // The account is forced off after the engine hears of the failure. This also ends a
        // pending deregisterAccount wait, because the set entry is gone.
        m_accountManager->disable(account, true);
    }
    return 0;
}

int CounterPathEngineService::onError(SipAccount::SipAccountHandle account, const SipAccount::ErrorEvent& event)
{
    HV_TRACE_ENTRY(account, event);
    if (const boost::shared_ptr<CounterPathEngine> engine = usableEngine())
        engine->onRegistrationFailure(static_cast<int>(account), Status(Status::Code::RegistrationFailed, event.errorText));
    return 0;
}

int CounterPathEngineService::onNewConversation(SipConversation::SipConversationHandle conversation,
                                                const SipConversation::NewConversationEvent& event)
{
    HV_TRACE_ENTRY(conversation, event);
    const boost::shared_ptr<CounterPathEngine> engine = usableEngine();
    // Only incoming conversations are reported; outgoing ones are ignored here.
    if (!engine || event.conversationType != SipConversation::ConversationType_Incoming)
        return 0;
    Engine::CallInfo info;
    info.accountId = static_cast<int>(event.account);
    info.callId = static_cast<int>(conversation);
    info.from = event.remoteAddress;
    info.to = event.localAddress;
    // The account offers the call only when it came from its registrar.
    info.registrarAddress = event.sourceAddress;
    const auto started = std::chrono::steady_clock::now();
    // The duration callback counts whole seconds from this event; for example, 2.9 s after the
    // offer it returns 2.
    info.duration = [started] {
        return static_cast<unsigned>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
    };
    bool secure = false;
    // One audio stream that requires secure media is enough; non-audio streams never set the flag.
    for (const auto& media : event.remoteMediaInfo) {
        if (media.mediaType == SipConversation::MediaType_Audio && media.mediaEncryptionOptions.secureMediaRequired)
            secure = true;
    }
    {
        std::lock_guard<std::mutex> lock(m_conversationFlagsMutex);
        m_conversationFlags[conversation] = secure;
    }
    // A reused handle starts out not connected, so media change requests are ignored until it
    // connects.
    m_connectedConversations.erase(conversation);
    engine->onIncomingCall(info);
    return 0;
}

int CounterPathEngineService::onConversationEnded(SipConversation::SipConversationHandle conversation,
                                                  const SipConversation::ConversationEndedEvent& event)
{
    HV_TRACE_ENTRY(conversation, event);
    {
        // The per-call state is cleared before the engine check, so ended calls leave no entries
        // even when no engine exists.
        std::lock_guard<std::mutex> lock(m_conversationFlagsMutex);
        m_conversationFlags.erase(conversation);
    }
    m_connectedConversations.erase(conversation);
    const boost::shared_ptr<CounterPathEngine> engine = usableEngine();
    if (!engine)
        return 0;
    // A user-terminated end not signalled by BYE counts as declined. A BYE, or any other end
    // reason, counts as finished.
    if (event.endReason == SipConversation::ConversationEndReason_UserTerminated && event.signallingEndEvent != "BYE")
        engine->onDeclinedCall(static_cast<int>(conversation));
    else
        engine->onFinishedCall(static_cast<int>(conversation));
    return 0;
}

int CounterPathEngineService::onConversationStateChanged(SipConversation::SipConversationHandle conversation,
                                                         const SipConversation::ConversationStateChangedEvent& event)
{
    HV_TRACE_ENTRY(conversation, event);
    const boost::shared_ptr<CounterPathEngine> engine = usableEngine();
    if (!engine)
        return 0;
    switch (event.conversationState) {
    case SipConversation::ConversationState_Connected:
        // The call is marked connected before the engine is told, so later media change requests
        // are accepted.
        m_connectedConversations.insert(conversation);
        engine->onAcceptedCall(static_cast<int>(conversation));
        break;
    case SipConversation::ConversationState_RemoteRinging:
    // Remote and local ringing both map to the same engine callback.
    case SipConversation::ConversationState_LocalRinging:
        engine->onRingingCall(static_cast<int>(conversation));
        break;
    default:
        break;
    }
    return 0;
}

int CounterPathEngineService::onConversationMediaChangeRequest(
    SipConversation::SipConversationHandle conversation, const SipConversation::ConversationMediaChangeRequestEvent&)
{
    HV_TRACE_ENTRY(conversation);
    if (!usableEngine())
        return 0;
    // Only the page answers a call: a ringing call stays ringing.
    if (m_connectedConversations.count(conversation) == 0) {
        HV_LOG_INFO("media change request of call " << conversation << " left unanswered: the call is not connected");
        return 0;
    }
    // The accept reuses the secure flag recorded from the original offer, and its result is
    // ignored.
    acceptConversation(conversation);
    return 0;
}

int CounterPathEngineService::onAudioDeviceListUpdated(const Media::AudioDeviceListUpdatedEvent& event)
{
    HV_TRACE_ENTRY(event);
    // Assigning fills the optional, which satisfies a waiting getAudioDevices.
    m_deviceList = event.deviceInfo;
    return 0;
}

int CounterPathEngineService::onAudioCodecListUpdated(const Media::AudioCodecListUpdatedEvent& event)
{
    HV_TRACE_ENTRY(event);
    m_codecList = event.codecInfo;
    return 0;
}

int CounterPathEngineService::onAudioDeviceVolume(const Media::AudioDeviceVolumeEvent& event)
{
    // On the first event, held is false, so nothing is reported and the event is only stored.
    // After that, a report goes out only when a mute flag or volume level differs from the stored
    // event.
    const Media::AudioDeviceVolumeEvent previous = m_volumeInfo.value_or(Media::AudioDeviceVolumeEvent());
    const bool changed = previous.micMuted != event.micMuted || previous.speakerMuted != event.speakerMuted ||
                         previous.micVolumeLevel != event.micVolumeLevel ||
                         previous.speakerVolumeLevel != event.speakerVolumeLevel;
    const bool held = !!m_volumeInfo;
    m_volumeInfo = event;
    if (changed && held) {
        if (const boost::shared_ptr<CounterPathEngine> engine = usableEngine())
            engine->onVolumeEvent(event);
    }
    return 0;
}

boost::shared_ptr<CounterPathEngine> CounterPathEngineService::usableEngine()
{
    const boost::shared_ptr<CounterPathEngine> engine =
        Util::InitableSingleton<CounterPathEngine, const Engine::Callbacks&>::instance();
    // An engine that exists but is not valid is treated as absent, so every handler skips its
    // work.
    return engine && engine->isValid() ? engine : boost::shared_ptr<CounterPathEngine>();
}

} // namespace HV
