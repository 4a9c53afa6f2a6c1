// The CounterPath engine: registration, set-up, accounts, calls and the SDK's
// events.

#include "HVCounterPathEngine.h"

#include "HVBaseEventLoop.h"
#include "HVCounterPathEngineService.h"
#include "HVCounterPathEventLog.h"
#include "HVEnvironmentManager.h"
#include "HVSimpleLogger.h"
#include "HVSipText.h"

#include <boost/make_shared.hpp>

#include <cctype>
#include <chrono>
#include <optional>

namespace HV {

namespace {

using EngineSingleton = Util::InitableSingleton<CounterPathEngine, const Engine::Callbacks&>;

// The RFC 4733 event of a DTMF character; none for any other character.
boost::optional<unsigned> dtmfCode(char digit)
{
    // The unsigned char cast keeps toupper defined for negative char values and lets 'a'–'d' map
    // like 'A'–'D'.
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(digit)));
    if (upper >= '0' && upper <= '9')
        return static_cast<unsigned>(upper - '0');
    if (upper == '*')
        return 10u;
    if (upper == '#')
        return 11u;
    // A to D follow '#'; for example 'c' becomes 'C' and gives 12 + 2 = 14.
    if (upper >= 'A' && upper <= 'D')
        return static_cast<unsigned>(12 + (upper - 'A'));
    // sendDtmf skips any character that yields none.
    return boost::none;
}

} // namespace

CPCAPI2::SipAccount::SipAccountTransportType to_cp_transport(Options::Transport::Protocol protocol)
{
    using namespace CPCAPI2::SipAccount;
    // Built once on first call; any protocol missing from the table falls back to the SDK's
    // automatic transport.
    static const std::map<Options::Transport::Protocol, SipAccountTransportType> table{
        {Options::Transport::UDP, SipAccountTransport_UDP},
        {Options::Transport::TCP, SipAccountTransport_TCP},
        {Options::Transport::TLS, SipAccountTransport_TLS}};
    const auto found = table.find(protocol);
    return found == table.end() ? SipAccountTransport_Auto : found->second;
}

CounterPathEngine::CounterPathEngine(Callbacks callbacks) : Engine(std::move(callbacks))
{
    HV_TRACE_ENTRY();
}

CounterPathEngine::~CounterPathEngine()
{
    HV_TRACE_ENTRY();
}

// The service is created on the first call and reused on later ones. If it is not valid after
// initialize, it is destroyed and no audio settings or codecs are applied. Otherwise defaults are
// pushed through the setters, which also store the flags the getters return, and the codec list is
// read last. The options map is not used.
void CounterPathEngine::initialize(const std::map<std::string, Variant>& /*options*/)
{
    HV_TRACE_ENTRY();
    if (!m_service)
        m_service = std::make_unique<CounterPathEngineService>();
    m_service->initialize();
    if (!isValid()) {
        m_service->destroy();
        return;
    }
    setSilenceSupression(false);
    setAutoEchoCancellation(true);
    setAutoGainControl(false);
    retrieveCodecs();
}

void CounterPathEngine::destroy()
{
    HV_TRACE_ENTRY();
    if (m_service)
        m_service->destroy();
}

bool CounterPathEngine::isValid()
{
    return m_service && m_service->isValid();
}

// Always the same empty static string, so the returned reference stays valid.
const std::string& CounterPathEngine::phoneState() const
{
    static const std::string empty;
    return empty;
}

unsigned int CounterPathEngine::ptime() const
{
    return 0;
}

Status CounterPathEngine::setPtime(unsigned int ptime)
{
    HV_TRACE_ENTRY(ptime);
    return Status();
}

