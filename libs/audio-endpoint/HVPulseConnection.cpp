#include "HVPulseConnection.h"

#include "HVSimpleLogger.h"

#include <pulse/error.h>
#include <pulse/rtclock.h>
#include <pulse/subscribe.h>
#include <pulse/timeval.h>

namespace HV {
namespace AudioEndpoint {
namespace Detail {

namespace {

struct Deadline {
    PulseConnection* connection;
    bool expired = false;
};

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
    std::unique_ptr<PulseConnection> connection(new PulseConnection());
    connection->m_mainloop = pa_threaded_mainloop_new();
    if (!connection->m_mainloop)
        return Error::ServerFailure;
    connection->m_context =
        pa_context_new(pa_threaded_mainloop_get_api(connection->m_mainloop), clientName.c_str());
    if (!connection->m_context)
        return Error::ServerFailure;
    pa_context_set_state_callback(connection->m_context, &PulseConnection::onStateChanged, connection.get());

    if (pa_threaded_mainloop_start(connection->m_mainloop) < 0)
        return Error::ServerFailure;

    Lock lock(*connection);
    if (pa_context_connect(connection->m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        logConnectFailure(quiet, pa_strerror(pa_context_errno(connection->m_context)));
        return Error::NotConnected;
    }
    const Error error = connection->waitFor(
        [&] {
            const pa_context_state_t state = pa_context_get_state(connection->m_context);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        timeout);
    if (error != Error::None || !connection->isReady()) {
        logConnectFailure(quiet, error == Error::TimedOut ? errorText(error)
                                                          : pa_strerror(pa_context_errno(connection->m_context)));
        return error == Error::TimedOut ? Error::TimedOut : Error::NotConnected;
    }
    connection->m_wasReady = true;
    return connection;
}

PulseConnection::~PulseConnection()
{
    if (m_context) {
        {
            Lock lock(*this);
            pa_context_set_state_callback(m_context, nullptr, nullptr);
            pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
            pa_context_disconnect(m_context);
        }
    }
    if (m_mainloop)
        pa_threaded_mainloop_stop(m_mainloop);
    if (m_context)
        pa_context_unref(m_context);
    if (m_mainloop)
        pa_threaded_mainloop_free(m_mainloop);
}

PulseConnection::Lock::Lock(const PulseConnection& connection) : m_mainloop(connection.m_mainloop)
{
    pa_threaded_mainloop_lock(m_mainloop);
}

PulseConnection::Lock::~Lock()
{
    pa_threaded_mainloop_unlock(m_mainloop);
}

Error PulseConnection::waitFor(const std::function<bool()>& done, Milliseconds timeout)
{
    if (inEventThread())
        return Error::WrongThread;
    Deadline deadline{this};
    const auto micros = static_cast<pa_usec_t>(timeout.count() > 0 ? timeout.count() : 0) * PA_USEC_PER_MSEC;
    pa_time_event* timer = pa_context_rttime_new(m_context, pa_rtclock_now() + micros, &onDeadline, &deadline);
    if (!timer)
        return Error::ServerFailure;
    Error result = Error::None;
    for (;;) {
        if (done())
            break;
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context))) {
            result = Error::NotConnected;
            break;
        }
        if (deadline.expired) {
            result = Error::TimedOut;
            break;
        }
        pa_threaded_mainloop_wait(m_mainloop);
    }
    pa_threaded_mainloop_get_api(m_mainloop)->time_free(timer);
    return result;
}

Error PulseConnection::complete(pa_operation* operation, Milliseconds timeout)
{
    if (!operation)
        return isReady() ? Error::ServerFailure : Error::NotConnected;
    Error error = waitFor([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, timeout);
    if (error == Error::None && pa_operation_get_state(operation) == PA_OPERATION_CANCELLED)
        error = Error::NotConnected;
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
        pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return error;
}

void PulseConnection::signal()
{
    pa_threaded_mainloop_signal(m_mainloop, 0);
}

bool PulseConnection::isReady() const
{
    return pa_context_get_state(m_context) == PA_CONTEXT_READY;
}

bool PulseConnection::inEventThread() const
{
    return pa_threaded_mainloop_in_thread(m_mainloop) != 0;
}

void PulseConnection::setLostHandler(std::function<void()> handler)
{
    Lock lock(*this);
    m_lostHandler = std::move(handler);
}

void PulseConnection::onStateChanged(pa_context* context, void* self)
{
    auto* connection = static_cast<PulseConnection*>(self);
    const pa_context_state_t state = pa_context_get_state(context);
    if (!PA_CONTEXT_IS_GOOD(state) && connection->m_wasReady) {
        connection->m_wasReady = false;
        HV_LOG_WARN("Connection to the sound server lost: " << pa_strerror(pa_context_errno(context)));
        if (connection->m_lostHandler)
            connection->m_lostHandler();
    }
    connection->signal();
}

void onContextSuccess(pa_context*, int success, void* request)
{
    auto* waiting = static_cast<SuccessRequest*>(request);
    waiting->success = success != 0;
    waiting->connection->signal();
}

void onStreamSuccess(pa_stream*, int success, void* request)
{
    onContextSuccess(nullptr, success, request);
}

Error completeRequest(pa_operation* operation, SuccessRequest& request, std::chrono::milliseconds timeout)
{
    const Error error = request.connection->complete(operation, timeout);
    if (error != Error::None)
        return error;
    return request.success ? Error::None : Error::ServerFailure;
}

} // namespace Detail
} // namespace AudioEndpoint
} // namespace HV
