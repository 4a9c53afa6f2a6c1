#pragma once

#include "HVAccountOptions.h"
#include "HVBaseEventLoop.h"
#include "HVCalleeOptions.h"
#include "HVEnvironmentManager.h"
#include "HVResult.h"
#include "HVStatus.h"
#include "HVStorage.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <string>

namespace HV {

class Account;
class Call;
class CallManager;
class Engine;

// The accounts of one engine environment, keyed by their options and linked
// to the engine's account ids. Main event loop only.
class AccountManager : public boost::enable_shared_from_this<AccountManager> {
public:
    struct Traits {
        using Entity = Account;
        using Key = Options::Account;
        using Identifier = int;
    };

    // How often the accounts' heartbeats are checked; the environment
    // variable HV_SOFTPHONE_ACCOUNT_CHECK_INTERVAL (milliseconds) overrides it.
    static constexpr std::chrono::milliseconds kCheckInterval{120000};

    AccountManager();
    virtual ~AccountManager();

    // The interval of the periodic check that init starts; before init.
    void setCheckInterval(std::chrono::milliseconds interval);

    // Keeps the environment's engine and call manager and starts the periodic
    // check.
    void init(EnvironmentManager::Environment env);
    // Stops the periodic check and drops every account (each deregisters
    // itself with force); then lets go of the engine and the call manager.
    void destroy();

    // The account of these options, made on first use; status 14 when the
    // options select an account of another context. For the owning context
    // the options replace the account's while it is unregistered.
    Result<boost::shared_ptr<Account>> account(const std::string& contextId, const Options::Account& options);

    // Creates the account in the engine on first use, then starts its
    // registration.
    Status registerAccount(const Account& account);
    // Unlinks the account's engine id, then removes it from the engine.
    Status deregisterAccount(const Account& account, bool force);
    // Status 16 for an account without engine id.
    Status enableRtcpXr(const Account& account, unsigned int interval);
    Status disableRtcpXr(const Account& account);
    Result<boost::shared_ptr<Call>> dial(const Account& account, const Options::Callee& callee);

    // Runs every account's heartbeat check.
    void checkAccounts();

    // Reports by engine account id; an id without an account is ignored.
    void onIncomingCall(const int& accountId, const boost::shared_ptr<Call>& call);
    virtual void onRegistrationSuccess(const int& accountId, const std::string& registrarAddress);
    // The account records the error; then it is deregistered from the engine.
    virtual void onRegistrationFailure(const int& accountId, const Status& error);

private:
    Storage<Traits> m_storage;
    boost::shared_ptr<CallManager> m_call_manager;
    boost::shared_ptr<Engine> m_engine;
    EventLoop::TaskHandle m_check_task;
    std::chrono::milliseconds m_check_interval = kCheckInterval;
};

} // namespace HV
