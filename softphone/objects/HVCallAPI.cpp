/*
 * Holds one call's state machine and its client-visible object. Client commands (accept, the three
 * reject codes, hangup, DTMF) are checked against the state and passed to the engine through the
 * call manager. A refusal fails the call through checkResult, except for DTMF. The engine's
 * reports then move the state through the on-methods. Every move goes through setState, which
 * never leaves finished, missed or failed and fires "stateChanged" only on a real change.
 */
#include "HVCallAPI.h"

#include "HVCallManager.h"
#include "HVPlatform.h"
#include "HVSimpleLogger.h"

#include <map>

namespace HV {

namespace {

// Returns a reference into a static map or to the static "unknown", so the result stays valid for
// the whole program.
const std::string& textOf(const std::map<int, std::string>& texts, int value)
{
    static const std::string unknown = "unknown";
    const auto found = texts.find(value);
    return found == texts.end() ? unknown : found->second;
}

} // namespace

const std::string& callStateText(int state)
{
    static const std::map<int, std::string> texts{
        {Call::Calling, "calling"},   {Call::Ringing, "ringing"}, {Call::Accepting, "accepting"},
        {Call::Accepted, "accepted"}, {Call::Finished, "finished"}, {Call::Missed, "missed"},
        {Call::Failed, "failed"}};
    return textOf(texts, state);
}

const std::string& callDirectionText(int direction)
{
    static const std::map<int, std::string> texts{{Options::Call::Incoming, "incoming"},
                                                  {Options::Call::Outgoing, "outcoming"}};
    return textOf(texts, direction);
}

Call::Call(const Options::Call& options, boost::shared_ptr<CallManager> manager)
    : m_options(options),
      m_state(options.m_direction == Options::Call::Incoming ? Ringing : Calling),
      m_manager(std::move(manager))
{
    HV_TRACE_ENTRY(options, m_manager);
}

Call::~Call()
{
    HV_TRACE_ENTRY();
}

std::string Call::caller() const
{
    HV_TRACE_ENTRY(hideValueUserInfo(m_options.m_caller));
    return m_options.m_caller;
}

std::string Call::callee() const
{
    HV_TRACE_ENTRY(hideValueUserInfo(m_options.m_callee));
    return m_options.m_callee;
}

std::string Call::direction() const
{
    HV_TRACE_ENTRY(m_options.m_direction);
    return callDirectionText(m_options.m_direction);
}

std::string Call::state() const
{
    HV_TRACE_ENTRY(m_state);
    return callStateText(m_state);
}

boost::optional<VariantMap> Call::error() const
{
    HV_TRACE_ENTRY(m_last_result);
    return m_last_result.error();
}

unsigned int Call::duration() const
{
    HV_TRACE_ENTRY();
    return m_options.duration();
}

bool Call::isActive() const
{
    HV_TRACE_ENTRY(m_state);
    return m_state != Finished && m_state != Missed && m_state != Failed;
}

const std::string& Call::registrarAddress() const
{
    HV_TRACE_ENTRY(hideValueUserInfo(m_options.m_registrar_address));
    return m_options.m_registrar_address;
}

const std::string& Call::context() const
{
    return m_context;
}

void Call::ring()
{
    HV_TRACE_ENTRY(m_state);
    const Status status = m_manager->ring(*this);
    if (!status.isSuccess())
        HV_LOG_WARN("The caller does not hear the call ring: " << status.what());
}

bool Call::reject(unsigned int reason)
{
    HV_TRACE_ENTRY(reason, m_state);
    // A call already accepted or ended cannot be rejected: false is returned and the engine is not
    // asked.
    if (m_state != Calling && m_state != Ringing && m_state != Accepting)
        return false;
    // Recorded before the engine is asked: it may report the call's end from
    // inside reject, and a rejected call never ends as missed.
    m_rejected = true;
    m_last_result = m_manager->reject(*this, reason);
    return checkResult(m_last_result);
}

bool Call::decline()
{
    HV_TRACE_ENTRY(m_state);
    return reject(603);
}

bool Call::forbid()
{
    HV_TRACE_ENTRY(m_state);
    return reject(403);
}

bool Call::tryAnotherAccount()
{
    HV_TRACE_ENTRY(m_state);
    return reject(499);
}

bool Call::accept()
{
    HV_TRACE_ENTRY(m_state);
    if (m_state != Ringing)
        return false;
    // Accepting is set first, so an engine refusal moves Accepting to Failed and the client sees
    // two state events. onAccepted takes an incoming call to Accepted only from Accepting.
    setState(Accepting);
    m_last_result = m_manager->accept(*this);
    return checkResult(m_last_result);
}

bool Call::hangup()
{
    HV_TRACE_ENTRY(m_state);
    if (m_state != Accepted)
        return false;
    // The state stays Accepted here; onDeclined or onFinished ends it.
    m_last_result = m_manager->hangup(*this);
    return checkResult(m_last_result);
}

bool Call::sendDtmf(const std::string& digits)
{
    HV_TRACE_ENTRY(digits, m_state);
    if (m_state != Accepted)
        return false;
    m_last_result = m_manager->sendDtmf(*this, digits);
    return m_last_result.isSuccess();
}

void Call::onRinging()
{
    HV_TRACE_ENTRY(m_state);
    // Only a call still Calling moves, and only outgoing calls start there. A repeated provisional
    // report changes nothing.
    if (m_state == Calling)
        setState(Ringing);
}

void Call::onAccepted()
{
    HV_TRACE_ENTRY(m_options.m_direction, m_state);
    const bool incoming = m_options.m_direction == Options::Call::Incoming;
    // An outgoing call may be answered without a provisional response.
    if ((incoming && m_state == Accepting) || (!incoming && (m_state == Ringing || m_state == Calling)))
        setState(Accepted);
}

void Call::onDeclined()
{
    HV_TRACE_ENTRY(m_state);
    if (m_state == Ringing || m_state == Accepting || m_state == Accepted)
        setState(Finished);
}

void Call::onFinished()
{
    HV_TRACE_ENTRY(m_state, m_rejected);
    // Ringing without a rejection gives Missed, whatever the direction; every other state gives
    // Finished. setState keeps a state that has already ended.
    setState(m_state == Ringing && !m_rejected ? Missed : Finished);
}

void Call::onCalleeNotFound()
{
    HV_TRACE_ENTRY(m_state);
    if (m_state != Calling)
        return;
    setState(Failed);
    m_last_result = Status(Status::Code::AccountNotFound, m_options.m_callee + " contact is not found on the server");
}

void Call::setState(State newState)
{
    HV_TRACE_ENTRY(m_state, newState);
    // Ended states are final and an unchanged state is ignored, so duplicate engine reports or a
    // second failure fire no extra event.
    if (!isActive() || newState == m_state)
        return;
    m_state = newState;
    fireEvent("stateChanged", VariantList{Variant(callStateText(m_state))});
}

bool Call::checkResult(const Status& status)
{
    HV_TRACE_ENTRY(status);
    // A failure on a call that has already ended changes nothing, since setState ignores ended
    // states.
    if (!status.isSuccess())
        setState(Failed);
    return status.isSuccess();
}

void Call::setContext(const std::string& contextId)
{
    HV_TRACE_ENTRY(contextId);
    m_context = contextId;
}

// The client-visible object.

Call::API::API(const boost::shared_ptr<Call>& call) : EntityAPI<Call>(call) {}

std::string Call::API::apiType() const
{
    return "call";
}

void Call::API::registerMethods()
{
    addEntityProperty("caller", &Call::caller);
    addEntityProperty("callee", &Call::callee);
    addEntityProperty("direction", &Call::direction);
    addEntityProperty("error", &Call::error);
    addEntityProperty("state", &Call::state);
    addEntityProperty("duration", &Call::duration);
    addEntityMethod("accept", &Call::accept);
    addEntityMethod("decline", &Call::decline);
    addEntityMethod("forbid", &Call::forbid);
    addEntityMethod("tryAnotherAccount", &Call::tryAnotherAccount);
    addEntityMethod("hangup", &Call::hangup);
    // "dtmf" is the client's name for sendDtmf; every other entry uses its member's name.
    addEntityMethod("dtmf", &Call::sendDtmf);
}

boost::shared_ptr<BaseAPI> createCallApi(boost::shared_ptr<Call> call)
{
    return BaseAPI::create<Call::API>(call);
}

// The overload chosen for a Call pointer, next to the one for an Account.
boost::shared_ptr<BaseAPI> createApi(const boost::shared_ptr<Call>& call)
{
    return createCallApi(call);
}

} // namespace HV
