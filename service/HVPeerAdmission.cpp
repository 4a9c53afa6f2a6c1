#include "HVPeerAdmission.h"

#include "HVSimpleLogger.h"

namespace HV {

PeerAdmission::PeerAdmission(boost::asio::io_context& ioService, std::size_t connectionLimit)
    : m_connections(Admissions::create(connectionLimit, connectionLimit))
    , m_handshakes(Admissions::create(kHandshakeLimit, kHandshakesPerAddress))
    , m_refusalLog(ioService, kRefusalLinesPerSecond,
                   [](std::size_t held) { HV_LOG_INFO(held << " more peers refused in the last second"); })
    , m_boundLog(ioService, kBoundWarningsPerSecond, [this](std::size_t held) {
        HV_LOG_INFO(held << " more connections closed in the last second: the service holds "
                         << m_connections->limit() << " connections");
    })
{
    HV_TRACE_ENTRY(connectionLimit);
}

// No trace entries below: they run for every connection a peer opens.

Admissions::Ticket PeerAdmission::admitConnection(const boost::asio::ip::tcp::endpoint& remote)
{
    Admissions::Ticket ticket = m_connections->take();
    if (!ticket && m_boundLog.admit())
        HV_LOG_WARN("Connection " << remote << " closed at once: the service holds " << m_connections->limit()
                                  << " connections, its bound");
    return ticket;
}

Admissions::Ticket PeerAdmission::admitHandshake(const boost::asio::ip::tcp::endpoint& remote)
{
    const std::string address = remote.address().to_string();
    Admissions::Ticket ticket = m_handshakes->take(address);
    if (!ticket && mayLogRefusal()) {
        if (m_handshakes->count() >= m_handshakes->limit())
            HV_LOG_INFO("Refused VDI connection " << remote << ": " << m_handshakes->count()
                                                  << " TLS handshakes are under way");
        else
            HV_LOG_INFO("Refused VDI connection " << remote << ": " << m_handshakes->count(address)
                                                  << " TLS handshakes from its address are under way");
    }
    return ticket;
}

} // namespace HV
