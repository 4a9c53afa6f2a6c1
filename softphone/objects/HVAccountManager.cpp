/*
 * Keeps the accounts of one engine environment. account() finds or makes an Account keyed by its
 * options. registerAccount links that account to an engine account id, and deregistration, RTCP-XR
 * and dial look the account up by that id. The engine's reports come back by id to the matching
 * Account. init must run before registering or dialing because it takes the engine and the call
 * manager; it also starts a periodic heartbeat check that keeps the manager alive until destroy
 * removes it.
 */
#include "HVAccountManager.h"

#include "HVAccountAPI.h"
#include "HVCallAPI.h"
#include "HVCallManager.h"
#include "HVEngine.h"
#include "HVSimpleLogger.h"

#include <boost/make_shared.hpp>

#include <cstdlib>

namespace HV {

namespace {

// Message of the AccountInAnotherContext status that account() returns when a second context asks
// for options already bound to another context.
const char kSharedAccount[] = "it is not allowed to share an account between different contexts";

// Test seam: the check interval in milliseconds instead of 120000.
const char kCheckIntervalVariable[] = "HV_SOFTPHONE_ACCOUNT_CHECK_INTERVAL";

std::chrono::milliseconds checkIntervalFromEnvironment()
{
    const char* value = std::getenv(kCheckIntervalVariable);
    // Unset or empty: the default of 120000 ms.
    if (!value || !*value)
        return AccountManager::kCheckInterval;
    char* end = nullptr;
    const unsigned long milliseconds = std::strtoul(value, &end, 10);
    // Rejected: trailing text ("12x" leaves end at 'x'), a leading minus that strtoul would wrap,
    // less than 100 ms ("50") or more than one day (86400000 ms). An overflow gives ULONG_MAX,
    // which is above the limit. "250" passes and gives a 250 ms check.
    if (*end || value[0] == '-' || milliseconds < 100 || milliseconds > 24UL * 3600UL * 1000UL) {
        HV_LOG_WARN(kCheckIntervalVariable << " ignored: \"" << value << "\" is no number of milliseconds");
        return AccountManager::kCheckInterval;
    }
    HV_LOG_INFO("Account check interval " << milliseconds << " ms");
    return std::chrono::milliseconds(milliseconds);
}

} // namespace

// Namespace-scope definition of the constexpr member, needed before C++17 once the member is
// odr-used, as the returns above do.
constexpr std::chrono::milliseconds AccountManager::kCheckInterval;

AccountManager::AccountManager() : m_check_interval(checkIntervalFromEnvironment()) {}

AccountManager::~AccountManager() = default;

void AccountManager::setCheckInterval(std::chrono::milliseconds interval)
{
    m_check_interval = interval;
}

void AccountManager::init(EnvironmentManager::Environment env)
{
    HV_TRACE_ENTRY();
    m_engine = env.m_engine;
    m_call_manager = env.m_callManager;
    const boost::shared_ptr<AccountManager> self = shared_from_this();
    // The task holds a shared pointer to the manager, so the manager lives until destroy removes
    // the task. The task uses the interval set when init runs; a later setCheckInterval does not
    // reach it.
    m_check_task = BaseEventLoop<__MainEventLoop>::instance()->addTask([self] { self->checkAccounts(); },
                                                                        m_check_interval);
}

void AccountManager::destroy()
{
    HV_TRACE_ENTRY();
    if (m_check_task) {
        BaseEventLoop<__MainEventLoop>::instance()->removeTask(m_check_task);
        m_check_task.reset();
    }
    // Cleared while the engine is still held, because each account deregisters itself with force
    // as it is dropped.
    m_storage.clear();
    // The accounts have left the engine; nothing runs here any more.
    m_call_manager.reset();
    m_engine.reset();
}

Result<boost::shared_ptr<Account>> AccountManager::account(const std::string& contextId,
                                                           const Options::Account& options)
{
    HV_TRACE_ENTRY(contextId, options);
    Result<boost::shared_ptr<Account>> result;
    const boost::shared_ptr<Account> found = m_storage.find(options);
    if (found) {
        HV_LOG_DEBUG("retrieved account");
        result = found;
        // The options match an account of another context: the status replaces the account in the
        // result, and that account keeps its options.
        if (found->contextId() != contextId) {
            HV_LOG_DEBUG("It is not allowed to share an account between different contexts");
            result = Status(Status::Code::AccountInAnotherContext, kSharedAccount);
        } else {
            found->setOptions(options);
        }
        return result;
    }
    // Made from the manager's own shared pointer, so the manager must already be owned by a shared
    // pointer.
    const boost::shared_ptr<Account> created = boost::make_shared<Account>(contextId, options, shared_from_this());
    m_storage.store(options, created);
    result = created;
    return result;
}

Status AccountManager::registerAccount(const Account& account)
{
    HV_TRACE_ENTRY(&account);
    if (!m_engine)
        return Status(Status::Code::EngineNotInitialized);
    Status status;
    boost::optional<int> id = m_storage.identifier(account);
    // No engine id yet (first registration, or a deregistration has unlinked it): the engine
    // account is created and linked. If creation fails, its status is returned and no registration
    // starts.
    if (!id) {
        const Result<int> created = m_engine->createAccount(account.options());
        status = created.status();
        if (status.isSuccess()) {
            id = created.get();
            m_storage.link(account, *id);
        }
    }
    if (id)
        status = m_engine->registerAccount(*id);
    return status;
}

Status AccountManager::deregisterAccount(const Account& account, bool force)
{
    HV_TRACE_ENTRY(&account, force);
    Status status;
    const boost::optional<int> id = m_storage.identifier(account);
    if (id) {
        // Unlinked before the engine is asked, so even when the engine refuses, the next
        // registerAccount creates a fresh engine account.
        m_storage.unlink(account);
        status = m_engine->deregisterAccount(*id, force);
        if (!status.isSuccess())
            HV_LOG_WARN(status.what());
    } else {
        HV_LOG_INFO("An attempt to deregister unregistered account");
    }
    return status;
}

Status AccountManager::enableRtcpXr(const Account& account, unsigned int interval)
{
    HV_TRACE_ENTRY(&account);
    const boost::optional<int> id = m_storage.identifier(account);
    if (!id)
        return Status(Status::Code::AccountNotFound);
    return m_engine->enableRtcpXr(*id, account.options(), interval);
}

Status AccountManager::disableRtcpXr(const Account& account)
{
    HV_TRACE_ENTRY(&account);
    const boost::optional<int> id = m_storage.identifier(account);
    if (!id)
        return Status(Status::Code::AccountNotFound);
    return m_engine->disableRtcpXr(*id);
}

Result<boost::shared_ptr<Call>> AccountManager::dial(const Account& account, const Options::Callee& callee)
{
    HV_TRACE_ENTRY(&account, callee);
    const boost::optional<int> id = m_storage.identifier(account);
    if (!id)
        return Result<boost::shared_ptr<Call>>(Status(Status::Code::AccountNotFound));
    return m_call_manager->dial(*id, callee);
}

void AccountManager::checkAccounts()
{
    HV_TRACE_ENTRY();
    // Each stored account checks its own heartbeat; one whose client went quiet deregisters itself
    // with force.
    m_storage.elements([](const boost::shared_ptr<Account>& account) {
        account->checkHeartbeat();
        return false;
    });
}

void AccountManager::onIncomingCall(const int& accountId, const boost::shared_ptr<Call>& call)
{
    HV_TRACE_ENTRY(accountId, call);
    if (Account* const account = m_storage.find(accountId))
        account->onIncomingCall(call);
}

void AccountManager::onRegistrationSuccess(const int& accountId, const std::string& registrarAddress)
{
    HV_TRACE_ENTRY(accountId, registrarAddress);
    if (Account* const account = m_storage.find(accountId))
        account->onRegistrationSuccess(registrarAddress);
}

void AccountManager::onRegistrationFailure(const int& accountId, const Status& error)
{
    HV_TRACE_ENTRY(accountId, error);
    Account* const account = m_storage.find(accountId);
    if (!account)
        return;
    account->onRegistrationFailure(error);
    // Not forced. The unlink inside means a later registerAccount creates the engine account
    // again.
    deregisterAccount(*account, false);
}

} // namespace HV
