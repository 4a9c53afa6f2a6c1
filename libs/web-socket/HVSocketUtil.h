#pragma once

// TCP socket helpers of the WebSocket transport: socket options, descriptors
// that are close-on-exec from birth, and time bounds for exchanges with a peer.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace HV {
namespace SocketUtil {

using Clock = std::chrono::steady_clock;

// Turns Nagle's algorithm off.
boost::system::error_code setNoDelay(boost::asio::ip::tcp::socket& socket);

// Opens a socket or an acceptor for protocol with close-on-exec set at once.
boost::system::error_code openCloseOnExec(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol);
boost::system::error_code openCloseOnExec(boost::asio::ip::tcp::acceptor& acceptor,
                                          const boost::asio::ip::tcp& protocol);

// Takes one waiting connection off a non-blocking acceptor into socket, which
// is close-on-exec from the start. would_block (or try_again) when none waits.
boost::system::error_code acceptCloseOnExec(boost::asio::ip::tcp::acceptor& acceptor,
                                            boost::asio::ip::tcp::socket& socket);

// Connects socket to endpoint, opening it first (close-on-exec) unless it is
// open; gives up with timed_out at deadline and then closes it. The socket is
// left blocking.
boost::system::error_code connectUntil(boost::asio::ip::tcp::socket& socket,
                                       const boost::asio::ip::tcp::endpoint& endpoint, Clock::time_point deadline);

// A time bound on an asynchronous exchange: unless cancel() comes first,
// onExpiry runs on the I/O thread once timeout has passed. Copies share one
// bound.
class ExchangeDeadline {
public:
    ExchangeDeadline(boost::asio::io_context& ioService, Clock::duration timeout, std::function<void()> onExpiry);

    void cancel();
    bool hasExpired() const;

private:
    struct State {
        explicit State(boost::asio::io_context& ioService)
            : timer(ioService)
        {
        }
        boost::asio::steady_timer timer;
        bool isExpired = false;
        bool isCancelled = false;
    };
    std::shared_ptr<State> m_state;
};

// A time bound on blocking calls on one socket: unless the object goes first,
// the socket is shut down at deadline, which ends every blocking read or write
// on it with an error. The watch runs on a thread of its own.
class BlockingDeadline {
public:
    BlockingDeadline(int descriptor, Clock::time_point deadline);
    ~BlockingDeadline();

    BlockingDeadline(const BlockingDeadline&) = delete;
    BlockingDeadline& operator=(const BlockingDeadline&) = delete;

    // Ends the watch; true when the deadline had passed (the socket is shut
    // down then, whatever the calls on it reported).
    bool stop();
    bool hasExpired() const { return m_isExpired; }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_isDone = false;
    std::atomic<bool> m_isExpired{false};
    std::thread m_watch;
};

} // namespace SocketUtil
} // namespace HV
