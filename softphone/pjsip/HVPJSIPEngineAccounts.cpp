// The PJSIP engine: accounts and registration.

#include "HVPJSIPEngine.h"

#include "HVPJSIPTransportManager.h"
#include "HVPJSIPUtil.h"
#include "HVSimpleLogger.h"
#include "hvsua_lock.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace HV {

namespace {

const char* const kCertificateError = "Certificate verification error";

// pjsua's account configuration for the options on a transport of type
// `typeName`; the texts it points to live in `texts`.
struct AccountConfig {
    pjsua_acc_config config;
    std::string id;
    std::string registrarUri;
    std::string proxyUri;

    // Whether every URI could be built: a text that is no SIP address
    // leaves its URI empty.
    bool hasUris() const
    {
        return !id.empty() && !registrarUri.empty() && (config.proxy_cnt == 0 || !proxyUri.empty());
    }
};

void buildAccountConfig(AccountConfig& built, const Options::Account& settings,
                        const PJSIPEngine::AccountExtras& extras, int transportId, const pj_str_t& typeName)
{
    pjsua_acc_config& config = built.config;
    pjsua_acc_config_default(&config);
    const pj_str_t noTransport = pj_str(const_cast<char*>(""));
    // The From address of the account's requests.
    built.id = nameAddress(makeSipUri({settings.m_username, std::nullopt, settings.m_domain}, noTransport));
    built.registrarUri = makeSipUri({std::string(), std::nullopt, settings.m_domain}, typeName);
    config.id = pj_str(const_cast<char*>(built.id.c_str()));
    config.reg_uri = pj_str(const_cast<char*>(built.registrarUri.c_str()));
    const std::optional<Sip::Address> proxy = Sip::addressOf(settings.m_proxy);
    if (!settings.m_proxy.empty() && extras.useProxy) {
        built.proxyUri = proxy ? makeSipUri(*proxy, typeName) : std::string();
        config.proxy_cnt = 1;
        config.proxy[0] = pj_str(const_cast<char*>(built.proxyUri.c_str()));
    }

    const char* const realms[2] = {settings.m_domain.c_str(), "*"};
    config.cred_count = 2;
    for (unsigned i = 0; i < 2; ++i) {
        pjsip_cred_info& cred = config.cred_info[i];
        cred.realm = pj_str(const_cast<char*>(realms[i]));
        cred.scheme = pj_str(const_cast<char*>("digest"));
        cred.username = pj_str(const_cast<char*>(settings.m_username.c_str()));
        cred.data_type = PJSIP_CRED_DATA_PLAIN_PASSWD;
        cred.data = pj_str(const_cast<char*>(settings.m_password.c_str()));
    }

    // pjsip opens a TLS connection only through a listener named by the
    // account, so a TLS account names its transport too.
    const bool tls = settings.m_protocol == Options::Transport::TLS;
    config.transport_id = transportId;
    if (settings.m_rtpPorts) {
        config.rtp_cfg.port = settings.m_rtpPorts->port();
        config.rtp_cfg.port_range = settings.m_rtpPorts->range();
    }
    config.use_srtp = tls ? PJMEDIA_SRTP_MANDATORY : PJMEDIA_SRTP_DISABLED;
    config.srtp_secure_signaling = 1;
    config.register_on_acc_add = PJ_FALSE;
    config.reg_timeout = 3600;
    config.reg_delay_before_refresh = 5;
    config.unreg_timeout = 4000;
    config.ka_interval = 0;
    config.ka_data = pj_str(const_cast<char*>("\r\n"));
    config.allow_contact_rewrite = 1;
    config.allow_via_rewrite = 1;
    config.reg_use_proxy = PJSUA_REG_USE_OUTBOUND_PROXY | PJSUA_REG_USE_ACC_PROXY;
    config.ip_change_cfg.shutdown_tp = PJ_TRUE;
    config.ip_change_cfg.hangup_calls = PJ_FALSE;
    config.ip_change_cfg.reinvite_flags = PJSUA_CALL_REINIT_MEDIA | PJSUA_CALL_UPDATE_CONTACT | PJSUA_CALL_UPDATE_VIA;

    if (extras.keepAliveSeconds)
        config.ka_interval = *extras.keepAliveSeconds;
    if (extras.registrationSeconds)
        config.reg_timeout = *extras.registrationSeconds;
    // The account's own retry replaces pjsua's (see retryRegistration).
    if (extras.retryDelaySeconds)
        config.reg_retry_interval = 0;
}

// The user agent of every request pjsua sends from now on. pjsua keeps a
// pointer to the text: each text set stays for the life of the process.
void setUserAgent(const std::string& text)
{
    static std::mutex mutex;
    static std::set<std::string> texts;
    std::lock_guard<std::mutex> lock(mutex);
    const std::string& kept = *texts.insert(text).first;
    PjsuaLockGuard pjsuaLock(false);
    pjsua_var.ua_cfg.user_agent = pj_str(const_cast<char*>(kept.c_str()));
}

// Numbers every scheduled retry of the process; 0 stands for none.
std::atomic<std::uint64_t> g_lastRetrySerial{0};

// A retry whose delay runs: the account's id and the retry's serial number.
struct RetryTarget {
    pjsua_acc_id accountId;
    std::uint64_t serial;
};

// Registers the account again once its retry delay has passed, unless the
// retry is no longer the account's pending one: the account has gone (its
// slot may hold another one by now), registered anew or failed since. Owns
// the target.
void retryRegistration(void* userData)
{
    const std::unique_ptr<RetryTarget> target(static_cast<RetryTarget*>(userData));
    PjsuaLockGuard lock(false);
    if (!pjsua_acc_is_valid(target->accountId))
        return;
    auto* const data = static_cast<PJSIPEngine::AccountData*>(pjsua_acc_get_user_data(target->accountId));
    if (data && data->pendingRetry == target->serial) {
        data->pendingRetry = 0;
        HV_LOG_DEBUG("account " << target->accountId << " registers again");
        pjsua_acc_set_registration(target->accountId, PJ_TRUE);
    }
}

// Schedules the account's one retry, in place of any pending one; false
// when it could not be scheduled. pjsua's lock is held.
bool scheduleRetry(pjsua_acc_id accountId, PJSIPEngine::AccountData& data)
{
    auto target = std::make_unique<RetryTarget>(RetryTarget{accountId, ++g_lastRetrySerial});
    data.pendingRetry = target->serial;
    if (pjsua_schedule_timer2(&retryRegistration, target.get(), data.retryDelaySeconds * 1000) != PJ_SUCCESS) {
        data.pendingRetry = 0;
        return false;
    }
    target.release();
    return true;
}

PJSIPEngine* engine()
{
    return PJSIPEngine::instance().get();
}

// Whether the account's registration goes through `transport`. pjsua no
// longer keeps auto_rereg.reg_tp up to date; the registration client knows
// the transport of its last request. pjsua's lock is held.
bool registersThrough(const pjsua_acc& account, const pjsip_transport* transport)
{
    if (account.auto_rereg.reg_tp == transport)
        return true;
    pjsip_regc_info info;
    return account.regc && pjsip_regc_get_info(account.regc, &info) == PJ_SUCCESS && info.transport == transport;
}

// Points the account's registration at the connection its last REGISTER
// went through, in place of its listener: the un-REGISTER sent as the
// account goes, and its retry with credentials after a challenge, still
// reach the registrar once the listener has been closed with the account.
void keepRegistrationConnection(pjsua_acc_id accountId)
{
    PjsuaLockGuard lock(false);
    if (!lock.locked() || !pjsua_acc_is_valid(accountId))
        return;
    pjsip_regc* const regc = pjsua_var.acc[accountId].regc;
    pjsip_regc_info info;
    if (!regc || pjsip_regc_get_info(regc, &info) != PJ_SUCCESS || !info.transport ||
        (info.transport->flag & PJSIP_TRANSPORT_RELIABLE) == 0)
        return;
    pjsip_tpselector selector{};
    selector.type = PJSIP_TPSELECTOR_TRANSPORT;
    selector.u.transport = info.transport;
    pjsip_regc_set_transport(regc, &selector);
}

// Whether the account's registration client has a REGISTER under way (its
// retry after a challenge included): an un-REGISTER sent meanwhile is
// refused by pjsip, and the REGISTER binds the account when it ends.
bool registrationUnderWay(pjsua_acc_id accountId)
{
    PjsuaLockGuard lock(false);
    if (!lock.locked() || !pjsua_acc_is_valid(accountId))
        return false;
    pjsip_regc* const regc = pjsua_var.acc[accountId].regc;
    pjsip_regc_info info;
    return regc && pjsip_regc_get_info(regc, &info) == PJ_SUCCESS && info.is_busy;
}

} // namespace

