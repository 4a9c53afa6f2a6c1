#pragma once

#include "HVAdmissions.h"
#include "HVLogRateLimiter.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>

namespace HV {

// What both endpoints of the service share about their peers: the bound on
// the connections held open, the bound on the TLS handshakes under way with
// remote peers (in all and per address), and the log of refused peers, kept
// to a few lines a second whatever a flood of them does.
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
    // Warnings a second about connections over the bound.
    static constexpr std::size_t kBoundWarningsPerSecond = 1;

    explicit PeerAdmission(boost::asio::io_context& ioService, std::size_t connectionLimit = kConnectionLimit);

    PeerAdmission(const PeerAdmission&) = delete;
    PeerAdmission& operator=(const PeerAdmission&) = delete;

    // A place among the open connections, or null when the service holds
    // as many as it may: the connection is to be closed at once.
    Admissions::Ticket admitConnection(const boost::asio::ip::tcp::endpoint& remote);
    // A place among the TLS handshakes under way, or null when the bound in
    // all or that of the peer's address is reached: the peer is refused.
    Admissions::Ticket admitHandshake(const boost::asio::ip::tcp::endpoint& remote);
    // Whether the line about a refused peer may be logged now; when not, it
    // is counted.
    bool mayLogRefusal() { return m_refusalLog.admit(); }

private:
    std::shared_ptr<Admissions> m_connections;
    std::shared_ptr<Admissions> m_handshakes;
    LogRateLimiter m_refusalLog;
    LogRateLimiter m_boundLog;
};

} // namespace HV
