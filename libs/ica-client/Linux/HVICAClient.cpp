/*
 * Finds the IP address of the Citrix ICA client machine for this session and keeps it in an
 * ICAClient. The constructor reads the session id from the user's registry, then the ClientAddress
 * value under the machine's Session key. It keeps that address only if an established TCP
 * connection on an ICA port comes from it; otherwise it takes the remote address of this user's
 * own ICA connection from the TCP table. isValid() repeats the connection check on each call, so
 * an address can stop being valid after construction.
 */
#include "HVICAClient.h"

#include "HVRegistry.h"
#include "HVSimpleLogger.h"

#include <boost/asio/ip/address_v4.hpp>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <limits>

namespace HV {

namespace {

const char* const kSessionSfrKey = "SOFTWARE\\Citrix\\SessionSfr";
const char* const kSessionKey = "SOFTWARE\\Citrix\\Ica\\Session";
// Ports in the order tried: a matching connection on 2598 wins over one on 1494.
const unsigned short icaPorts[] = {2598, 1494};

} // namespace

namespace ICA {

std::string getICASessionId()
{
    if (!Registry::hasKey(Registry::Scope::User, kSessionSfrKey))
        return std::string();
    HV_LOG_DEBUG("found Citrix SessionSfr key in the registry");
    std::string name;
    // The session id is the name of the first subkey (index 0); a nonzero rc means no name was
    // read.
    if (const int rc = Registry::subkeyAt(Registry::Scope::User, kSessionSfrKey, 0, name)) {
        HV_LOG_WARN("unable to extract Citrix ICA session id, error " << rc);
        return std::string();
    }
    HV_LOG_DEBUG("found Citrix ICA session id: " << name);
    return name;
}

// Reads only the leading digits: "42abc" gives 42, "abc" and "" give 0, and "4294967296" gives 0
// because it passes the 32-bit maximum. The check after each digit keeps value at most 4294967295,
// so the next value * 10 + 9 still fits in 64 bits.
std::uint32_t parseSessionId(const std::string& id)
{
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (const char c : id) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            break;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max())
            return 0;
        ++digits;
    }
    return digits ? static_cast<std::uint32_t>(value) : 0;
}

std::string getClientIpFromRegistry()
{
    const std::string id = getICASessionId();
    std::string path = kSessionKey;
    // Without a session id the bare Session key itself is read.
    if (!id.empty())
        path += "\\" + id + "\\Connection";
    HV_LOG_DEBUG("Citrix connection registy key: " << path);
    if (!Registry::hasKey(Registry::Scope::Machine, path)) {
        HV_LOG_DEBUG("unable to open HKLM\\" << path << " key, error " << ENOENT);
        return std::string();
    }
    std::string address;
    if (const int rc = Registry::getString(Registry::Scope::Machine, path, "ClientAddress", address)) {
        HV_LOG_ERROR("unable to get ClientAddress value, error " << rc);
        return std::string();
    }
    // A value written with its terminating zero ends there.
    address = address.substr(0, address.find('\0'));
    HV_LOG_INFO("found Citrix ICA client address: " << address);
    return address;
}

std::string searchIcaConnection(const std::function<bool(unsigned short, const Network::TcpConnectionInfo&)>& predicate)
{
    // Every 2 s on the service's thread: the rows' uids, never their processes.
    for (const unsigned short port : icaPorts) {
        const auto row = Network::searchInTcpTable(
            [&predicate, port](const Network::TcpConnectionInfo& info) { return predicate(port, info); },
            Network::RowOwner::UserOnly);
        if (row)
            return boost::asio::ip::address_v4(row->remoteAddress).to_string();
    }
    return std::string();
}

bool hasIcaConnectionFrom(std::string address)
{
    boost::system::error_code error;
    const auto parsed = boost::asio::ip::make_address_v4(address, error);
    const std::uint32_t remote = error ? 0 : parsed.to_uint();
    const std::string found = searchIcaConnection([remote](unsigned short port, const Network::TcpConnectionInfo& row) {
        return row.established && row.localPort == port && row.remoteAddress == remote;
    });
    // Compared as text: the address must be written exactly as address_v4 prints it.
    return found == address;
}

std::string getClientIpFromTcpTable()
{
    // Only a connection of this user: another user's session on this machine
    // must not pick the client machine of this one.
    const std::uint32_t user = static_cast<std::uint32_t>(::geteuid());
    return searchIcaConnection([user](unsigned short port, const Network::TcpConnectionInfo& row) {
        return row.established && row.localPort == port && row.uid == user;
    });
}

} // namespace ICA

ICAClient::ICAClient()
{
    HV_TRACE_ENTRY();
    const std::string id = ICA::getICASessionId();
    if (!id.empty()) {
        m_sessionId = ICA::parseSessionId(id);
        // A session id made only of zeros, such as "000", is a real 0 and draws no warning.
        if (m_sessionId == 0 && id.find_first_not_of('0') != std::string::npos)
            HV_LOG_WARN("Citrix ICA session id is not a number: " << id);
    }
    m_ipAddress = ICA::getClientIpFromRegistry();
    if (!m_ipAddress.empty()) {
        HV_LOG_INFO("client IP address is extracted from Citrix reg key: " << m_ipAddress);
        // A registry address with no live ICA connection from it is dropped, and the TCP table is
        // asked instead.
        if (!ICA::hasIcaConnectionFrom(m_ipAddress)) {
            HV_LOG_INFO("there is no ICA connection from found IP");
            m_ipAddress.clear();
        }
    }
    if (m_ipAddress.empty())
        m_ipAddress = ICA::getClientIpFromTcpTable();
    if (m_ipAddress.empty())
        HV_LOG_INFO("Citrix client IP address is not found");
}

std::string ICAClient::ipAddress() const
{
    return m_ipAddress;
}

bool ICAClient::isValid() const
{
    // Rechecks the TCP table on every call, so the result can change as connections come and go.
    return !m_ipAddress.empty() && ICA::hasIcaConnectionFrom(m_ipAddress);
}

} // namespace HV
