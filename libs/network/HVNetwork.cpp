/*
 * Formats TCP table rows and finds the process behind one established IPv4 connection. Addresses
 * are stored in host byte order, so they are converted back to network order for inet_ntop. The
 * MIB state number is mapped to its name. findProcessByTcpConnection searches a fresh table
 * snapshot with a predicate that requires the established flag and all four endpoint fields to
 * match.
 */
#include "HVNetwork.h"

#include "HVSimpleLogger.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>

namespace HV {
namespace Network {
namespace {

std::string dottedAddress(std::uint32_t hostOrder)
{
    in_addr address;
    address.s_addr = htonl(hostOrder);
    char text[INET_ADDRSTRLEN] = {};
    // An address inet_ntop cannot format prints as an empty string.
    return ::inet_ntop(AF_INET, &address, text, sizeof text) ? text : "";
}

} // namespace

const std::string& TcpConnectionInfo::stateName() const
{
    static const std::array<std::string, 13> names = {
        "UNKNOWN", "CLOSED",     "LISTEN",  "SYN_SENT", "SYN_RCVD",  "ESTAB",     "FIN_WAIT1",
        "FIN_WAIT2", "CLOSE_WAIT", "CLOSING", "LAST_ACK", "TIME_WAIT", "DELETE_TCB"};
    // 5 gives "ESTAB"; 0 and any value from 13 up give "UNKNOWN".
    return state < names.size() ? names[state] : names[0];
}

std::ostream& operator<<(std::ostream& out, const TcpConnectionInfo& info)
{
    return out << "    TCP " << dottedAddress(info.localAddress) << ":" << info.localPort << " --> "
               << dottedAddress(info.remoteAddress) << ":" << info.remotePort << " " << info.stateName() << ", PID "
               << info.pid;
}

std::uint32_t findProcessByTcpConnection(std::uint32_t localAddress, std::uint16_t localPort,
                                         std::uint32_t remoteAddress, std::uint16_t remotePort)
{
    HV_TRACE_ENTRY_FREE(localAddress, localPort, remoteAddress, remotePort);
    // Uses the default RowOwner::UserAndProcess, so the matched row's pid has been filled in.
    const boost::optional<TcpConnectionInfo> row = searchInTcpTable([&](const TcpConnectionInfo& info) {
        return info.established && info.localAddress == localAddress && info.localPort == localPort &&
               info.remoteAddress == remoteAddress && info.remotePort == remotePort;
    });
    // 0 both when no row matches and when the table cannot be read.
    return row ? row->pid : 0;
}

} // namespace Network
} // namespace HV
