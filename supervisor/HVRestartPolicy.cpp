/*
 * Schedules restarts on one io_context. nextAttempt() takes the next entry of the schedule and
 * arms the policy's single timer through startTimer(). Each new wait replaces that timer, so the
 * next call or reset() drops a pending wait. When the attempt runs without asking for another, a
 * second wait of the success time is armed, and its end calls reset(), so the next failure waits
 * the first entry again. realWait() turns each scheduled length into the real one by the time
 * scale, with kShortestWait as the floor.
 */
#include "HVRestartPolicy.h"

#include "HVSimpleLogger.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <sstream>

namespace HV {
namespace {

// Renders the schedule for tracing as "[a, b, c]"; an empty schedule gives "[]".
std::string describe(const std::vector<boost::posix_time::time_duration>& intervals)
{
    std::ostringstream text;
    text << "[";
    for (std::size_t i = 0; i < intervals.size(); ++i)
        text << (i ? ", " : "") << intervals[i];
    text << "]";
    return text.str();
}

} // namespace

const boost::posix_time::time_duration RestartPolicy::kShortestWait = boost::posix_time::milliseconds(100);

RestartPolicy::RestartPolicy(boost::asio::io_context& ioService,
                             const std::vector<boost::posix_time::time_duration>& intervals,
                             boost::posix_time::time_duration successfulAttemptTimeout)
    : m_ioService(ioService)
    , m_restartIntervals(intervals)
    , m_successfulAttemptTimeout(successfulAttemptTimeout)
{
    HV_TRACE_ENTRY(describe(m_restartIntervals), m_successfulAttemptTimeout);
}

RestartPolicy::RestartPolicy(const RestartPolicy& other)
    : m_ioService(other.m_ioService)
    , m_restartIntervals(other.m_restartIntervals)
    , m_successfulAttemptTimeout(other.m_successfulAttemptTimeout)
    , m_timeScale(other.m_timeScale)
{
    HV_TRACE_ENTRY(describe(m_restartIntervals), m_successfulAttemptTimeout);
}

RestartPolicy::~RestartPolicy()
{
    HV_TRACE_ENTRY(m_attempt);
    // Dropping the timer first aborts a pending wait, and a completion already queued finds its
    // weak pointer expired, so no handler calls into a destroyed policy.
    m_timer.reset();
}

void RestartPolicy::nextAttempt(Attempt attempt)
{
    HV_TRACE_ENTRY(m_attempt);
    // With an empty schedule no attempt is ever scheduled.
    if (m_restartIntervals.empty() || !attempt)
        return;
    // Past the last entry the schedule starts over: with three entries, the fourth request waits
    // the first entry again.
    if (m_attempt >= m_restartIntervals.size())
        reset();
    const std::uint32_t index = m_attempt++;
    ++m_requests;
    startTimer(m_restartIntervals[index], [this, attempt = std::move(attempt)]() {
        const std::uint64_t requests = m_requests;
        attempt();
        // An attempt that failed at once has armed the next wait already.
        if (requests == m_requests)
            startTimer(m_successfulAttemptTimeout, [this]() { reset(); });
    });
}

void RestartPolicy::reset()
{
    HV_TRACE_ENTRY(m_attempt);
    m_attempt = 0;
    m_timer.reset();
}

void RestartPolicy::startTimer(boost::posix_time::time_duration timeout, Attempt h)
{
    HV_TRACE_ENTRY(timeout);
    // The policy is the timer's only owner: replacing it aborts the old wait.
    m_timer = std::make_shared<boost::asio::deadline_timer>(m_ioService, realWait(timeout));
    // Kept as scheduled, not scaled, so pendingWait() and the restart log show the schedule's
    // value.
    m_timerWait = timeout;
    // A wait that had completed before its timer was replaced finds the timer
    // gone and does nothing; while the timer lives, so does the policy.
    m_timer->async_wait([self = static_cast<const void*>(this), timer = std::weak_ptr<boost::asio::deadline_timer>(m_timer),
                         h = std::move(h)](const boost::system::error_code& error) {
        HV_LOG_TRACE(Log::traceText(self, "error", error));
        if (error || timer.expired())
            return;
        h();
    });
}

boost::posix_time::time_duration RestartPolicy::realWait(boost::posix_time::time_duration scheduled) const
{
    const boost::posix_time::time_duration scaled = boost::posix_time::microseconds(
        static_cast<std::int64_t>(static_cast<double>(scheduled.total_microseconds()) * m_timeScale));
    return std::max(scaled, kShortestWait);
}

std::optional<boost::posix_time::time_duration> RestartPolicy::pendingWait() const
{
    if (!m_timer)
        return std::nullopt;
    return m_timerWait;
}

} // namespace HV
