// The PJSIP engine: registration, start-up, configuration and shutdown.

#include "HVPJSIPEngine.h"
#include "HVPJSIPSettings.h"

#include "HVEnvironmentManager.h"
#include "HVLogger.h"
#include "HVNetworkMonitorInstance.h"
#include "HVPJSIPTransportManager.h"
#include "HVPJSIPUtil.h"
#include "HVProductVersion.h"
#include "HVSimpleLogger.h"
#include "hvsua_advance_audio.h"
#include "hvsua_aud_dev_ext.h"
#include "hvsua_media_transport.h"

#include <boost/make_shared.hpp>

#if defined(__SANITIZE_ADDRESS__)
#include <pj/ssl_sock.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace HV {

namespace {

using EngineSingleton = Util::InitableSingleton<PJSIPEngine, const Engine::Callbacks&>;

// Built once and never freed, so the pointer pj_str takes from it stays valid for pjsua's whole
// life.
const std::string& userAgent()
{
    static const std::string text = std::string("Halvo Softphone PJSIP ") + kProductVersion;
    return text;
}

void fillConfig(pjsua_config& config)
{
    pjsua_config_default(&config);
    // pjsua's limit on simultaneous calls.
    config.max_calls = 10;
    config.user_agent = pj_str(const_cast<char*>(userAgent().c_str()));
    config.stun_ignore_failure = PJ_TRUE;
    config.nat_type_in_sdp = 1;
    config.require_100rel = PJSUA_100REL_NOT_USED;
    config.use_srtp = PJMEDIA_SRTP_OPTIONAL;
    config.srtp_secure_signaling = 1;
    config.cb.on_call_state = &onCallStateChange;
    config.cb.on_acc_find_for_incoming = &onAccountForIncoming;
    config.cb.on_incoming_call = &HV::onIncomingCall;
    config.cb.on_call_media_state = &onCallMediaStateChange;
    config.cb.on_dtmf_digit = &onDtmfDigit;
    config.cb.on_reg_state2 = &onRegistrationStateChange;
    config.cb.on_transport_state = &onTransportStateChanged;
    hvsua_media_transport_install(&config);
}

// pjlib's OpenSSL set-up, done once a process, keeps an SSL session it never
// frees. A sanitizer build does it first, here, telling the leak checker that
// this one is meant, so every other allocation keeps its fast stack; a
// regular build leaves it to the first TLS use.
void setUpTlsForLeakCheck()
{
#if defined(__SANITIZE_ADDRESS__)
    const __lsan::ScopedDisabler meant;
    pj_ssl_cipher first{};
    unsigned count = 1;
    // Asking for a single cipher is enough to trigger the one-time set-up inside the disabled
    // scope.
    pj_ssl_cipher_get_availables(&first, &count);
#endif
}

void fillLoggingConfig(pjsua_logging_config& config)
{
    pjsua_logging_config_default(&config);
    // The same level for the log callback and for pjlib's console output.
    config.level = 5;
    config.console_level = 5;
    config.cb = &PJSIP::logRecord;
}

} // namespace

PJSIPEngine::PJSIPEngine(Callbacks callbacks) : Engine(std::move(callbacks))
{
    HV_TRACE_ENTRY();
    // Only the key's type is set; initialize registers this object as pjsua's first transport.
    m_placeholder.key.type = PJSIP_TRANSPORT_LOOP_DGRAM;
}

PJSIPEngine::~PJSIPEngine()
{
    HV_TRACE_ENTRY();
}

