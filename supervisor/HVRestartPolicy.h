#pragma once

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_duration.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace HV {

// When a monitored program is started again: the wait before attempt n is the
// n-th entry of the schedule; an attempt that stays unchallenged for the
// success time resets the count, and after the last entry the schedule starts
// over. All waits run on one io_context; at most one is pending.
class RestartPolicy {
public:
    using Attempt = std::function<void()>;

    RestartPolicy(boost::asio::io_context& ioService, const std::vector<boost::posix_time::time_duration>& intervals,
                  boost::posix_time::time_duration successfulAttemptTimeout);
    // Same io_context, schedule, success time and time scale; count 0, no wait.
    RestartPolicy(const RestartPolicy& other);
    ~RestartPolicy();

    RestartPolicy& operator=(const RestartPolicy&) = delete;

    // Runs attempt after the next wait of the schedule.
    void nextAttempt(Attempt attempt);
    // Count back to 0; a pending wait is dropped.
    void reset();
    // Arms the one wait of this policy; h runs when it ends without being replaced.
    void startTimer(boost::posix_time::time_duration timeout, Attempt h);

    // No real wait is shorter than this, whatever the schedule and the scale.
    static const boost::posix_time::time_duration kShortestWait;

    // Every real wait is the scheduled one times this factor (tests shorten
    // them), but never shorter than kShortestWait.
    void setTimeScale(double scale) { m_timeScale = scale; }
    double timeScale() const { return m_timeScale; }
    // The real length of a wait that the schedule gives as scheduled.
    boost::posix_time::time_duration realWait(boost::posix_time::time_duration scheduled) const;

    // The scheduled length of the pending wait; empty when none is pending.
    std::optional<boost::posix_time::time_duration> pendingWait() const;
    std::uint32_t attempt() const { return m_attempt; }

private:
    boost::asio::io_context& m_ioService;
    std::shared_ptr<boost::asio::deadline_timer> m_timer;
    boost::posix_time::time_duration m_timerWait;
    std::uint32_t m_attempt = 0;
    std::vector<boost::posix_time::time_duration> m_restartIntervals;
    boost::posix_time::time_duration m_successfulAttemptTimeout;
    double m_timeScale = 1.0;
    // Counts nextAttempt calls, to tell whether an attempt asked for another.
    std::uint64_t m_requests = 0;
};

} // namespace HV
