/*
 * Carries the WebSocket protocol over a plain TCP socket by handing the base WebSocket helpers
 * m_stream, a Beast stream that holds a reference to m_socket, so m_socket must be constructed
 * before m_stream and outlive it. On the client side, connect or asyncConnect first opens TCP,
 * then sets linger and calls init, then runs the handshake. On the server side, the constructor
 * sets linger and calls init on the accepted socket at once, and asyncAccept runs the server
 * handshake. Close, read and write pass m_stream to the base class.
 */
#include "HVNonSecureWebSocket.h"

#include "HVWebSocketSteps.h"

#include <boost/asio/socket_base.hpp>

#include <utility>

namespace HV {

// The socket starts unopened, so setLingerOption and init wait until connect has a TCP connection.
NonSecureWebSocket::NonSecureWebSocket(boost::asio::io_context& ioService)
    : WebSocket(ioService.get_executor())
    , m_socket(ioService)
    , m_stream(m_socket)
{
    HV_TRACE_ENTRY();
}

// No trace entries on the server side's way: it runs for every connection a
// peer opens, refused ones too, whose log is bounded.
NonSecureWebSocket::NonSecureWebSocket(boost::asio::ip::tcp::socket&& socket)
    : WebSocket(socket.get_executor())
    , m_socket(std::move(socket))
    , m_stream(m_socket)
{
    setLingerOption();
    init(m_stream);
}

NonSecureWebSocket::~NonSecureWebSocket()
{
    // An explicit close keeps the linger option (the socket's destructor
    // would drop it), so the peer sees the connection reset.
    boost::system::error_code ignored;
    m_socket.close(ignored);
}

void NonSecureWebSocket::close()
{
    HV_TRACE_ENTRY(m_identifier);
    WebSocket::close(m_stream);
}

bool NonSecureWebSocket::connect(const std::string& address, unsigned short port, const std::string& resource)
{
    HV_TRACE_ENTRY(address, port, resource);
    // One deadline is taken before the TCP connect and shared with the handshake, so the two steps
    // together stay within handshakeTimeout.
    const auto deadline = SocketUtil::Clock::now() + handshakeTimeout();
    if (!connectTcp(address, port, deadline))
        return false;
    setLingerOption();
    init(m_stream);
    SocketUtil::BlockingDeadline bound(m_socket.native_handle(), deadline);
    return WebSocket::connect(m_stream, address, resource, bound);
}

void NonSecureWebSocket::asyncConnect(const std::string& address, unsigned short port, const std::string& resource,
                                      ConnectCallback callback)
{
    HV_TRACE_ENTRY(address, port, resource);
    auto deadline = startDeadline();
    // The lambda captures self, which keeps the object alive until the TCP step calls back; this
    // needs the object to be owned by a shared_ptr.
    asyncConnectTcp(address, port, deadline, [this, self = shared_from_this(), address, resource, deadline,
                                              callback = std::move(callback)](bool isConnected) mutable {
        if (!isConnected)
            return callback(false);
        setLingerOption();
        init(m_stream);
        asyncHandshake(m_stream, std::move(self), address, resource, deadline, std::move(callback));
    });
}

void NonSecureWebSocket::asyncAccept(AcceptCallback callback)
{
    accept(m_stream, shared_from_this(), startDeadline(), std::move(callback));
}

void NonSecureWebSocket::asyncRead(ReadCallback callback)
{
    HV_TRACE_ENTRY();
    WebSocket::asyncRead(m_stream, std::move(callback));
}

void NonSecureWebSocket::asyncWrite(std::shared_ptr<ChannelMessage> message, WriteCallback callback)
{
    HV_TRACE_ENTRY(message.get());
    WebSocket::asyncWrite(m_stream, std::move(message), std::move(callback));
}

void NonSecureWebSocket::setLingerOption()
{
    boost::system::error_code error;
    // A failure here is only logged, and the connection goes on without the immediate reset on
    // close.
    m_socket.set_option(boost::asio::socket_base::linger(true, 0), error);
    if (error)
        HV_LOG_WARN("unable to use 'linger' option, error: " << error);
}

} // namespace HV
