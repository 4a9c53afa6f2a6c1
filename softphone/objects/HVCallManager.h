#pragma once

#include "HVCallOptions.h"
#include "HVCalleeOptions.h"
#include "HVEngine.h"
#include "HVEnvironmentManager.h"
#include "HVResult.h"
#include "HVStatus.h"
#include "HVStorage.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <string>

namespace HV {

class AccountManager;
class Call;

// The calls of one engine environment, linked to the engine's call ids: the
// engine's reports reach the call of an id, a call's commands reach the
// engine with its id. Main event loop only.
class CallManager : public boost::enable_shared_from_this<CallManager> {
public:
    struct Traits {
        using Entity = Call;
        using Key = const Call*;
        using Identifier = int;
    };

    CallManager();
    virtual ~CallManager();

    // Keeps the environment's engine and account manager.
    void init(EnvironmentManager::Environment env);
    // At shut-down, after the engine's destroy: drops every call and lets go
    // of the engine and the account manager.
    void destroy();

    // Makes, stores and links a call. An earlier call still linked to the id
    // has been given up by the engine: it ends and makes way.
    boost::shared_ptr<Call> createCall(Options::Call::Direction direction, const Engine::CallInfo& info);

    // Engine reports, by engine call id; an unknown id is ignored. A new
    // incoming call is offered to the account of info.accountId.
    virtual void onIncomingCall(const Engine::CallInfo& info);
    virtual void onAcceptedCall(const int& callId);
    virtual void onDeclinedCall(const int& callId);
    virtual void onFinishedCall(const int& callId);
    virtual void onRingingCall(const int& callId);
    virtual void onCalleeNotFound(const int& callId);

    // Commands of a call; status 15 for a call without engine id.
    Status ring(const Call& call);
    Status reject(const Call& call, unsigned int reason);
    Status accept(const Call& call);
    Status hangup(const Call& call);
    // Status 34 for digits other than 0-9, * and #, without asking the engine.
    Status sendDtmf(const Call& call, const std::string& digits);

    // Places a call from the account of this engine id.
    Result<boost::shared_ptr<Call>> dial(const int& accountId, const Options::Callee& callee);

private:
    // The call linked to callId, owned; empty when none.
    boost::shared_ptr<Call> linkedCall(const int& callId) const;
    // Hands an engine report to the call of callId; a report that ends the
    // call also drops it.
    void applyReport(const int& callId, void (Call::*report)(), bool ends);
    // Unlinks and forgets the call.
    void drop(const boost::shared_ptr<Call>& call);

    Storage<Traits> m_storage;
    boost::shared_ptr<AccountManager> m_accountManager;
    boost::shared_ptr<Engine> m_engine;
};

// Only 0-9, * and # (the empty text included).
bool isValidDtmf(const std::string& digits);

} // namespace HV
