/*
 * Client-facing SIP account object. It keeps the account options and a state (Unregistered,
 * Registering, Registered), and it passes registration, dialling and RTCP XR work to an
 * AccountManager. The manager reports back through onRegistrationSuccess, onRegistrationFailure
 * and onIncomingCall. Most operations store their Status in m_last_result, which the "error"
 * property exposes. Liveness works as a pair: the client calls heartbeat, and a periodic
 * checkHeartbeat deregisters the account if no heartbeat arrived since the previous check.
 * Account::API publishes the properties and methods to the client under the type name "account".
 */
#include "HVAccountAPI.h"

#include "HVAccountManager.h"
#include "HVCallAPI.h"
#include "HVPlatform.h"
#include "HVSimpleLogger.h"
#include "HVSipText.h"

#include <map>

namespace HV {

// Any state outside the three known ones maps to "unknown". The returned reference points at
// static strings, so it stays valid.
const std::string& accountStateText(int state)
{
    static const std::map<int, std::string> texts{
        {Account::Unregistered, "unregistered"}, {Account::Registering, "registering"}, {Account::Registered, "registered"}};
    static const std::string unknown = "unknown";
    const auto found = texts.find(state);
    return found == texts.end() ? unknown : found->second;
}

Account::Account(const std::string& contextId, const Options::Account& options,
                 boost::shared_ptr<AccountManager> manager)
    : m_options(options), m_context_id(contextId), m_manager(std::move(manager))
{
    HV_TRACE_ENTRY(contextId, options, m_manager);
}

Account::~Account()
{
    HV_TRACE_ENTRY();
    // Forcing the call means the manager is asked to deregister even when the state is already
    // Unregistered.
    deregisterAccount(true);
}

std::string Account::username() const
{
    HV_TRACE_ENTRY(m_options.m_username);
    return m_options.m_username;
}

std::string Account::domain() const
{
    // Only the trace output is masked; callers get the domain unchanged.
    HV_TRACE_ENTRY(hideValueUserInfo(m_options.m_domain));
    return m_options.m_domain;
}

std::string Account::proxy() const
{
    HV_TRACE_ENTRY(hideProxyUserInfo(m_options.m_proxy));
    return m_options.m_proxy;
}

std::string Account::state() const
{
    HV_TRACE_ENTRY(m_state);
    return accountStateText(m_state);
}

boost::optional<VariantMap> Account::error() const
{
    HV_TRACE_ENTRY(m_last_result);
    return m_last_result.error();
}

boost::shared_ptr<BaseAPI> Account::lastCall()
{
    HV_TRACE_ENTRY(m_last_call);
    // An account that has no call yields an empty API pointer.
    return m_last_call ? m_last_call->api() : boost::shared_ptr<BaseAPI>();
}

const Options::Account& Account::options() const
{
    HV_TRACE_ENTRY(m_options);
    return m_options;
}

const std::string& Account::contextId() const
{
    return m_context_id;
}

bool Account::hasActiveCall() const
{
    HV_TRACE_ENTRY(m_last_call);
    return m_last_call && m_last_call->isActive();
}

bool Account::registerAccount()
{
    HV_TRACE_ENTRY();
    // Registering or Registered returns true without contacting the manager again.
    if (m_state != Unregistered)
        return true;
    HV_LOG_DEBUG("Registration of " << m_options);
    // The flag limits this warning to once per Account object.
    if (!m_told_password_shown && m_options.passwordNamesTheAccount()) {
        m_told_password_shown = true;
        HV_LOG_WARN("Account " << m_options
                               << ": its password is its user name or part of its host name, and cannot be kept "
                                  "out of the logs without hiding the account itself");
    }
    // Success from the manager does not make the account Registered. Only onRegistrationSuccess
    // sets that state, and until then it stays Registering.
    setState(Registering);
    m_last_result = m_manager->registerAccount(*this);
    if (m_last_result.isSuccess()) {
        // The first check after a registration must not deregister it.
        m_is_alive = true;
        return true;
    }
    HV_LOG_ERROR("Failed registration of " << m_options << ": " << m_last_result.what());
    setState(Unregistered);
    return false;
}

bool Account::deregisterAccount()
{
    HV_TRACE_ENTRY();
    return deregisterAccount(false);
}

bool Account::deregisterAccount(bool force)
{
    HV_TRACE_ENTRY(m_state, force);
    // force skips only this early return, so a forced call always reaches the manager.
    if (m_state == Unregistered && !force)
        return true;
    m_last_result = m_manager->deregisterAccount(*this, force);
    // The state becomes Unregistered whatever the manager returned; only the return value reports
    // a failure.
    setState(Unregistered);
    HV_LOG_DEBUG("Deregistration of " << m_options << ": " << m_last_result.what());
    return m_last_result.isSuccess();
}

void Account::setState(State newState)
{
    HV_TRACE_ENTRY(m_state, newState);
    // stopRtcpXr runs on every move to Unregistered, even when the state is already Unregistered,
    // so the RTCP XR options are cleared and the manager is asked to disable each time.
    if (newState == Unregistered)
        stopRtcpXr();
    if (newState == m_state)
        return;
    m_state = newState;
    // stateChanged fires only on a real change.
    fireEvent("stateChanged", VariantList{Variant(accountStateText(m_state))});
    HV_LOG_DEBUG("State of " << m_options << " is changed to " << accountStateText(m_state));
}

void Account::setOptions(const Options::Account& options)
{
    HV_TRACE_ENTRY(m_state, options);
    // Outside Unregistered the new options are dropped without any error.
    if (m_state == Unregistered)
        m_options = options;
}

bool Account::enableRtcpXr(unsigned int interval)
{
    HV_TRACE_ENTRY(interval);
    // For example, if RTCP XR is enabled at interval 5, enableRtcpXr(5) skips the manager, while
    // enableRtcpXr(10) asks it again.
    const bool alreadyEnabled = m_options.m_rtcpXrEnabled && m_options.m_rtcpXrInterval == interval;
    if (m_state == Unregistered && !alreadyEnabled) {
        m_last_result = m_manager->enableRtcpXr(*this, interval);
        if (m_last_result.isSuccess()) {
            m_options.m_rtcpXrEnabled = true;
            m_options.m_rtcpXrInterval = interval;
        }
    }
    // When nothing was attempted, because the account is not Unregistered or is already enabled,
    // this returns the outcome of whatever operation last stored m_last_result.
    return m_last_result.isSuccess();
}

bool Account::disableRtcpXr()
{
    HV_TRACE_ENTRY();
    m_last_result = stopRtcpXr();
    return m_last_result.isSuccess();
}

Status Account::stopRtcpXr()
{
    HV_TRACE_ENTRY();
    // The options are cleared before the manager call, so they stay cleared even if disabling
    // fails.
    m_options.m_rtcpXrEnabled = false;
    m_options.m_rtcpXrInterval = 0;
    return m_manager->disableRtcpXr(*this);
}

void Account::onIncomingCall(const boost::shared_ptr<Call>& call)
{
    HV_TRACE_ENTRY(m_state, m_options, call);
    // The checks run in order: registration, an existing call, the registrar address, then the
    // callee. Only the first failing check answers the call.
    if (m_state != Registered) {
        HV_LOG_WARN("Incoming call for unregistered account; declined with request to use another account");
        call->tryAnotherAccount();
    } else if (hasActiveCall()) {
        HV_LOG_WARN("Active call is found, declined incoming call");
        call->decline();
    } else if (m_registrar_address.empty() || call->registrarAddress() != m_registrar_address) {
        // A registrar whose address is not known vouches for no call.
        HV_LOG_WARN("Alien invite from unexpected sip registrar, incoming call is forbidden");
        call->forbid();
    } else if (!Sip::isAddressOf(call->callee(), m_options.m_username)) {
        HV_LOG_WARN("Alien invite to another station id, incoming call is forbidden");
        call->forbid();
    } else {
        // The caller hears it ring only now: a call refused above gets its
        // final answer alone.
        m_last_call = call;
        // The context is set before ringing, so the call carries it from the point the client is
        // told.
        call->setContext(m_context_id);
        call->ring();
        fireEvent("incomingCall", VariantList{Variant(call->api())});
    }
}

void Account::onRegistrationSuccess(const std::string& registrarAddress)
{
    HV_TRACE_ENTRY(registrarAddress, m_options);
    // The address is stored before the state changes; onIncomingCall compares every INVITE against
    // it.
    m_registrar_address = registrarAddress;
    setState(Registered);
}

void Account::onRegistrationFailure(const Status& error)
{
    HV_TRACE_ENTRY(m_options, error);
    // The failure is kept so that the error property reports it after the state falls back.
    m_last_result = error;
    setState(Unregistered);
}

bool Account::heartbeat()
{
    HV_TRACE_ENTRY();
    m_is_alive = true;
    return true;
}

void Account::checkHeartbeat()
{
    HV_TRACE_ENTRY(m_is_alive);
    // For example, register sets m_is_alive, so the first check fires "heartbeat" and clears the
    // flag. If the client does not call heartbeat before the second check, that check forces
    // deregistration. When Unregistered, an active call is declined and hung up instead.
    const bool wasAlive = m_is_alive;
    m_is_alive = false;
    if (m_state == Unregistered) {
        if (hasActiveCall()) {
            m_last_call->decline();
            m_last_call->hangup();
        }
    } else if (wasAlive) {
        fireEvent("heartbeat", VariantList());
    } else {
        HV_LOG_DEBUG("Account " << m_options << " is not used anymore and will be deregistered");
        deregisterAccount(true);
    }
}

boost::shared_ptr<BaseAPI> Account::dial(const Result<Options::Callee>& callee)
{
    HV_TRACE_ENTRY(callee);
    // A callee that failed to parse carries its error straight through to m_last_result.
    m_last_result = callee.status();
    if (m_last_result.isSuccess() && hasActiveCall())
        m_last_result = Status(Status::Code::ActiveCallFound);
    if (!m_last_result.isSuccess())
        return boost::shared_ptr<BaseAPI>();

    Options::Callee target = callee.get();
    // A callee given without a domain is dialled in the account's own domain.
    if (target.m_domain.empty())
        target.m_domain = m_options.m_domain;
    const Result<boost::shared_ptr<Call>> placed = m_manager->dial(*this, target);
    m_last_result = placed.status();
    if (!m_last_result.isSuccess())
        return boost::shared_ptr<BaseAPI>();
    // m_last_call is replaced only when the manager placed the call, so a failed dial keeps the
    // previous call.
    m_last_call = placed.get();
    m_last_call->setContext(m_context_id);
    return m_last_call->api();
}

// The client-visible object.

Account::API::API(const boost::shared_ptr<Account>& account) : EntityAPI<Account>(account) {}

std::string Account::API::apiType() const
{
    return "account";
}

void Account::API::registerMethods()
{
    addEntityProperty("username", &Account::username);
    addEntityProperty("domain", &Account::domain);
    addEntityProperty("proxy", &Account::proxy);
    addEntityProperty("state", &Account::state);
    addEntityProperty("error", &Account::error);
    addEntityProperty("lastCall", &Account::lastCall);
    addEntityMethod("register", &Account::registerAccount);
    // The cast selects the overload with no arguments, which never forces deregistration.
    addEntityMethod("deregister", static_cast<bool (Account::*)()>(&Account::deregisterAccount));
    addEntityMethod("dial", &Account::dial);
    addEntityMethod("heartbeat", &Account::heartbeat);
    addEntityMethod("enableRtcpXr", &Account::enableRtcpXr);
    addEntityMethod("disableRtcpXr", &Account::disableRtcpXr);
}

boost::shared_ptr<BaseAPI> createAccountApi(boost::shared_ptr<Account> account)
{
    return BaseAPI::create<Account::API>(account);
}

// This overload forwards to createAccountApi, so both give the same "account" API.
boost::shared_ptr<BaseAPI> createApi(const boost::shared_ptr<Account>& account)
{
    return createAccountApi(account);
}

} // namespace HV
