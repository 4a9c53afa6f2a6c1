/*
 * Counts lines in windows that begin at the first admit() after the last window ended. The lines
 * held back are reported either by a timer at the window's end or, when a new window begins first,
 * by admit() itself. The timer's handler and the callers share the counters without a lock, so all
 * must run on the io_context's thread.
 */
#include "HVLogRateLimiter.h"

#include <utility>

namespace HV {

LogRateLimiter::LogRateLimiter(boost::asio::io_context& ioService, std::size_t linesPerWindow, Report report,
                               Duration window)
    : m_linesPerWindow(linesPerWindow)
    , m_report(std::move(report))
    , m_window(window)
    , m_timer(ioService)
{
}

LogRateLimiter::~LogRateLimiter()
{
    m_timer.cancel();
    reportHeld();
}

bool LogRateLimiter::admit()
{
    const Clock::time_point now = Clock::now();
    if (!m_hasWindow || now - m_windowStart >= m_window) {
        // A new window; the count of the last one goes first, should its
        // timer not have run yet.
        reportHeld();
        m_hasWindow = true;
        m_windowStart = now;
        m_admitted = 0;
    }
    if (m_admitted < m_linesPerWindow) {
        ++m_admitted;
        return true;
    }
    // Only a window's first held line arms the timer.
    if (m_held++ == 0) {
        std::weak_ptr<char> lifetime = m_lifetime;
        m_timer.expires_at(m_windowStart + m_window);
        m_timer.async_wait([this, lifetime](const boost::system::error_code& error) {
            if (!error && !lifetime.expired())
                reportHeld();
        });
    }
    return false;
}

void LogRateLimiter::reportHeld()
{
    if (m_held == 0)
        return;
    const std::size_t held = m_held;
    m_held = 0;
    if (m_report)
        m_report(held);
}

} // namespace HV