std::chrono::steady_clock::time_point PJSIPEngine::registrationEndDeadline(bool force)
{
    const auto now = std::chrono::steady_clock::now();
    if (!force)
        return now + kRegistrationEndWait;
    // Forced removals close together (an engine's stop) share one wait.
    if (m_forcedWaitUntil <= now)
        m_forcedWaitUntil = now + kForcedRegistrationEndWait;
    return m_forcedWaitUntil;
}

bool PJSIPEngine::waitForRegistrationEnd(int accountId, bool force)
{
    if (!registrationUnderWay(accountId))
        return true;
    HV_LOG_DEBUG("account " << accountId << " leaves once its REGISTER under way has ended");
    const auto deadline = registrationEndDeadline(force);
    // pjsua's lock is not held between the looks: the REGISTER ends on
    // pjsua's threads, which take it.
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!registrationUnderWay(accountId))
            return true;
    }
    HV_LOG_WARN("account " << accountId << ": its REGISTER under way has not ended in time; it is removed without "
                                           "its un-REGISTER");
    return false;
}

Result<int> PJSIPEngine::createAccount(const Options::Account& settings)
{
    return createAccount(settings, AccountExtras());
}

Result<int> PJSIPEngine::createAccount(const Options::Account& settings, const AccountExtras& extras)
{
    HV_TRACE_ENTRY(settings);
    if (!m_isValid)
        return Result<int>(Status(Status::Code::EngineNotInitialized));

    Status status;
    pjsua_acc_id accountId = PJSUA_INVALID_ID;
    const Result<int> transport = transportManager()->create(settings);
    const int transportId = transport.hasElement() ? transport.get() : -1;
    pjsua_transport_info transportInfo;
    if (transportId == -1) {
        status = transport.status();
        HV_LOG_ERROR("Transport is not created" << (status.details().empty() ? "" : ": ") << status.details());
    } else if (pjsua_transport_get_info(transportId, &transportInfo) != PJ_SUCCESS) {
        status = Status(Status::Code::TransportNotCreated);
        HV_LOG_ERROR("Unable to get transport details");
    }

    if (status.isSuccess()) {
        AccountConfig built;
        buildAccountConfig(built, settings, extras, transportId, transportInfo.type_name);
        if (!extras.userAgent.empty())
            setUserAgent(extras.userAgent);
        HV_LOG_DEBUG("accCfg: " << PJSIP::format(built.config));
        const pj_status_t st =
            built.hasUris() ? pjsua_acc_add(&built.config, PJ_TRUE, &accountId) : PJSIP_EINVALIDURI;
        HV_LOG_DEBUG("pjsua_acc_add: status = " << st << ", acc_id = " << accountId);
        if (st != PJ_SUCCESS) {
            status = pjStatusToStatus(Status::Code::AccountCreationFailed, st);
            HV_LOG_ERROR("Account creation is failed: " << PJSIP::format(built.config.id));
        }
    }

    if (!status.isSuccess()) {
        transportManager()->close(transportId);
        return Result<int>(status);
    }

    transportManager()->link(transportId, accountId);
    auto data = std::make_unique<AccountData>();
    data->user = Sip::unescaped(settings.m_username);
    data->transportId = transportId;
    data->keepsTransport = settings.m_protocol == Options::Transport::TLS;
    if (extras.retryDelaySeconds) {
        // At most a day: the delay is scheduled in milliseconds.
        data->retryDelaySeconds = std::min(*extras.retryDelaySeconds, 86400u);
        data->reRegisterCodes = extras.reRegisterCodes;
    }
    {
        PjsuaLockGuard lock(false);
        pjsua_acc_set_user_data(accountId, data.get());
        m_accounts[static_cast<std::size_t>(accountId)] = std::move(data);
    }
    return Result<int>(accountId);
}

