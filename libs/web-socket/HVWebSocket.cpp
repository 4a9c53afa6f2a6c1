/*
 * Holds the parts of a WebSocket connection that do not depend on the stream variant: the read and
 * write queues with the write budget, TCP set-up (blocking with a deadline, or asynchronous under
 * an ExchangeDeadline) and the abort path. abort() and an expiring startDeadline() both end in
 * abortTransport(), whose socket close fails what is pending. refusal() turns such an end into a
 * server-side handshake outcome.
 */
#include "HVWebSocket.h"

#include "HVSimpleLogger.h"
#include "HVWebSocketSteps.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/error.hpp>


namespace HV {

WebSocket::WebSocket(const boost::asio::any_io_executor& executor)
    : m_readQueue(executor)
    , m_writeQueue(executor)
    , m_writeBudget(executor, {kWriteQueueLimit, kWriteQueueCountLimit})
{
}

WebSocket::~WebSocket() = default;

boost::asio::io_context& WebSocket::ioService()
{
    // Asks the socket's executor for its execution context; the cast assumes the socket was
    // created on an io_context.
    return static_cast<boost::asio::io_context&>(
        boost::asio::query(tcpSocket().get_executor(), boost::asio::execution::context));
}

void WebSocket::handleReadWriteError(const boost::system::error_code& error)
{
    HV_TRACE_ENTRY(error);
    // Only a completed closing handshake marks the connection closed; eof and other errors leave
    // m_isClosed as it is.
    if (error == boost::beast::websocket::error::closed)
        m_isClosed = true;
}

bool WebSocket::connectTcp(const std::string& address, unsigned short port, SocketUtil::Clock::time_point deadline)
{
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(address), port);
    if (const auto error = SocketUtil::connectUntil(tcpSocket(), endpoint, deadline)) {
        HV_LOG_ERROR("unable to connect to endpoint: " << endpoint << ", error: " << error);
        return false;
    }
    HV_LOG_DEBUG("successfully connected to endpoint: " << endpoint);
    return true;
}

void WebSocket::asyncConnectTcp(const std::string& address, unsigned short port, SocketUtil::ExchangeDeadline deadline,
                                ConnectCallback then)
{
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(address), port);
    auto& socket = tcpSocket();
    if (const auto error = SocketUtil::openCloseOnExec(socket, endpoint.protocol())) {
        HV_LOG_ERROR("unable to connect to endpoint: " << endpoint << ", error: " << error);
        // The deadline is cancelled so its expiry cannot fire later. then(false) is posted so it
        // never runs inside this call.
        deadline.cancel();
        boost::asio::post(ioService(), [then = std::move(then)] { then(false); });
        return;
    }
    socket.async_connect(endpoint, [self = shared_from_this(), endpoint, deadline, then = std::move(then)](
                                       const boost::system::error_code& error) mutable {
        if (error) {
            // The deadline is cancelled before hasExpired() is read, so the flag is final. A
            // connect cut short by the timer ends with operation_aborted and is logged as
            // timed_out.
            deadline.cancel();
            HV_LOG_ERROR("unable to connect to endpoint: " << endpoint << ", error: "
                                                           << Detail::outcome(error, deadline.hasExpired()));
            return then(false);
        }
        HV_LOG_DEBUG("successfully connected to endpoint: " << endpoint);
        then(true);
    });
}

// No trace entries in abort() and abortTransport(): they end handshakes of
// peers that are refused, whose log is bounded.
void WebSocket::abort(const boost::system::error_code& reason)
{
    // An empty reason keeps an earlier one, so abort(x) followed by abort() still reports x.
    if (reason)
        m_abortReason = reason;
    m_isClosed = true;
    abortTransport();
}

SocketUtil::ExchangeDeadline WebSocket::startDeadline()
{
    // The reference is weak so the pending timer does not keep the connection alive. An object not
    // owned by a shared_ptr gives an empty reference and is never aborted by the timer.
    std::weak_ptr<WebSocket> weakSelf = weak_from_this();
    // What the exchange was cut short for is said by whoever waits for it.
    return SocketUtil::ExchangeDeadline(ioService(), m_handshakeTimeout, [weakSelf] {
        if (auto self = weakSelf.lock())
            self->abortTransport();
    });
}

HandshakeOutcome WebSocket::refusal(const char* what, const boost::system::error_code& error, bool hasExpired) const
{
    HandshakeOutcome outcome;
    outcome.what = what;
    // An abort reason wins over the step's own error: after abort(originNotAllowed()) that error
    // is reported, not the operation_aborted the step saw.
    outcome.error = m_abortReason ? m_abortReason : Detail::outcome(error, hasExpired);
    return outcome;
}

void WebSocket::abortTransport()
{
    boost::system::error_code ignored;
    tcpSocket().close(ignored);
}

} // namespace HV
