/*
 * Keeps the calls of one environment in a storage keyed by each Call's address and linked to the
 * engine's integer call id. Engine reports arrive by id and reach the linked Call. A Call's
 * commands look up its id and go to the engine. Calls enter through createCall, which runs from
 * dial for outgoing calls and from onIncomingCall for incoming ones. Calls leave through drop,
 * which applyReport runs after a report that ends a call, and which createCall runs when the
 * engine reuses an id. The command methods use m_engine directly, so init precedes them.
 */
#include "HVCallManager.h"

#include "HVAccountManager.h"
#include "HVCallAPI.h"
#include "HVSimpleLogger.h"

#include <boost/make_shared.hpp>

namespace HV {

bool isValidDtmf(const std::string& digits)
{
    // find_first_not_of returns npos when every character is in the set, so "12#" passes, "12A"
    // fails at index 2, and the empty text passes because it has no character to reject.
    return digits.find_first_not_of("0123456789*#") == std::string::npos;
}

CallManager::CallManager() = default;

CallManager::~CallManager() = default;

void CallManager::init(EnvironmentManager::Environment env)
{
    HV_TRACE_ENTRY();
    m_engine = env.m_engine;
    m_accountManager = env.m_accountManager;
}

void CallManager::destroy()
{
    HV_TRACE_ENTRY();
    m_storage.clear();
    m_accountManager.reset();
    m_engine.reset();
}

boost::shared_ptr<Call> CallManager::createCall(Options::Call::Direction direction, const Engine::CallInfo& info)
{
    HV_TRACE_ENTRY(direction, info);
    Options::Call options(direction);
    options.m_caller = info.from;
    options.m_callee = info.to;
    options.m_registrar_address = info.registrarAddress;
    options.m_duration = info.duration;
    // shared_from_this needs this manager to be owned by a boost::shared_ptr already, so a manager
    // made on the stack or with a plain new cannot create calls.
    const boost::shared_ptr<Call> call = boost::make_shared<Call>(options, shared_from_this());

    // The engine gives an id to one live call at a time: an earlier call that
    // still holds it ended without a report (or with callee not found).
    if (const boost::shared_ptr<Call> earlier = linkedCall(info.callId)) {
        // The earlier call is told it finished before it goes, so it still sees an end that the
        // engine never reported; it is dropped before the new call is linked, so the id is free
        // for the new link.
        earlier->onFinished();
        drop(earlier);
    }
    // The raw address is the storage key, while the shared pointer stored with it is what keeps
    // the call alive.
    m_storage.store(call.get(), call);
    m_storage.link(*call, info.callId);
    return call;
}

void CallManager::onIncomingCall(const Engine::CallInfo& info)
{
    HV_TRACE_ENTRY(info);
    const boost::shared_ptr<Call> known = linkedCall(info.callId);
    // A known call that is no longer active does not stop the report: createCall ends it and
    // replaces it.
    if (known && known->isActive())
        return; // the same call reported twice
    const boost::shared_ptr<Call> call = createCall(Options::Call::Incoming, info);
    // Before init or after destroy there is no account manager; the call is then stored and linked
    // but offered to no account.
    if (m_accountManager)
        m_accountManager->onIncomingCall(info.accountId, call);
}

void CallManager::onAcceptedCall(const int& callId)
{
    HV_TRACE_ENTRY(callId);
    applyReport(callId, &Call::onAccepted, false);
}

void CallManager::onDeclinedCall(const int& callId)
{
    HV_TRACE_ENTRY(callId);
    applyReport(callId, &Call::onDeclined, true);
}

void CallManager::onFinishedCall(const int& callId)
{
    HV_TRACE_ENTRY(callId);
    applyReport(callId, &Call::onFinished, true);
}

void CallManager::onRingingCall(const int& callId)
{
    HV_TRACE_ENTRY(callId);
    applyReport(callId, &Call::onRinging, false);
}

// The call stays stored and linked: its id is given up when the engine
// hands it to a new call.
void CallManager::onCalleeNotFound(const int& callId)
{
    HV_TRACE_ENTRY(callId);
    applyReport(callId, &Call::onCalleeNotFound, false);
}

Status CallManager::ring(const Call& call)
{
    HV_TRACE_ENTRY(&call);
    // Empty once the call has been dropped (finished, declined or replaced) or was never linked,
    // so each command answers CallNotFound and the engine is not asked.
    const boost::optional<int> id = m_storage.identifier(call);
    if (!id)
        return Status(Status::Code::CallNotFound);
    return m_engine->ringCall(*id);
}

Status CallManager::reject(const Call& call, unsigned int reason)
{
    HV_TRACE_ENTRY(&call, reason);
    const boost::optional<int> id = m_storage.identifier(call);
    if (!id)
        return Status(Status::Code::CallNotFound);
    return m_engine->rejectCall(*id, reason);
}

Status CallManager::accept(const Call& call)
{
    HV_TRACE_ENTRY(&call);
    const boost::optional<int> id = m_storage.identifier(call);
    if (!id)
        return Status(Status::Code::CallNotFound);
    return m_engine->acceptCall(*id);
}

Status CallManager::hangup(const Call& call)
{
    HV_TRACE_ENTRY(&call);
    const boost::optional<int> id = m_storage.identifier(call);
    if (!id)
        return Status(Status::Code::CallNotFound);
    return m_engine->hangupCall(*id);
}

Status CallManager::sendDtmf(const Call& call, const std::string& digits)
{
    HV_TRACE_ENTRY(&call, digits);
    const boost::optional<int> id = m_storage.identifier(call);
    if (!id)
        return Status(Status::Code::CallNotFound);
    // The id check comes first, so an unknown call with bad digits reports CallNotFound, not
    // UnsupportedDtmfFormat.
    if (!isValidDtmf(digits))
        return Status(Status::Code::UnsupportedDtmfFormat);
    return m_engine->sendDtmf(*id, digits);
}

Result<boost::shared_ptr<Call>> CallManager::dial(const int& accountId, const Options::Callee& callee)
{
    HV_TRACE_ENTRY(accountId, callee);
    Result<boost::shared_ptr<Call>> result;
    // Unlike the commands, dial checks the engine, so before init or after destroy it returns
    // EngineNotInitialized without calling makeCall.
    if (!m_engine) {
        result = Status(Status::Code::EngineNotInitialized);
        return result;
    }
    const Result<Engine::CallInfo> placed = m_engine->makeCall(accountId, callee);
    // A failed makeCall status is passed on unchanged and no call is created or stored.
    if (!placed.status().isSuccess()) {
        result = placed.status();
        return result;
    }
    // The engine's CallInfo supplies the id to link, and createCall also ends any earlier call
    // still holding it.
    result = createCall(Options::Call::Outgoing, placed.get());
    return result;
}

boost::shared_ptr<Call> CallManager::linkedCall(const int& callId) const
{
    const Call* const call = m_storage.find(callId);
    // Two lookups: the id gives the raw key, and the key gives the owning pointer. Returning a
    // shared pointer keeps the call alive for the caller even if it is dropped meanwhile.
    return call ? m_storage.find(call) : boost::shared_ptr<Call>();
}

void CallManager::applyReport(const int& callId, void (Call::*report)(), bool ends)
{
    const boost::shared_ptr<Call> call = linkedCall(callId);
    if (!call)
        return;
    ((*call).*report)();
    if (ends)
        drop(call);
}

void CallManager::drop(const boost::shared_ptr<Call>& call)
{
    // Unlinking frees the id, and removing ends the storage's ownership; the caller's shared
    // pointer keeps the call alive until the caller returns.
    m_storage.unlink(*call);
    m_storage.remove(call.get());
}

} // namespace HV
