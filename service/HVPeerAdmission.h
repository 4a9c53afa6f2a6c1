#pragma once

#include "HVAdmissions.h"
#include "HVLogRateLimiter.h"
#include "HVWebSocket.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace HV {

// What the service's endpoint knows of its peers: the bound on
// the connections held open, the bound on the TLS handshakes under way with
// remote peers (in all and per address, given fairly), and the log of
// refused peers, one line each that names the cause, kept to a few lines a
// second whatever a flood of them does.
//
// Runs on the service's I/O thread; tickets are given back there.
class PeerAdmission {
public:
    // Connections the service holds open, those still in their handshake too.
    static constexpr std::size_t kConnectionLimit = 1024;
    // TLS handshakes under way with remote peers, in all and from one
    // address: each holds about 90 KiB until it ends, at the latest after
    // the handshake time-out.
    static constexpr std::size_t kHandshakeLimit = 64;
    static constexpr std::size_t kHandshakesPerAddress = 8;
    // Lines a second about refused peers; one line a second counts the rest.
    static constexpr std::size_t kRefusalLinesPerSecond = 5;
    // The head of a refused page's Origin that its line shows.
    static constexpr std::size_t kOriginHead = 256;
    // Warnings a second about connections over the bound.
    static constexpr std::size_t kBoundWarningsPerSecond = 1;

    explicit PeerAdmission(boost::asio::io_context& ioService, std::size_t connectionLimit = kConnectionLimit);

    PeerAdmission(const PeerAdmission&) = delete;
    PeerAdmission& operator=(const PeerAdmission&) = delete;

    // A place among the open connections, or null when the service holds
    // as many as it may: the connection is to be closed at once.
    Admissions::Ticket admitConnection(const boost::asio::ip::tcp::endpoint& remote);
    // A place among the TLS handshakes under way, or null when the bound of
    // the peer's address is reached, or the bound in all while no address
    // holds more places than the peer's: the peer is refused. When the bound
    // in all is reached and an address holds more, a handshake of such an
    // address gives its place up (one whose peer has sent nothing while any
    // such is under way; of those, the oldest of the address holding the
    // most; Admissions::takeFairly): its onTakenOver runs at once, to close
    // its connection (with placeTakenOver() as reason).
    Admissions::Ticket admitHandshake(const boost::asio::ip::tcp::endpoint& remote,
                                      Admissions::TakenOver onTakenOver);
    // Whether the line about a refused peer may be logged now; when not, it
    // is counted.
    bool mayLogRefusal() { return m_refusalLog.admit(); }
    // The refusal of a connection in its handshake, in one line that names
    // peer, the Origin it named (masked, its head) and why, when the refusal
    // log lets it.
    void logRefusal(const std::string& peer, const HandshakeOutcome& outcome);

    // Why a handshake ended when its place was taken over.
    static boost::system::error_code placeTakenOver();

private:
    std::shared_ptr<Admissions> m_connections;
    std::shared_ptr<Admissions> m_handshakes;
    LogRateLimiter m_refusalLog;
    LogRateLimiter m_boundLog;
};

} // namespace HV