// Builds the SIP account and audio conversation settings from the options. SIP and RTP port ranges
// are set only when given, and a proxy also turns on outbound use. Account creation is asked to
// re-register on a 407 to REGISTER. RTCP XR is enabled after the account exists.
Result<int> CounterPathEngine::createAccount(const Options::Account& options)
{
    HV_TRACE_ENTRY(options);
    CPCAPI2::SipAccount::SipAccountSettings settings;
    settings.userAgent = "Halvo Softphone CounterPath 12.5.4, SDK " + m_service->version();
    settings.ignoreCertVerification = false;
    settings.sipTransportType = to_cp_transport(options.m_protocol);
    settings.registrationRetryDelaySeconds = 5;
    settings.username = options.m_username;
    settings.domain = options.m_domain;
    settings.password = options.m_password;
    settings.keepAliveMode = 1;
    settings.reRegisterOnResponseTypes.clear();
    settings.reRegisterOnResponseTypes.push_back({"REGISTER", 407});
    if (options.m_sipPorts) {
        settings.minSipPort = options.m_sipPorts->port();
        settings.maxSipPort = options.m_sipPorts->lastPort();
        HV_LOG_DEBUG("account options: minSipPort = " << settings.minSipPort
                                                       << ", maxSipPort = " << settings.maxSipPort);
    }
    if (!options.m_proxy.empty()) {
        settings.outboundProxy = options.m_proxy;
        settings.useOutbound = true;
    }
    CPCAPI2::SipConversationSettings conversation;
    if (options.m_rtpPorts) {
        conversation.minRtpPortAudio = options.m_rtpPorts->port();
        conversation.maxRtpPortAudio = options.m_rtpPorts->lastPort();
        HV_LOG_DEBUG("account options: min audio rtp port = " << conversation.minRtpPortAudio
                                                               << ", max audio rtp port = "
                                                               << conversation.maxRtpPortAudio);
    }
    const Result<unsigned> created = m_service->createAccount(settings, conversation);
    // A failed status, or success without an id, is passed on as the result's status.
    if (!created.status().isSuccess() || !created.hasElement())
        return Result<int>(created.status());
    const int accountId = static_cast<int>(created.get());
    // The status of enabling RTCP XR is not checked; the account id is returned either way.
    if (options.m_rtcpXrEnabled)
        enableRtcpXr(accountId, options, options.m_rtcpXrInterval);
    return Result<int>(accountId);
}

Status CounterPathEngine::registerAccount(const int& accountId)
{
    HV_TRACE_ENTRY(accountId);
    // Ids are held as int by the engine interface and cast to the service's unsigned ids here and
    // below.
    return m_service->registerAccount(static_cast<unsigned>(accountId));
}

Status CounterPathEngine::deregisterAccount(const int& accountId, bool force)
{
    HV_TRACE_ENTRY(accountId, force);
    return m_service->deregisterAccount(static_cast<unsigned>(accountId), force);
}

Status CounterPathEngine::enableRtcpXr(const int& accountId, const Options::Account& settings, unsigned int interval)
{
    HV_TRACE_ENTRY(accountId, interval);
    CPCAPI2::CallQuality::CallQualityReporterConfig config;
    config.accountId = static_cast<unsigned>(accountId);
    // The report target is the account's own user@domain URI; if Sip::uri yields nothing, the URI
    // is left empty.
    config.reportingServiceSipUri =
        Sip::uri({settings.m_username, std::nullopt, settings.m_domain}).value_or(std::string());
    config.reportingIntervalSeconds = interval;
    config.ignoreFailures = true;
    return m_service->enableRtcpXR(static_cast<unsigned>(accountId), config);
}

Status CounterPathEngine::disableRtcpXr(const int& accountId)
{
    HV_TRACE_ENTRY(accountId);
    return m_service->disableRtcpXR(static_cast<unsigned>(accountId));
}

Status CounterPathEngine::rejectCall(const int& callId, unsigned int reason)
{
    HV_TRACE_ENTRY(callId, reason);
    return m_service->rejectCall(static_cast<unsigned>(callId), reason);
}