void PJSIPEngine::initialize(const std::map<std::string, Variant>& /*options*/)
{
    HV_TRACE_ENTRY(m_isValid);
    // A second call on a running engine does nothing.
    if (m_isValid)
        return;

    // Each stage runs only if every stage before it succeeded; m_isValid carries the outcome from
    // one stage to the next.
    pj_status_t status = pjsua_create();
    HV_LOG_DEBUG("pjsua_create: status = " << status);
    m_isValid = status == PJ_SUCCESS;
    if (m_isValid) {
        setUpTlsForLeakCheck();
        pjsua_config config;
        pjsua_logging_config loggingConfig;
        pjsua_media_config mediaConfig;
        fillConfig(config);
        fillLoggingConfig(loggingConfig);
        PJSIPSettings::fillMediaConfig(mediaConfig);
        hvsua_aud_dev_ext_init();

        status = pjsua_init(&config, &loggingConfig, &mediaConfig);
        HV_LOG_DEBUG("pjsua_init: status = " << status);
        m_isValid = status == PJ_SUCCESS;
    }
    if (m_isValid) {
        status = hvsua_advance_audio_configure();
        HV_LOG_DEBUG("hvsua_advance_audio_configure: status = " << status);
        m_isValid = status == PJ_SUCCESS;
    }
    if (m_isValid) {
        status = pjsua_start();
        HV_LOG_DEBUG("pjsua_start: status = " << status);
        m_isValid = status == PJ_SUCCESS;
        // The top-priority set is emptied before the codec list is read again from the restarted
        // stack.
        m_topCodecs.clear();
        if (m_isValid)
            retrieveCodecs();
    }
    if (!m_isValid) {
        // Reached on the failure of any stage, including pjsua_create itself.
        pjsua_destroy();
        m_codecs.clear();
        return;
    }

    pjsua_transport_id placeholderId = PJSUA_INVALID_ID;
    // Its status is not checked; it comes after pjsua_start and before any account exists.
    pjsua_transport_register(&m_placeholder, &placeholderId);

    const std::function<void()> networkChanged = m_callbacks.networkChanged;
    // The id is kept so that destroy can remove this listener.
    m_networkListenerId = networkMonitor()->addEventListener(networkChanged);
}

void PJSIPEngine::destroy()
{
    HV_TRACE_ENTRY(m_isValid);
    if (!m_isValid)
        return;
    // Accounts still here leave the registrar as any forced removal does:
    // after their REGISTER under way, within the stop's share.
    for (std::size_t id = 0; id < m_accounts.size(); ++id) {
        // Done while m_isValid is still true, since isAccountId treats every id as invalid once it
        // is false.
        if (m_accounts[id])
            deregisterAccount(static_cast<int>(id), true);
    }
    m_isValid = false;
    networkMonitor()->removeEventListener(m_networkListenerId);
    hvsua_advance_audio_unconfigure();
    const pj_status_t status = pjsua_destroy();
    HV_LOG_DEBUG("pjsua_destroy: status = " << status);
    // Nothing of pjsua's is left to refer to these.
    transportManager()->clear();
    for (std::unique_ptr<AccountData>& account : m_accounts)
        account.reset();
}

bool PJSIPEngine::isValid()
{
    HV_TRACE_ENTRY(m_isValid);
    return m_isValid;
}

const std::string& PJSIPEngine::phoneState() const
{
    HV_TRACE_ENTRY(pjsua_get_state());
    const pjsua_state state = pjsua_get_state();
    // Static, so the returned reference stays valid after the call; any state not listed maps to
    // "unknown".
    static const std::map<pjsua_state, std::string> texts{
        {PJSUA_STATE_NULL, "not created and not initialized"},
        {PJSUA_STATE_CREATED, "created, but not initialized"},
        {PJSUA_STATE_INIT, "created and initialized"},
        {PJSUA_STATE_STARTING, "starting"},
        {PJSUA_STATE_RUNNING, "running"},
        {PJSUA_STATE_CLOSING, "closing"}};
    static const std::string unknown = "unknown";
    const auto found = texts.find(state);
    return found == texts.end() ? unknown : found->second;
}

bool PJSIPEngine::isAccountId(int accountId) const
{
    // The range test comes first, so pjsua_acc_is_valid never sees an out-of-range id; every id
    // fails while the engine is not valid.
    return m_isValid && accountId >= 0 && accountId < static_cast<int>(PJSUA_MAX_ACC) &&
           pjsua_acc_is_valid(accountId);
}

bool PJSIPEngine::isCallId(int callId)
{
    // Checks only the range of pjsua's call slots, not whether a call is in use.
    return callId >= 0 && callId < static_cast<int>(pjsua_call_get_max_count());
}

void registerPJSIPEngine()
{
    // The static flag makes the registration run once, however often this is called, whether from
    // static initialisation or from hv_pjsip_engine_registration.
    static const bool registered = [] {
        EnvironmentManager::registerEngine(Engine::PJSIP, [](Engine::Callbacks callbacks) {
            return boost::shared_ptr<Engine>(EngineSingleton::instance(callbacks));
        });
        return true;
    }();
    (void)registered;
}

namespace {

// Namespace-scope initialiser: runs the registration during static initialisation.
const bool kRegistered = (registerPJSIPEngine(), true);

} // namespace
} // namespace HV

// Referenced by the program's link so that the engine (and with it its static
// registration) is part of it.
extern "C" void hv_pjsip_engine_registration()
{
    HV::registerPJSIPEngine();
}
