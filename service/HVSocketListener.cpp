#include "HVSocketListener.h"

#include "HVNetwork.h"
#include "HVNonSecureWebSocket.h"
#include "HVSecureWebSocket.h"
#include "HVSimpleLogger.h"
#include "HVSocketUtil.h"
#include "Linux/HVPlatformImpl.h"

#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <utility>

namespace HV {

namespace {

using tcp = boost::asio::ip::tcp;
using ReusePort = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

tcp::endpoint localEndpointOf(const tcp::acceptor& acceptor)
{
    boost::system::error_code ignored;
    return acceptor.local_endpoint(ignored);
}

} // namespace

SocketListener::SocketListener(boost::asio::io_context& ioService, const tcp::endpoint& endpoint,
                               Duration acceptPause)
    : m_acceptor(ioService)
    , m_endpoint(endpoint)
    , m_owner(processOwner(static_cast<unsigned int>(::getpid())))
    , m_acceptPause(acceptPause)
    , m_pauseTimer(ioService)
{
    HV_TRACE_ENTRY(m_endpoint, m_owner);
}

SocketListener::~SocketListener()
{
    HV_TRACE_ENTRY(m_endpoint);
    stop();
}

void SocketListener::start()
{
    HV_TRACE_ENTRY(m_endpoint, m_isListening);
    if (m_isListening)
        return;
    // Every start opens a fresh acceptor: one that an earlier start left open
    // would refuse to open again.
    boost::system::error_code ignored;
    m_acceptor.close(ignored);
    m_isValid = true;
    boost::system::error_code error = SocketUtil::openCloseOnExec(m_acceptor, tcp::v4());
    if (!error)
        HV_LOG_INFO("opened " << m_endpoint);
    // Both endpoints of the service share the port, and a restart must not
    // wait for old connections in TIME_WAIT.
    if (!error)
        m_acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error)
        m_acceptor.set_option(ReusePort(true), error);
    if (!error)
        HV_LOG_INFO("reuse address 'true' is set for " << m_endpoint);
    if (!error)
        m_acceptor.non_blocking(true, error);
    if (!error)
        m_acceptor.bind(m_endpoint, error);
    if (error) {
        HV_LOG_ERROR("cannot bind " << m_endpoint << " : " << error << ", details: " << error.message());
        m_acceptor.close(ignored);
        m_isValid = false;
        return;
    }
    HV_LOG_INFO("bound to " << m_endpoint);
}

void SocketListener::listen(ConnectionCallback callback)
{
    HV_TRACE_ENTRY(m_endpoint, m_isValid);
    m_stopRequested = false;
    listenAgain(++m_generation, std::move(callback));
}

void SocketListener::listenAgain(unsigned generation, ConnectionCallback callback)
{
    HV_TRACE_ENTRY(m_endpoint, m_isValid, generation);
    if (!m_isValid)
        return;
    boost::system::error_code error;
    m_acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
    if (error) {
        HV_LOG_ERROR("cannot listen on " << localEndpointOf(m_acceptor) << " : " << error
                                         << ", details: " << error.message());
        stop();
        return;
    }
    HV_LOG_INFO("start listening on " << localEndpointOf(m_acceptor));
    m_isListening = true;
    acceptNext(generation, std::move(callback));
}

void SocketListener::acceptNext(unsigned generation, ConnectionCallback callback)
{
    std::weak_ptr<char> lifetime = m_lifetime;
    m_acceptor.async_wait(tcp::acceptor::wait_read, [this, lifetime, generation, callback = std::move(callback)](
                                                        const boost::system::error_code& error) mutable {
        if (!lifetime.expired())
            onReadable(generation, std::move(callback), error);
    });
}

