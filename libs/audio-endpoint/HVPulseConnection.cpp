/*
 * Opens and closes one libpulse context on its own threaded main loop, and lets callers block on
 * the server while holding that loop's lock. open loads the library, creates the loop and the
 * context, and starts the loop thread. It then connects under Lock and calls waitFor until the
 * context is ready, has failed or the time is up. waitFor arms a timer on the loop whose callback
 * calls signal, as the state and success callbacks also do, so that threaded_mainloop_wait wakes
 * and the conditions are checked again. complete and completeRequest build on waitFor for single
 * operations.
 */
#include "HVPulseConnection.h"

#include "HVSimpleLogger.h"

#include <pulse/timeval.h>

namespace HV {
namespace AudioEndpoint {
namespace Detail {

namespace {

// Lives on waitFor's stack; the timer that points at it is freed before waitFor returns.
struct Deadline {
    PulseConnection* connection;
    bool expired = false;
};

// Runs on the event thread; it sets the flag before signalling so that the woken waiter sees
// expired on its next check.
void onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata)
{
    auto* deadline = static_cast<Deadline*>(userdata);
    deadline->expired = true;
    deadline->connection->signal();
}

void logConnectFailure(bool quiet, const char* reason)
{
    if (quiet)
        HV_LOG_DEBUG("Unable to connect to the sound server: " << reason);
    else
        HV_LOG_WARN("Unable to connect to the sound server: " << reason);
}

} // namespace

Result<std::unique_ptr<PulseConnection>> PulseConnection::open(const std::string& clientName, Milliseconds timeout,
                                                               bool quiet)
{
    std::string loadError;
    // The load happens once per process, so a failure and its reason are the same on every later
    // call.
    const PulseLibrary* const library = PulseLibrary::load(loadError);
    if (!library) {
        logConnectFailure(quiet, loadError.c_str());
        return Error::NotConnected;
    }
    const PulseLibrary& pa = *library;
    // Held in a unique_ptr so that each early return runs the destructor, which checks for a null
    // loop and a null context before releasing them.
    std::unique_ptr<PulseConnection> connection(new PulseConnection(pa));
    connection->m_mainloop = pa.threaded_mainloop_new();
    if (!connection->m_mainloop)
        return Error::ServerFailure;
    connection->m_context = pa.context_new(pa.threaded_mainloop_get_api(connection->m_mainloop), clientName.c_str());
    if (!connection->m_context)
        return Error::ServerFailure;
    // Registered before the loop thread starts so that no state change is missed; the raw pointer
    // stays valid because the destructor clears this callback first.
    pa.context_set_state_callback(connection->m_context, &PulseConnection::onStateChanged, connection.get());

    if (pa.threaded_mainloop_start(connection->m_mainloop) < 0)
        return Error::ServerFailure;

    // The lock stays held through the connect and the wait; waitFor gives it up only inside
    // threaded_mainloop_wait.
    Lock lock(*connection);
    // NOAUTOSPAWN: if no server is running, the attempt fails rather than starting one.
    if (pa.context_connect(connection->m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        logConnectFailure(quiet, pa.strerror(pa.context_errno(connection->m_context)));
        return Error::NotConnected;
    }
    // Stops on READY or on any failed or terminated state, so a refused connection ends the wait
    // at once instead of running until the timeout.
    const Error error = connection->waitFor(
        [&] {
            const pa_context_state_t state = pa.context_get_state(connection->m_context);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        timeout);
    // A refused connection ends the wait with Error::None because the predicate matched a failed
    // state; isReady then sends it here, logged with the context's own error text.
    if (error != Error::None || !connection->isReady()) {
        logConnectFailure(quiet, error == Error::TimedOut ? errorText(error)
                                                          : pa.strerror(pa.context_errno(connection->m_context)));
        return error == Error::TimedOut ? Error::TimedOut : Error::NotConnected;
    }
    // Set only after a successful open, so onStateChanged reports a loss only for a connection
    // that was once ready and stays quiet about failures during open.
    connection->m_wasReady = true;
    return connection;
}

PulseConnection::~PulseConnection()
{
    if (m_context) {
        {
            // Callbacks are cleared under the lock before disconnecting, so none reaches this
            // object while it is being destroyed; the inner block releases the lock before the
            // loop is stopped.
            Lock lock(*this);
            m_pa->context_set_state_callback(m_context, nullptr, nullptr);
            m_pa->context_set_subscribe_callback(m_context, nullptr, nullptr);
            m_pa->context_disconnect(m_context);
        }
    }
    if (m_mainloop)
        m_pa->threaded_mainloop_stop(m_mainloop);
    if (m_context)
        m_pa->context_unref(m_context);
    if (m_mainloop)
        m_pa->threaded_mainloop_free(m_mainloop);
}

PulseConnection::Lock::Lock(const PulseConnection& connection) : m_connection(connection)
{
    m_connection.m_pa->threaded_mainloop_lock(m_connection.m_mainloop);
}

PulseConnection::Lock::~Lock()
{
    m_connection.m_pa->threaded_mainloop_unlock(m_connection.m_mainloop);
}

// The caller holds the lock. On the event thread, a wait could never be woken by that same thread,
// so it is refused.
Error PulseConnection::waitFor(const std::function<bool()>& done, Milliseconds timeout)
{
    if (inEventThread())
        return Error::WrongThread;
    Deadline deadline{this};
    // A negative timeout becomes zero, so the timer fires at once; 3000 ms gives a deadline
    // 3,000,000 µs after now.
    const auto micros = static_cast<pa_usec_t>(timeout.count() > 0 ? timeout.count() : 0) * PA_USEC_PER_MSEC;
    pa_time_event* timer = m_pa->context_rttime_new(m_context, m_pa->rtclock_now() + micros, &onDeadline, &deadline);
    if (!timer)
        return Error::ServerFailure;
    Error result = Error::None;
    // done() is checked first, so a finished wait counts as success even if the context has also
    // failed or the deadline has also passed.
    for (;;) {
        if (done())
            break;
        if (!PA_CONTEXT_IS_GOOD(m_pa->context_get_state(m_context))) {
            result = Error::NotConnected;
            break;
        }
        if (deadline.expired) {
            result = Error::TimedOut;
            break;
        }
        // Releases the lock while asleep; any signal wakes it, and a wake with nothing changed
        // simply runs the checks again.
        m_pa->threaded_mainloop_wait(m_mainloop);
    }
    // Freed with the lock still held, so onDeadline cannot run after deadline goes out of scope.
    api()->time_free(timer);
    return result;
}

Error PulseConnection::complete(pa_operation* operation, Milliseconds timeout)
{
    // A null operation means the request was never sent; whether the context is still ready
    // decides which error is returned.
    if (!operation)
        return isReady() ? Error::ServerFailure : Error::NotConnected;
    const PulseLibrary& pa = *m_pa;
    Error error = waitFor([&] { return pa.operation_get_state(operation) != PA_OPERATION_RUNNING; }, timeout);
    // A cancelled operation means the context went away while the caller waited.
    if (error == Error::None && pa.operation_get_state(operation) == PA_OPERATION_CANCELLED)
        error = Error::NotConnected;
    // After a timeout or a lost connection, the operation may still be running; cancelling it
    // keeps its callback from writing into caller state that no longer exists.
    if (pa.operation_get_state(operation) == PA_OPERATION_RUNNING)
        pa.operation_cancel(operation);
    pa.operation_unref(operation);
    return error;
}

void PulseConnection::signal()
{
    // Passing 0 means the event thread does not wait for the waiter to accept the signal.
    m_pa->threaded_mainloop_signal(m_mainloop, 0);
}

bool PulseConnection::isReady() const
{
    return m_pa->context_get_state(m_context) == PA_CONTEXT_READY;
}

bool PulseConnection::inEventThread() const
{
    return m_pa->threaded_mainloop_in_thread(m_mainloop) != 0;
}

void PulseConnection::setLostHandler(std::function<void()> handler)
{
    // Taken under the lock so the handler is not replaced while onStateChanged runs on the event
    // thread.
    Lock lock(*this);
    m_lostHandler = std::move(handler);
}

void PulseConnection::onStateChanged(pa_context* context, void* self)
{
    auto* connection = static_cast<PulseConnection*>(self);
    const PulseLibrary& pa = *connection->m_pa;
    const pa_context_state_t state = pa.context_get_state(context);
    // m_wasReady is cleared before the handler is called, so a second failing state change cannot
    // report the same loss again.
    if (!PA_CONTEXT_IS_GOOD(state) && connection->m_wasReady) {
        connection->m_wasReady = false;
        HV_LOG_WARN("Connection to the sound server lost: " << pa.strerror(pa.context_errno(context)));
        if (connection->m_lostHandler)
            connection->m_lostHandler();
    }
    // Signals on every state change so that waitFor checks the context's state again.
    connection->signal();
}

void onContextSuccess(pa_context*, int success, void* request)
{
    auto* waiting = static_cast<SuccessRequest*>(request);
    // The request must outlive the operation; complete cancels a late one, which ensures that.
    waiting->success = success != 0;
    waiting->connection->signal();
}

void onStreamSuccess(pa_stream*, int success, void* request)
{
    // Stream and context success callbacks differ only in their first argument, so one body serves
    // both.
    onContextSuccess(nullptr, success, request);
}

Error completeRequest(pa_operation* operation, SuccessRequest& request, std::chrono::milliseconds timeout)
{
    const Error error = request.connection->complete(operation, timeout);
    // Errors from the wait come first; only a finished operation has a meaningful verdict, and a
    // verdict of 0 becomes ServerFailure.
    if (error != Error::None)
        return error;
    return request.success ? Error::None : Error::ServerFailure;
}

} // namespace Detail
} // namespace AudioEndpoint
} // namespace HV