Status CounterPathEngine::ringCall(const int& callId)
{
    HV_TRACE_ENTRY(callId);
    return m_service->ringCall(static_cast<unsigned>(callId));
}

Status CounterPathEngine::acceptCall(const int& callId)
{
    HV_TRACE_ENTRY(callId);
    return m_service->acceptCall(static_cast<unsigned>(callId));
}

Status CounterPathEngine::hangupCall(const int& callId)
{
    HV_TRACE_ENTRY(callId);
    return m_service->hangupCall(static_cast<unsigned>(callId));
}

// Sends one event per recognised character, skipping the rest. It stops at the first failure and
// returns that status. With no recognised characters it returns a default Status, the same value
// checkActive returns on a match.
Status CounterPathEngine::sendDtmf(const int& callId, const std::string& digits)
{
    HV_TRACE_ENTRY(callId, digits);
    HV_LOG_DEBUG("sending dtmf to call " << callId);
    Status result;
    for (const char digit : digits) {
        const boost::optional<unsigned> code = dtmfCode(digit);
        if (!code)
            continue;
        result = m_service->sendDtmf(static_cast<unsigned>(callId), *code);
        if (!result.isSuccess())
            break;
    }
    return result;
}

Result<Engine::CallInfo> CounterPathEngine::makeCall(const int& accountId, const Options::Callee& callee)
{
    HV_TRACE_ENTRY(accountId, callee);
    // Always fails with OutgoingCallCreationFailed; no SDK call is made.
    return Result<CallInfo>(
        Status(Status::Code::OutgoingCallCreationFailed, "the CounterPath engine places no outgoing calls"));
}

void CounterPathEngine::refreshActiveCalls()
{
    HV_TRACE_ENTRY();
}

// A device with no volume info yet is reported as volume 0 and not muted, then routed to the base
// capture or playback hook.
void CounterPathEngine::onVolumeChanged(Device::Type type, const ActiveDevice& device)
{
    HV_TRACE_ENTRY(type, device.deviceId);
    const unsigned volume = device.volumeInfo ? device.volumeInfo->first : 0;
    const bool isMuted = device.volumeInfo && device.volumeInfo->second;
    if (type == Device::Capture)
        onCaptureDeviceVolumeChanged(device.deviceId, volume, isMuted);
    else
        onPlaybackDeviceVolumeChanged(device.deviceId, volume, isMuted);
}

// The instance is taken here, on the calling thread. If none exists the event is dropped. The
// lambda holds a shared_ptr and a copy of the event, so the engine outlives the posted task.
// m_activeDevices is then updated only on the main loop.
void CounterPathEngine::onVolumeEvent(CPCAPI2::Media::AudioDeviceVolumeEvent event)
{
    HV_TRACE_ENTRY(event);
    const boost::shared_ptr<CounterPathEngine> engine = EngineSingleton::instance();
    if (!engine)
        return;
    BaseEventLoop<__MainEventLoop>::instance()->post(
        [engine, event] { engine->updateActiveDeviceVolumeInfo(event); });
}

void registerCounterPathEngine()
{
    // The function-local static runs the registration once, however many times the function is
    // called.
    static const bool registered = [] {
        EnvironmentManager::registerEngine(Engine::CounterPath, [](Engine::Callbacks callbacks) {
            // The factory hands the callbacks to the singleton's instance and returns it as an
            // Engine.
            return boost::shared_ptr<Engine>(EngineSingleton::instance(callbacks));
        });
        return true;
    }();
    (void)registered;
}

namespace {

// Calls the registration during this unit's static initialisation.
const bool kRegistered = (registerCounterPathEngine(), true);

} // namespace
} // namespace HV

// Referenced by the program's link so that the engine (and with it its static
// registration) is part of it.
extern "C" void hv_counterpath_engine_registration()
{
    // The same once-only registration, reachable through a C symbol.
    HV::registerCounterPathEngine();
}