void SocketListener::onReadable(unsigned generation, ConnectionCallback callback, const boost::system::error_code& error)
{
    HV_TRACE_ENTRY(m_endpoint, generation, error);
    if (handleStopped(generation, error))
        return;
    if (error) {
        HV_LOG_ERROR("unable to accept new connection on " << localEndpointOf(m_acceptor) << ": " << error
                                                           << ", details: " << error.message());
        return pauseThenListen(generation, std::move(callback));
    }

    tcp::socket socket(m_acceptor.get_executor());
    const auto accepted = SocketUtil::acceptCloseOnExec(m_acceptor, socket);
    if (accepted == boost::asio::error::would_block || accepted == boost::asio::error::try_again) {
        // The peer left before it was taken: nothing to pause for.
        return acceptNext(generation, std::move(callback));
    }
    if (accepted) {
        HV_LOG_ERROR("unable to accept new connection on " << localEndpointOf(m_acceptor) << ": " << accepted
                                                           << ", details: " << accepted.message());
    } else {
        HV_LOG_INFO("new connection on " << localEndpointOf(m_acceptor));
        if (auto webSocket = createWebSocket(socket))
            callback(std::move(webSocket));
    }
    // The callback may have stopped the listener.
    if (!handleStopped(generation, {}))
        pauseThenListen(generation, std::move(callback));
}

void SocketListener::pauseThenListen(unsigned generation, ConnectionCallback callback)
{
    std::weak_ptr<char> lifetime = m_lifetime;
    m_pauseTimer.expires_after(m_acceptPause);
    m_pauseTimer.async_wait([this, lifetime, generation, callback = std::move(callback)](
                                const boost::system::error_code& error) mutable {
        if (lifetime.expired() || handleStopped(generation, error))
            return;
        listenAgain(generation, std::move(callback));
    });
}

bool SocketListener::handleStopped(unsigned generation, const boost::system::error_code& error)
{
    if (generation != m_generation)
        return true; // a loop that a later listen() replaced ends silently
    if (error != boost::asio::error::operation_aborted && !m_stopRequested)
        return false;
    HV_LOG_INFO("stopped listening on endpoint");
    m_isListening = false;
    // Only the first completion of a stopped loop reports it.
    ++m_generation;
    return true;
}

void SocketListener::stopListening()
{
    HV_TRACE_ENTRY(m_endpoint);
    m_stopRequested = true;
    boost::system::error_code ignored;
    m_acceptor.cancel(ignored);
    m_pauseTimer.cancel();
}

void SocketListener::stop()
{
    HV_TRACE_ENTRY(m_endpoint);
    stopListening();
    boost::system::error_code ignored;
    m_acceptor.close(ignored);
}

std::shared_ptr<WebSocket> SocketListener::createWebSocket(tcp::socket& socket)
{
    HV_TRACE_ENTRY(m_endpoint);
    boost::system::error_code error;
    const tcp::endpoint remote = socket.remote_endpoint(error);
    if (error) {
        HV_LOG_WARN("Cannot determine remote endpoint due to error " << error << "; rejected");
        socket.close(error);
        return {};
    }

    if (remote.address() == boost::asio::ip::make_address_v4("127.0.0.1")) {
        // The user that owns the peer's end of exactly this connection.
        const tcp::endpoint local = socket.local_endpoint(error);
        const boost::optional<std::uint32_t> uid =
            error ? boost::none
                  : Network::findUserByTcpConnection(remote.address().to_v4().to_uint(), remote.port(),
                                                     local.address().to_v4().to_uint(), local.port());
        const std::string owner = uid ? userAccountName(*uid) : std::string();
        if (owner.empty() || owner != m_owner) {
            HV_LOG_INFO("Got alien local connection " << remote << " from " << owner);
            return {};
        }
        auto webSocket = std::make_shared<NonSecureWebSocket>(std::move(socket));
        HV_LOG_INFO("Got local connection: " << webSocket->identifier() << " from " << owner);
        return webSocket;
    }

    std::shared_ptr<WebSocket> webSocket;
    try {
        webSocket = std::make_shared<SecureWebSocket>(std::move(socket));
    } catch (const std::exception& failure) {
        HV_LOG_ERROR("Cannot serve VDI connection " << remote << ": " << failure.what());
        return {};
    }
    HV_LOG_INFO("Got VDI connection: " << webSocket->identifier());
    return webSocket;
}

} // namespace HV
