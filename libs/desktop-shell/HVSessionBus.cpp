/*
 * Keeps one connection to the user's session bus served from a message queue. A timer fires every
 * 500 ms: while connected it pumps the bus, and while not it retries connect() once kRetryInterval
 * has passed. connect() watches the bus fd so readiness calls pump(), then runs every onConnected
 * callback. pump() dispatches until sd-bus has nothing left, drops the connection on error or
 * close, and otherwise re-arms the watch with the events sd-bus now wants.
 */
#include "HVSessionBus.h"

#include "HVSimpleLogger.h"

#include <sys/epoll.h>

#include <cstring>

namespace HV {
namespace Desktop {

namespace {
// Also bounds how late sd-bus notices a method call that timed out.
constexpr std::chrono::milliseconds kTickInterval{500};
} // namespace

SessionBus::SessionBus(MessageQueue::Queue& queue)
    : m_queue(queue)
{
    HV_TRACE_ENTRY();
    connect();
    // waited counts only bus-less ticks. With a 500 ms tick and a 2000 ms retry, the fourth tick
    // without a bus calls connect() and starts the count again.
    m_timer = m_queue.setTimer(kTickInterval, [this, waited = std::chrono::milliseconds(0)]() mutable {
        if (m_bus) {
            pump();
            return;
        }
        waited += kTickInterval;
        if (waited >= kRetryInterval) {
            waited = std::chrono::milliseconds(0);
            connect();
        }
    });
}

SessionBus::~SessionBus()
{
    HV_TRACE_ENTRY();
    m_queue.killTimer(m_timer);
    disconnect();
}

void SessionBus::onConnected(std::function<void()> callback)
{
    // Stored even while disconnected, so it also runs on every later connection.
    m_onConnected.push_back(callback);
    if (m_bus)
        callback();
    pump();
}

void SessionBus::connect()
{
    sd_bus* bus = nullptr;
    const int rc = sd_bus_open_user(&bus);
    if (rc < 0) {
        if (!m_missingLogged)
            HV_LOG_WARN("No session bus (" << std::strerror(-rc)
                                           << "); the status icon appears when one can be reached");
        m_missingLogged = true;
        return;
    }
    m_bus = bus;
    HV_LOG_INFO("Connected to the session bus");
    m_missingLogged = false;
    // The fd watch is what makes incoming messages reach pump() between timer ticks.
    m_watch = m_queue.watch(sd_bus_get_fd(m_bus), EPOLLIN, [this](std::uint32_t) { pump(); });
    for (const auto& callback : m_onConnected)
        callback();
    pump();
}

void SessionBus::disconnect()
{
    if (m_watch)
        m_queue.unwatch(m_watch);
    m_watch = 0;
    if (m_bus)
        sd_bus_flush_close_unref(m_bus);
    m_bus = nullptr;
}

void SessionBus::pump()
{
    // Callbacks that queue calls pump again: the outer loop serves them.
    if (!m_bus || m_pumping)
        return;
    m_pumping = true;
    int rc = 0;
    // Zero means nothing more is pending; a positive result means one message was handled and
    // there may be more.
    while ((rc = sd_bus_process(m_bus, nullptr)) > 0) {
    }
    m_pumping = false;
    // A negative result or a closed bus drops the connection; the timer then reconnects.
    if (rc < 0 || !sd_bus_is_open(m_bus)) {
        HV_LOG_WARN("Session bus lost (" << std::strerror(rc < 0 ? -rc : ECONNRESET) << ")");
        disconnect();
        return;
    }
    updateWatch();
}

void SessionBus::flush()
{
    if (m_bus)
        sd_bus_flush(m_bus);
}

void SessionBus::updateWatch()
{
    // sd-bus may want EPOLLOUT while unsent messages are queued, so the watch follows its current
    // wishes.
    const int events = sd_bus_get_events(m_bus);
    if (events >= 0)
        m_queue.modifyWatch(m_watch, static_cast<std::uint32_t>(events));
}

} // namespace Desktop
} // namespace HV
