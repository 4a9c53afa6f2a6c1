#pragma once

#include "HVLogRateLimiter.h"
#include "HVPeerAdmission.h"
#include "HVWebSocket.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace HV {

// Accepts TCP connections on one IPv4 endpoint and makes each a WebSocket
// after a check of the peer: a peer at a loopback address (127.0.0.0/8) whose
// end of the connection belongs to a process of this service's user gets a
// plain WebSocket, one of any other user (or whose owner is unknown) is
// dropped, and every other peer gets a TLS WebSocket. Which address of this
// machine the peer reached plays no role.
//
// Accepted connections are handed on at once: their handshakes run side by
// side, each under its own time bound, so no peer holds up the next. Each
// connection holds a place among those the service keeps open, a remote
// peer's also one among the TLS handshakes under way (PeerAdmission); a
// connection past either bound is closed at once, save that a remote peer
// of an address holding fewer handshakes than another may take a place of
// that one's (one whose peer has sent no ClientHello first). Refused peers are logged at a bounded rate, and nothing on
// their way is traced; nothing is logged for an admitted connection until
// its handshake has ended (Admission::logAccepted), so that one refused
// later, in its handshake, gets its one line (PeerAdmission::logRefusal).
// Only a failed accept (descriptors exhausted and the like) makes the
// listener wait acceptPause before it accepts again; the wait is a timer, so
// the rest of the I/O service goes on meanwhile.
//
// Runs on the service's I/O thread. Every descriptor it opens is
// close-on-exec. The port is never shared: while the listener listens
// (without SO_REUSEPORT) no other socket of any program can bind it on any
// address, whatever options it sets, and a start finds a port that another
// socket listens on taken.
class SocketListener {
public:
    // The places a connection holds: among the open connections, for as
    // long as it is open; among the handshakes under way (remote peers
    // only), until its handshake has ended.
    // Besides, who the peer is: a local peer's user.
    struct Admission {
        Admissions::Ticket connection;
        Admissions::Ticket handshake;
        std::string owner; // empty for a remote peer

        // The peer as a refusal's line names it.
        std::string peer(const WebSocket& webSocket) const;
        // The line about the peer once its handshake has succeeded.
        void logAccepted(const WebSocket& webSocket) const;
    };
    using ConnectionCallback = std::function<void(std::shared_ptr<WebSocket>, Admission)>;
    using Duration = std::chrono::steady_clock::duration;

    // The wait after a failed accept.
    static constexpr std::chrono::seconds kDefaultAcceptPause{1};
    // A start that fails (the port held by another program, retried each
    // second) is logged once in this time; one line counts the rest.
    static constexpr std::chrono::seconds kBindLogWindow{60};

    // peers, which the listener shares with its session manager, is made for
    // this one alone when not given.
    SocketListener(boost::asio::io_context& ioService, const boost::asio::ip::tcp::endpoint& endpoint,
                   Duration acceptPause = kDefaultAcceptPause, std::shared_ptr<PeerAdmission> peers = nullptr);
    ~SocketListener();

    SocketListener(const SocketListener&) = delete;
    SocketListener& operator=(const SocketListener&) = delete;

    // Opens and binds a fresh acceptor, unless another socket holds the
    // port (one that listens on any of its addresses, say); a failure is
    // logged, closes it and makes the listener invalid until a later start
    // succeeds. Does nothing while the listener listens.
    void start();
    // Listens and accepts until stopped; callback gets every WebSocket that
    // passed the peer check. Does nothing on an invalid listener; while the
    // listener listens, only the callback is replaced.
    void listen(ConnectionCallback callback);
    // Ends the accept loop at once; the acceptor stays bound.
    void stopListening();
    // stopListening(), then closes the acceptor.
    void stop();

    bool isListening() const { return m_state == State::Accepting || m_state == State::Pausing; }
    bool isValid() const { return m_state != State::Failed; }

    // The peer check on an accepted socket: the new WebSocket, or null when
    // the peer is refused or cannot be served. The places the connection
    // takes go into admission.
    std::shared_ptr<WebSocket> createWebSocket(boost::asio::ip::tcp::socket& socket, Admission& admission);

private:
    enum class State {
        Closed,    // no acceptor open
        Failed,    // the last start failed; closed
        Bound,     // bound, not accepting
        Accepting, // one wait for a connection pending
        Pausing,   // after a failed accept, until the pause ends
    };

    void acceptNext();
    void onReadable(unsigned generation, const boost::system::error_code& error);
    void pause();
    bool isCurrent(unsigned generation) const { return generation == m_generation && isListening(); }

    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::ip::tcp::endpoint m_endpoint;
    State m_state = State::Closed;
    std::string m_owner;
    std::shared_ptr<PeerAdmission> m_peers;
    Duration m_acceptPause;
    boost::asio::steady_timer m_pauseTimer;
    LogRateLimiter m_bindLog;
    ConnectionCallback m_callback;
    // Counts the accept loops; completions of an ended one are ignored.
    unsigned m_generation = 0;
    // Completions still queued when the listener is gone find this expired.
    std::shared_ptr<char> m_lifetime = std::make_shared<char>();
};

} // namespace HV