void PJSIPEngine::cancelRetry(int accountId)
{
    PjsuaLockGuard lock(false);
    if (AccountData* data = m_accounts[static_cast<std::size_t>(accountId)].get())
        data->pendingRetry = 0;
}

Status PJSIPEngine::registerAccount(const int& accountId)
{
    HV_TRACE_ENTRY(accountId);
    if (!isAccountId(accountId)) {
        HV_LOG_ERROR("Account is invalid: " << accountId);
        return Status(Status::Code::AccountCreationFailed, "Invalid account id");
    }
    // A new registration takes the place of a pending retry.
    cancelRetry(accountId);
    // A REGISTER that fails as it is sent (its registrar's name does not
    // resolve) fails the call too; its outcome may have been reported inside
    // it as well.
    const pj_status_t st = pjsua_acc_set_registration(accountId, PJ_TRUE);
    if (st != PJ_SUCCESS) {
        HV_LOG_ERROR("Account registration is failed: " << accountId);
        return pjStatusToStatus(Status::Code::RegistrationFailed, st);
    }
    return Status();
}

Status PJSIPEngine::deregisterAccount(const int& accountId, bool force)
{
    HV_TRACE_ENTRY(accountId, force);
    pj_status_t rc = PJ_SUCCESS;
    if (isAccountId(accountId)) {
        cancelRetry(accountId);
        // The un-REGISTER follows a REGISTER under way, which would bind the
        // account after it has gone; that REGISTER's failure may have
        // scheduled a retry meanwhile.
        waitForRegistrationEnd(accountId, force);
        cancelRetry(accountId);
        int transportId = -1;
        pj_pool_t* pool = pjsua_pool_create("hv-acc-get-config-pool", 1000, 1000);
        pjsua_acc_config configuration;
        rc = pjsua_acc_get_config(accountId, pool, &configuration);
        if (rc == PJ_SUCCESS) {
            const AccountData* data = m_accounts[static_cast<std::size_t>(accountId)].get();
            if (!data || !data->keepsTransport)
                transportId = configuration.transport_id;
            if (transportId != -1)
                keepRegistrationConnection(accountId);
            rc = pjsua_acc_del(accountId);
        }
        if (force)
            stopActiveCalls(accountId);
        if (rc == PJ_SUCCESS) {
            transportManager()->unlink(transportId, accountId);
            rc = transportManager()->close(transportId);
            PjsuaLockGuard lock(false);
            m_accounts[static_cast<std::size_t>(accountId)].reset();
        }
        pj_pool_release(pool);
    }
    return pjStatusToStatus(rc == PJ_SUCCESS ? Status::Code::Success : Status::Code::DeregistrationFailed, rc);
}

