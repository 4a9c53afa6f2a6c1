#pragma once

#include "HVBaseAPI.h"
#include "HVCallOptions.h"
#include "HVEntityAPI.h"
#include "HVStatus.h"
#include "HVVariant.h"

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <string>

namespace HV {

class CallManager;

// One SIP call, incoming or placed. The client's commands are checked against
// the state and go to the engine through the call manager; the engine's
// reports move the state. Each change fires "stateChanged" on the call's
// client-visible object once a client has it. Main event loop only.
class Call : public EntityBase<Call> {
public:
    enum State { Calling = 0, Ringing = 1, Accepting = 2, Accepted = 3, Finished = 4, Missed = 5, Failed = 6 };

    // The client-visible object "call-<n>": its properties and methods are the
    // call's members, run on the main event loop while the caller waits;
    // defaults once the call has gone.
    class API : public EntityAPI<Call> {
    public:
        explicit API(const boost::shared_ptr<Call>& call);

        std::string apiType() const override;
        void registerMethods();
    };

    // Ringing when incoming, calling when outgoing; no event.
    Call(const Options::Call& options, boost::shared_ptr<CallManager> manager);
    virtual ~Call();

    std::string caller() const;
    std::string callee() const;
    // "incoming", "outcoming" or "unknown".
    std::string direction() const;
    // "calling", "ringing", ... or "unknown".
    std::string state() const;
    boost::optional<VariantMap> error() const;
    unsigned int duration() const;
    // Not finished, missed or failed.
    bool isActive() const;
    const std::string& registrarAddress() const;
    const std::string& context() const;

    // An incoming call's caller hears it ring (180); a failure is logged
    // (the call may have ended meanwhile).
    void ring();
    // While calling, ringing or accepting; the state moves on the engine's
    // report. A refusal fails the call.
    bool reject(unsigned int reason);
    bool decline();           // 603
    bool forbid();            // 403
    bool tryAnotherAccount(); // 499
    // While ringing: accepting, then the engine's answer.
    bool accept();
    // While accepted; the state moves on the engine's report.
    bool hangup();
    // While accepted; a refusal is kept in error() and fails nothing.
    bool sendDtmf(const std::string& digits);

    // Engine reports, through the call manager.
    void onRinging();
    void onAccepted();
    void onDeclined();
    void onFinished();
    void onCalleeNotFound();

    void setState(State newState);
    // Fails the call unless status is a success.
    bool checkResult(const Status& status);
    void setContext(const std::string& contextId);

private:
    Options::Call m_options;
    State m_state;
    Status m_last_result;
    std::string m_context;
    boost::shared_ptr<CallManager> m_manager;
    // The client or the account's policy rejected the call: its end is not a
    // missed call.
    bool m_rejected = false;
};

// The texts of a state and a direction; "unknown" outside the tables.
const std::string& callStateText(int state);
const std::string& callDirectionText(int direction);

boost::shared_ptr<BaseAPI> createCallApi(boost::shared_ptr<Call> call);
boost::shared_ptr<BaseAPI> createApi(const boost::shared_ptr<Call>& call);

} // namespace HV
