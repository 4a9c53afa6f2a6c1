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
    return static_cast<boost::asio::io_context&>(
        boost::asio::query(tcpSocket().get_executor(), boost::asio::execution::context));
}

void WebSocket::handleReadWriteError(const boost::system::error_code& error)
{
    HV_TRACE_ENTRY(error);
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
        deadline.cancel();
        boost::asio::post(ioService(), [then = std::move(then)] { then(false); });
        return;
    }
    socket.async_connect(endpoint, [self = shared_from_this(), endpoint, deadline, then = std::move(then)](
                                       const boost::system::error_code& error) mutable {
        if (error) {
            deadline.cancel();
            HV_LOG_ERROR("unable to connect to endpoint: " << endpoint << ", error: "
                                                           << Detail::outcome(error, deadline.hasExpired()));
            return then(false);
        }
        HV_LOG_DEBUG("successfully connected to endpoint: " << endpoint);
        then(true);
    });
}

void WebSocket::abort()
{
    HV_TRACE_ENTRY(m_identifier);
    m_isClosed = true;
    abortTransport();
}

SocketUtil::ExchangeDeadline WebSocket::startDeadline()
{
    std::weak_ptr<WebSocket> weakSelf = weak_from_this();
    return SocketUtil::ExchangeDeadline(ioService(), m_handshakeTimeout, [weakSelf] {
        if (auto self = weakSelf.lock()) {
            const Log::RecordHold::Scope held(self->m_handshakeLog);
            HV_LOG_WARN("time-out of the exchange with web socket " << self->identifier());
            self->abortTransport();
        }
    });
}

void WebSocket::endHandshakeLog(bool isOpen)
{
    using Outcome = Log::RecordHold::Outcome;
    if (isOpen || !m_mayLogRefusal)
        return m_handshakeLog.end(Outcome::Write);
    bool mayLog = false;
    {
        // What the refusal log writes of its own (the count of the refusals
        // it held back) is not this connection's.
        const Log::RecordHold::Scope unheld(nullptr);
        mayLog = m_mayLogRefusal();
    }
    m_handshakeLog.end(mayLog ? Outcome::WriteWarnings : Outcome::Drop);
}

void WebSocket::abortTransport()
{
    HV_TRACE_ENTRY(m_identifier);
    boost::system::error_code ignored;
    tcpSocket().close(ignored);
}

} // namespace HV
