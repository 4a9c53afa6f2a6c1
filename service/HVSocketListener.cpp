#include "HVSocketListener.h"

#include "HVNetwork.h"
#include "HVNonSecureWebSocket.h"
#include "HVSecureWebSocket.h"
#include "HVSimpleLogger.h"
#include "HVSocketUtil.h"
#include "Linux/HVPlatformImpl.h"

#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>

namespace HV {

namespace {

using tcp = boost::asio::ip::tcp;

tcp::endpoint localEndpointOf(const tcp::acceptor& acceptor)
{
    boost::system::error_code ignored;
    return acceptor.local_endpoint(ignored);
}

// An accept that took no connection through no fault of the listener's:
// none was waiting, or its peer had already gone (Linux passes a new
// connection's pending network errors on as accept's own). The listener
// accepts the next one at once.
bool isPeerGone(const boost::system::error_code& error)
{
    if (error.category() != boost::system::system_category())
        return false;
    switch (error.value()) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

// Opens acceptor afresh (one that an earlier start left open would refuse to
// open again), close-on-exec, with SO_REUSEADDR when reuse, and binds it to
// endpoint.
boost::system::error_code bindAnew(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool reuse)
{
    boost::system::error_code error;
    acceptor.close(error);
    error = SocketUtil::openCloseOnExec(acceptor, tcp::v4());
    if (!error && reuse)
        acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error)
        acceptor.bind(endpoint, error);
    return error;
}

} // namespace

SocketListener::SocketListener(boost::asio::io_context& ioService, const tcp::endpoint& endpoint,
                               Duration acceptPause, std::shared_ptr<PeerAdmission> peers)
    : m_acceptor(ioService)
    , m_endpoint(endpoint)
    , m_owner(processOwner(static_cast<unsigned int>(::getpid())))
    , m_peers(peers ? std::move(peers) : std::make_shared<PeerAdmission>(ioService))
    , m_acceptPause(acceptPause)
    , m_pauseTimer(ioService)
    , m_bindLog(ioService, 1, [endpoint](std::size_t held) {
        HV_LOG_INFO(held << " more attempts to bind " << endpoint << " failed in the last "
                         << std::chrono::duration_cast<std::chrono::seconds>(kBindLogWindow).count() << " s");
    }, kBindLogWindow)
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
    HV_TRACE_ENTRY(m_endpoint, isListening());
    if (isListening())
        return;
    m_state = State::Closed;
    // Bound without SO_REUSEADDR, the port is this acceptor's alone from the
    // bind on, whatever options another socket sets: of two services that
    // start together on a free port exactly one binds. A port that something
    // holds is tried again with SO_REUSEADDR, which gets past connections
    // that are still open or wait in TIME_WAIT (after a restart) but never
    // past a listener; the listen then decides, and never for two.
    boost::system::error_code error = bindAnew(m_acceptor, m_endpoint, false);
    const bool isReused = error == boost::asio::error::address_in_use;
    if (isReused)
        error = bindAnew(m_acceptor, m_endpoint, true);
    const bool isOpen = m_acceptor.is_open();
    if (!error)
        m_acceptor.non_blocking(true, error);
    // A port that another program holds fails each retry (one a second):
    // those lines go through the bind log.
    const bool mayLog = !error || m_bindLog.admit();
    if (mayLog) {
        if (isOpen)
            HV_LOG_INFO("opened " << m_endpoint);
        if (isReused && isOpen)
            HV_LOG_INFO("reuse address 'true' is set for " << m_endpoint);
    }
    if (error) {
        if (mayLog)
            HV_LOG_ERROR("cannot bind " << m_endpoint << " : " << error << ", details: " << error.message());
        boost::system::error_code ignored;
        m_acceptor.close(ignored);
        m_state = State::Failed;
        return;
    }
    m_state = State::Bound;
    HV_LOG_INFO("bound to " << m_endpoint);
}

void SocketListener::listen(ConnectionCallback callback)
{
    HV_TRACE_ENTRY(m_endpoint, isValid(), isListening());
    if (!isValid())
        return;
    m_callback = std::move(callback);
    if (isListening())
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
    // The connections it accepts take SO_REUSEADDR over, so that once they
    // wait in TIME_WAIT they let the next start bind. A listening socket
    // keeps its port to itself whatever the option says.
    m_acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (error)
        HV_LOG_WARN("unable to set 'reuse address' on " << m_endpoint << ", error: " << error
                                                        << "; a restart waits for its connections in TIME_WAIT");
    ++m_generation;
    acceptNext();
}

void SocketListener::acceptNext()
{
    m_state = State::Accepting;
    std::weak_ptr<char> lifetime = m_lifetime;
    m_acceptor.async_wait(tcp::acceptor::wait_read,
                          [this, lifetime, generation = m_generation](const boost::system::error_code& error) {
                              if (!lifetime.expired())
                                  onReadable(generation, error);
                          });
}