void PJSIPEngine::stopActiveCalls(const int& accountId) const
{
    HV_TRACE_ENTRY(accountId);
    unsigned count = pjsua_call_get_max_count();
    std::vector<pjsua_call_id> ids(count);
    if (count == 0 || pjsua_enum_calls(ids.data(), &count) != PJ_SUCCESS)
        return;
    std::vector<pjsua_call_id> ofAccount;
    for (unsigned i = 0; i < count; ++i) {
        pjsua_call_info info;
        if (pjsua_call_get_info(ids[i], &info) == PJ_SUCCESS && info.acc_id == accountId)
            ofAccount.push_back(ids[i]);
    }
    // Code 0: pjsua ends a connected call with BYE, cancels an outgoing one
    // and declines an incoming one that was never answered.
    for (const pjsua_call_id callId : ofAccount)
        pjsua_call_hangup(callId, 0, nullptr, nullptr);
}

Status PJSIPEngine::enableRtcpXr(const int& accountId, const Options::Account& /*settings*/, unsigned int interval)
{
    HV_TRACE_ENTRY(accountId, interval);
    return Status(Status::Code::Failure);
}

Status PJSIPEngine::disableRtcpXr(const int& accountId)
{
    HV_TRACE_ENTRY(accountId);
    return Status(Status::Code::Failure);
}

