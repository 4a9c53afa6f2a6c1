/*
 * Holds two Admissions pools and two log rate limiters for the endpoint. Connections go through
 * take() under the empty key, so one bound serves as both limits; TLS handshakes go through
 * takeFairly() keyed by the peer's address without its port. Refusals are logged only as the
 * limiters admit, and the limiters' callbacks report how many lines were held back.
 */
#include "HVPeerAdmission.h"

#include "HVLogHead.h"
#include "HVPlatform.h"
#include "HVSimpleLogger.h"

#include <sstream>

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
    // No key: every connection counts under the empty key against connectionLimit.
    Admissions::Ticket ticket = m_connections->take();
    // admit() is asked only on refusal, so accepted connections spend none of the warning rate.
    if (!ticket && m_boundLog.admit())
        HV_LOG_WARN("Connection " << remote << " closed at once: the service holds " << m_connections->limit()
                                  << " connections, its bound");
    return ticket;
}

Admissions::Ticket PeerAdmission::admitHandshake(const boost::asio::ip::tcp::endpoint& remote,
                                                 Admissions::TakenOver onTakenOver)
{
    // Only the address: several ports of one host share its bound of 8 handshakes.
    const std::string address = remote.address().to_string();
    Admissions::Ticket ticket = m_handshakes->takeFairly(address, std::move(onTakenOver));
    if (!ticket && mayLogRefusal()) {
        // Names the bound that refused: the address's own, else the total one with no address
        // holding more.
        if (m_handshakes->count(address) >= m_handshakes->perKeyLimit())
            HV_LOG_INFO("Refused VDI connection " << remote << ": " << m_handshakes->count(address)
                                                  << " TLS handshakes from its address are under way");
        else
            HV_LOG_INFO("Refused VDI connection " << remote << ": " << m_handshakes->count()
                                                  << " TLS handshakes are under way, none from an address holding more");
    }
    return ticket;
}

void PeerAdmission::logRefusal(const std::string& peer, const HandshakeOutcome& outcome)
{
    if (!mayLogRefusal())
        return;
    std::ostringstream origin;
    if (outcome.origin)
        // One value as the page sent it: a quote or a blank in it is no end.
        origin << ", origin \"" << LogHead(hideValueUserInfo(*outcome.origin), kOriginHead) << "\"";
    // The "; " separator appears only when detail is non-empty.
    HV_LOG_WARN("Refused " << peer << origin.str() << ": " << outcome.what << ": " << outcome.error.message()
                           << (outcome.detail.empty() ? "" : "; ") << outcome.detail);
}

namespace {

class AdmissionCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "admission"; }
    std::string message(int) const override
    {
        return "its place among the TLS handshakes went to a peer of another address";
    }
};

} // namespace

boost::system::error_code PeerAdmission::placeTakenOver()
{
    // One static category serves every call, and error_code compares categories by identity, so
    // codes from different calls compare equal; the value is 1 because 0 would read as success.
    static const AdmissionCategory category;
    return boost::system::error_code(1, category);
}

} // namespace HV