// No trace entry here or in createWebSocket: they run for every connection a
// peer opens, refused ones too, whose log is bounded.
void SocketListener::onReadable(unsigned generation, const boost::system::error_code& error)
{
    if (!isCurrent(generation))
        return; // a loop that has ended
    if (error) {
        HV_LOG_ERROR("unable to accept new connection on " << localEndpointOf(m_acceptor) << ": " << error
                                                           << ", details: " << error.message());
        return pause();
    }

    tcp::socket socket(m_acceptor.get_executor());
    const auto accepted = SocketUtil::acceptCloseOnExec(m_acceptor, socket);
    if (isPeerGone(accepted))
        return acceptNext(); // nothing taken, nothing to pause for
    if (accepted) {
        HV_LOG_ERROR("unable to accept new connection on " << localEndpointOf(m_acceptor) << ": " << accepted
                                                           << ", details: " << accepted.message());
        return pause();
    }
    Admission admission;
    if (auto webSocket = createWebSocket(socket, admission)) {
        // A copy: the callback may replace it by a new listen().
        const ConnectionCallback callback = m_callback;
        callback(std::move(webSocket), std::move(admission));
        // The callback may have stopped the listener.
        if (!isCurrent(generation))
            return;
    }
    acceptNext();
}

void SocketListener::pause()
{
    m_state = State::Pausing;
    std::weak_ptr<char> lifetime = m_lifetime;
    m_pauseTimer.expires_after(m_acceptPause);
    m_pauseTimer.async_wait([this, lifetime, generation = m_generation](const boost::system::error_code&) {
        if (!lifetime.expired() && isCurrent(generation))
            acceptNext();
    });
}

void SocketListener::stopListening()
{
    HV_TRACE_ENTRY(m_endpoint, isListening());
    if (!isListening())
        return;
    // The loop ends here: the cancelled waits complete as stale.
    ++m_generation;
    m_state = State::Bound;
    boost::system::error_code ignored;
    m_acceptor.cancel(ignored);
    m_pauseTimer.cancel();
    HV_LOG_INFO("stopped listening on endpoint");
}

void SocketListener::stop()
{
    HV_TRACE_ENTRY(m_endpoint);
    stopListening();
    boost::system::error_code ignored;
    m_acceptor.close(ignored);
    if (m_state != State::Failed)
        m_state = State::Closed;
}

std::shared_ptr<WebSocket> SocketListener::createWebSocket(tcp::socket& socket, Admission& admission)
{
    boost::system::error_code error;
    const tcp::endpoint remote = socket.remote_endpoint(error);
    if (error) {
        if (m_peers->mayLogRefusal())
            HV_LOG_WARN("Cannot determine remote endpoint due to error " << error << "; rejected");
        socket.close(error);
        return {};
    }
    // Closed at once, before anything else is spent on it.
    admission.connection = m_peers->admitConnection(remote);
    if (!admission.connection)
        return {};

    if (remote.address().is_loopback()) {
        // The user that owns the peer's end of exactly this connection.
        const tcp::endpoint local = socket.local_endpoint(error);
        const boost::optional<std::uint32_t> uid =
            error ? boost::none
                  : Network::findUserByTcpConnection(remote.address().to_v4().to_uint(), remote.port(),
                                                     local.address().to_v4().to_uint(), local.port());
        const std::string owner = uid ? userAccountName(*uid) : std::string();
        if (owner.empty() || owner != m_owner) {
            if (m_peers->mayLogRefusal())
                HV_LOG_INFO("Got alien local connection " << remote << " from " << owner);
            return {};
        }
        admission.owner = owner;
        return std::make_shared<NonSecureWebSocket>(std::move(socket));
    }

    // The connection made below, closed should its place be taken over.
    auto taken = std::make_shared<std::weak_ptr<WebSocket>>();
    admission.handshake = m_peers->admitHandshake(remote, [taken] {
        if (const auto webSocket = taken->lock())
            webSocket->abort(PeerAdmission::placeTakenOver());
    });
    if (!admission.handshake)
        return {};
    std::shared_ptr<SecureWebSocket> webSocket;
    try {
        webSocket = std::make_shared<SecureWebSocket>(std::move(socket));
    } catch (const std::exception& failure) {
        if (m_peers->mayLogRefusal())
            HV_LOG_ERROR("Cannot serve VDI connection " << remote << ": " << failure.what());
        return {};
    }
    *taken = webSocket;
    // A peer that has sent its ClientHello keeps its place while one that
    // has sent nothing holds another.
    webSocket->onClientHello([place = std::weak_ptr<const Admissions::Place>(admission.handshake)] {
        Admissions::progress(place.lock());
    });
    return webSocket;
}

std::string SocketListener::Admission::peer(const WebSocket& webSocket) const
{
    return owner.empty() ? "VDI connection " + webSocket.identifier()
                         : "local connection " + webSocket.identifier() + " from " + owner;
}

void SocketListener::Admission::logAccepted(const WebSocket& webSocket) const
{
    if (owner.empty())
        HV_LOG_INFO("Got VDI connection: " << webSocket.identifier());
    else
        HV_LOG_INFO("Got local connection: " << webSocket.identifier() << " from " << owner);
}

} // namespace HV