PJSIPEngine::RegistrationFailure PJSIPEngine::lastRegistrationFailure(int accountId)
{
    if (!isAccountId(accountId))
        return {};
    PjsuaLockGuard lock(false);
    const AccountData* data = m_accounts[static_cast<std::size_t>(accountId)].get();
    return data ? data->lastFailure : RegistrationFailure();
}

// Runs on pjsua's thread with pjsua's lock held, or inside the pjsua call
// that sent the REGISTER when it fails at once. The account's data is done
// with before the outcome is reported: a callback may delete the account.
void onRegistrationStateChange(pjsua_acc_id accId, pjsua_reg_info* info)
{
    HV_TRACE_ENTRY_FREE(accId, (info ? PJSIP::format(*info) : std::string()));
    PJSIPEngine* const self = engine();
    if (!self || !info || !info->cbparam)
        return;
    const int code = info->cbparam->code;
    std::string details;
    if (auto* const data = static_cast<PJSIPEngine::AccountData*>(pjsua_acc_get_user_data(accId))) {
        // Each outcome ends a pending retry; a listed failure schedules the next.
        data->pendingRetry = 0;
        if (code != 200) {
            const bool listed = data->retryDelaySeconds > 0 && data->reRegisterCodes.count(code) > 0;
            data->lastFailure = {code, listed && scheduleRetry(accId, *data)};
        }
        details.swap(data->details);
    }
    if (code == 200) {
        self->onRegistrationSuccess(accId, getRegistrarAddress(info->cbparam->rdata));
    } else {
        if (details.empty())
            details = PJSIP::toString(info->cbparam->reason);
        self->onRegistrationFailure(accId, Status(Status::Code::RegistrationFailed, details));
    }
}

void onTransportStateChanged(pjsip_transport* transport, pjsip_transport_state state,
                             const pjsip_transport_state_info* info)
{
    if (!transport)
        return;
    const bool tls = transport->key.type == PJSIP_TRANSPORT_TLS;
    if (tls && info && info->ext_info) {
        const auto* tlsInfo = static_cast<const pjsip_tls_state_info*>(info->ext_info);
        if (const pj_ssl_sock_info* ssl_info = tlsInfo->ssl_sock_info) {
            HV_LOG_TRACE("[] -> (ssl_info->established = " << ssl_info->established
                                                           << ", ssl_info->proto = " << ssl_info->proto
                                                           << ", ssl_info->cipher = " << ssl_info->cipher
                                                           << ", ssl_info->verify_status = " << ssl_info->verify_status
                                                           << ", ssl_info->last_native_err = "
                                                           << ssl_info->last_native_err << ")");
        }
    }
    if (tls && state == PJSIP_TP_STATE_DISCONNECTED && info && info->status == PJSIP_TLS_ECERTVERIF) {
        PjsuaLockGuard lock(false);
        if (lock.locked()) {
            for (pjsua_acc& account : pjsua_var.acc) {
                if (!account.valid || !registersThrough(account, transport))
                    continue;
                if (auto* data = static_cast<PJSIPEngine::AccountData*>(pjsua_acc_get_user_data(account.index)))
                    data->details = kCertificateError;
            }
        }
    }
    transportManager()->onStateChanged(transport, state, info);
}

} // namespace HV
