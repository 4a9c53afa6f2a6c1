#pragma once

#include "HVAccountOptions.h"
#include "HVBaseAPI.h"
#include "HVCalleeOptions.h"
#include "HVEntityAPI.h"
#include "HVResult.h"
#include "HVStatus.h"
#include "HVVariant.h"

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <string>

namespace HV {

class AccountManager;
class Call;

// One SIP account: its options, registration state, last result, registrar,
// last call and the client's keep-alive. It fires "stateChanged",
// "incomingCall" and "heartbeat" on its client-visible object once a client
// has it. Main event loop only.
class Account : public EntityBase<Account> {
public:
    enum State { Unregistered = 0, Registering = 1, Registered = 2 };

    // The client-visible object "account-<n>": its properties and methods are the
    // account's members, run on the main event loop while the caller waits;
    // defaults once the account has gone.
    class API : public EntityAPI<Account> {
    public:
        explicit API(const boost::shared_ptr<Account>& account);

        std::string apiType() const override;
        void registerMethods();
    };

    Account(const std::string& contextId, const Options::Account& options, boost::shared_ptr<AccountManager> manager);
    // Deregisters with force: an account the engine still knows leaves it.
    virtual ~Account();

    std::string username() const;
    std::string domain() const;
    std::string proxy() const;
    // "unregistered", "registering", "registered" or "unknown".
    std::string state() const;
    boost::optional<VariantMap> error() const;
    // The object of the last call offered or placed; empty when none.
    boost::shared_ptr<BaseAPI> lastCall();
    const Options::Account& options() const;
    const std::string& contextId() const;
    bool hasActiveCall() const;

    // true at once unless unregistered; false when the engine refuses.
    bool registerAccount();
    bool deregisterAccount();
    // false when the engine refused; the account is unregistered locally in
    // any case.
    bool deregisterAccount(bool force);
    void setState(State newState);
    // Taken only while unregistered.
    void setOptions(const Options::Account& options);
    bool enableRtcpXr(unsigned int interval);
    bool disableRtcpXr();
    Status stopRtcpXr();

    // The incoming-call policy: 499 unless registered, 603 while a call is
    // active, 403 for another registrar (or one whose address is not known)
    // or another station (a callee whose user is not the account's, read
    // through its escapes, whatever its host: Sip::isAddressOf); else the
    // call is offered with "incomingCall".
    void onIncomingCall(const boost::shared_ptr<Call>& call);
    void onRegistrationSuccess(const std::string& registrarAddress);
    void onRegistrationFailure(const Status& error);

    bool heartbeat();
    // Called by the periodic check: fires "heartbeat" when the client's
    // heartbeat came since the previous check, else deregisters with force.
    void checkHeartbeat();

    // The new call's object, or empty with the reason in error().
    boost::shared_ptr<BaseAPI> dial(const Result<Options::Callee>& callee);

private:
    Options::Account m_options;
    State m_state = Unregistered;
    Status m_last_result;
    std::string m_context_id;
    boost::shared_ptr<Call> m_last_call;
    std::string m_registrar_address;
    bool m_is_alive = false;
    // The password names the account: said once, at a registration.
    bool m_told_password_shown = false;
    boost::shared_ptr<AccountManager> m_manager;
};

// The text of a state; "unknown" outside the table.
const std::string& accountStateText(int state);

boost::shared_ptr<BaseAPI> createAccountApi(boost::shared_ptr<Account> account);
boost::shared_ptr<BaseAPI> createApi(const boost::shared_ptr<Account>& account);

} // namespace HV
