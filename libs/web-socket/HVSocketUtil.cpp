/*
 * Wraps raw POSIX socket calls for Boost.Asio TCP sockets. Descriptors are created with
 * SOCK_CLOEXEC and handed to Asio objects by assign. A connect runs non-blocking under poll until
 * a deadline. ExchangeDeadline keeps its timer and flags in a shared State, so the pending wait
 * and every copy see the same cancel. BlockingDeadline runs a watcher thread that shuts the
 * descriptor down at the deadline unless stop() comes first.
 */
#include "HVSocketUtil.h"

#include <boost/asio/error.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace HV {
namespace SocketUtil {

namespace {

boost::system::error_code lastError()
{
    return boost::system::error_code(errno, boost::asio::error::get_system_category());
}

template <typename Socket>
boost::system::error_code openInto(Socket& socket, const boost::asio::ip::tcp& protocol)
{
    const int descriptor = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (descriptor < 0)
        return lastError();
    boost::system::error_code error;
    // If assign fails, no Asio object owns the descriptor, so it is closed here; on success the
    // socket owns it and closes it later.
    socket.assign(protocol, descriptor, error);
    if (error)
        ::close(descriptor);
    return error;
}

// Waits until a non-blocking connect on descriptor has finished or deadline has passed.
boost::system::error_code waitForConnect(int descriptor, Clock::time_point deadline)
{
    for (;;) {
        // The time left is recomputed on each pass, so an EINTR or an early poll return does not
        // stretch the wait. The cast truncates: 0.9 ms left counts as 0 and ends with timed_out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return boost::asio::error::timed_out;
        pollfd entry{descriptor, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return lastError();
        if (ready == 0)
            continue;
        int status = 0;
        socklen_t size = sizeof(status);
        // Writability only says that the connect finished; SO_ERROR holds its result, and 0 for
        // success gives an empty error_code.
        if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &status, &size) != 0)
            return lastError();
        return boost::system::error_code(status, boost::asio::error::get_system_category());
    }
}

} // namespace

boost::system::error_code setNoDelay(boost::asio::ip::tcp::socket& socket)
{
    boost::system::error_code error;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), error);
    return error;
}

boost::system::error_code openCloseOnExec(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol)
{
    return openInto(socket, protocol);
}

boost::system::error_code openCloseOnExec(boost::asio::ip::tcp::acceptor& acceptor,
                                          const boost::asio::ip::tcp& protocol)
{
    return openInto(acceptor, protocol);
}

boost::system::error_code acceptCloseOnExec(boost::asio::ip::tcp::acceptor& acceptor,
                                            boost::asio::ip::tcp::socket& socket)
{
    // accept4 sets close-on-exec in the same call as the accept. On a non-blocking acceptor with
    // nothing waiting it fails with EAGAIN, which is returned as it is.
    const int descriptor = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (descriptor < 0)
        return lastError();
    boost::system::error_code error;
    // A socket that is still open is closed first, because Asio's assign refuses an open socket.
    if (socket.is_open())
        socket.close(error);
    socket.assign(acceptor.local_endpoint(error).protocol(), descriptor, error);
    if (error)
        ::close(descriptor);
    return error;
}

boost::system::error_code connectUntil(boost::asio::ip::tcp::socket& socket,
                                       const boost::asio::ip::tcp::endpoint& endpoint, Clock::time_point deadline)
{
    boost::system::error_code error;
    if (!socket.is_open())
        error = openInto(socket, endpoint.protocol());
    if (error)
        return error;

    const int descriptor = socket.native_handle();
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) != 0) {
        error = lastError();
    } else if (::connect(descriptor, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
        // EINPROGRESS is the normal start of a non-blocking connect; any other errno fails at
        // once.
        error = errno == EINPROGRESS ? waitForConnect(descriptor, deadline) : lastError();
    }
    if (!error && ::fcntl(descriptor, F_SETFL, flags) != 0)
        error = lastError();
    // The socket is closed on every failure, so the next call opens a fresh one instead of reusing
    // a socket in an unknown state.
    if (error) {
        boost::system::error_code ignored;
        socket.close(ignored);
    }
    return error;
}

ExchangeDeadline::ExchangeDeadline(boost::asio::io_context& ioService, Clock::duration timeout,
                                   std::function<void()> onExpiry)
    : m_state(std::make_shared<State>(ioService))
{
    m_state->timer.expires_after(timeout);
    m_state->timer.async_wait([state = m_state, onExpiry = std::move(onExpiry)](const boost::system::error_code& error) {
        // isCancelled covers a cancel() that arrives after the timer expired but before this
        // handler ran, when the wait no longer reports operation_aborted.
        if (error || state->isCancelled)
            return;
        state->isExpired = true;
        onExpiry();
    });
}

void ExchangeDeadline::cancel()
{
    m_state->isCancelled = true;
    m_state->timer.cancel();
}

bool ExchangeDeadline::hasExpired() const
{
    return m_state->isExpired;
}

BlockingDeadline::BlockingDeadline(int descriptor, Clock::time_point deadline)
{
    m_watch = std::thread([this, descriptor, deadline] {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate makes wait_until return true only when stop() set m_isDone before the
        // deadline, and it guards against spurious wakeups.
        if (m_wake.wait_until(lock, deadline, [this] { return m_isDone; }))
            return;
        m_isExpired = true;
        ::shutdown(descriptor, SHUT_RDWR);
    });
}

BlockingDeadline::~BlockingDeadline()
{
    stop();
}

bool BlockingDeadline::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // m_isDone is set under the mutex so the watcher cannot test the predicate and then miss
        // the notify.
        m_isDone = true;
    }
    m_wake.notify_one();
    // After the join m_isExpired can no longer change, so the returned value is final; a second
    // stop() finds the thread already joined.
    if (m_watch.joinable())
        m_watch.join();
    return m_isExpired;
}

} // namespace SocketUtil
} // namespace HV
