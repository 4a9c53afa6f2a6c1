#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace HV {

// Lets the first few lines of one kind through each window (a second unless
// told) and counts the rest: once a window in which lines were held back has
// ended, report gets their number (on the I/O thread), so that a flood of
// events, or a retry that fails again and again, writes a bounded number of
// lines.
//
// Runs on the thread of its io_context. It traces nothing itself: it runs
// for every event of a flood.
class LogRateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    using Duration = Clock::duration;
    using Report = std::function<void(std::size_t held)>;

    static constexpr std::chrono::seconds kDefaultWindow{1};

    LogRateLimiter(boost::asio::io_context& ioService, std::size_t linesPerWindow, Report report,
                   Duration window = kDefaultWindow);
    // Reports what is still held.
    ~LogRateLimiter();

    LogRateLimiter(const LogRateLimiter&) = delete;
    LogRateLimiter& operator=(const LogRateLimiter&) = delete;

    // Whether the caller may log its line now; when not, the line is counted.
    bool admit();

private:
    void reportHeld();

    std::size_t m_linesPerWindow;
    Report m_report;
    Duration m_window;
    boost::asio::steady_timer m_timer;
    bool m_hasWindow = false;
    Clock::time_point m_windowStart;
    std::size_t m_admitted = 0;
    std::size_t m_held = 0;
    // A timer completion still queued when the limiter is gone finds this expired.
    std::shared_ptr<char> m_lifetime = std::make_shared<char>();
};

} // namespace HV
