#pragma once

#include <boost/optional.hpp>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace HV {
namespace Network {

// One row of the IPv4 TCP table. Addresses and ports are in host byte order
// (127.0.0.1 has 127 in its most significant byte); state is the MIB TCP state
// number (1 CLOSED ... 5 ESTAB ... 12 DELETE_TCB).
struct TcpConnectionInfo {
    static constexpr std::uint32_t kUnknownUid = 0xFFFFFFFFu;

    std::uint32_t pid = 0;
    // The user that owns the socket, as the kernel records it (an accepted
    // connection belongs to the listener's user); kUnknownUid when unknown
    // and for a socket that no process holds (one not accepted yet).
    std::uint32_t uid = kUnknownUid;
    std::uint32_t state = 0;
    bool established = false;
    std::uint32_t localAddress = 0;
    std::uint16_t localPort = 0;
    std::uint32_t remoteAddress = 0;
    std::uint16_t remotePort = 0;

    // "CLOSED", "LISTEN", ... "DELETE_TCB", or "UNKNOWN" for any other state.
    const std::string& stateName() const;
};

// "    TCP <local address>:<port> --> <remote address>:<port> <state name>, PID <pid>"
std::ostream& operator<<(std::ostream& out, const TcpConnectionInfo& info);

// What a snapshot tells of each row's owner. The uid is always there: the
// kernel records it with the socket. The pid is found only by reading the
// descriptors of every process (/proc/<pid>/fd), which costs as much as the
// machine has processes and misses those that may not be read: UserOnly
// leaves it 0.
enum class RowOwner { UserAndProcess, UserOnly };

// The first row of a fresh snapshot, sorted by local address and port, then
// remote address and port, that the predicate accepts; empty when none does or
// when the table cannot be read.
boost::optional<TcpConnectionInfo> searchInTcpTable(std::function<bool(const TcpConnectionInfo&)> predicate,
                                                    RowOwner owner = RowOwner::UserAndProcess);

// The process that owns the established connection whose own end is
// localAddress:localPort and whose other end is remoteAddress:remotePort (host
// byte order); 0 when there is none. For the peer of an accepted socket, pass the
// socket's remote endpoint as the local end and its local endpoint as the remote end.
std::uint32_t findProcessByTcpConnection(std::uint32_t localAddress, std::uint16_t localPort,
                                         std::uint32_t remoteAddress, std::uint16_t remotePort);

// The user id owning the socket of the established connection whose own end is
// localAddress:localPort and whose other end is remoteAddress:remotePort (host
// byte order), read from the kernel's record of that one socket; empty when
// there is no such connection.
boost::optional<std::uint32_t> findUserByTcpConnection(std::uint32_t localAddress, std::uint16_t localPort,
                                                       std::uint32_t remoteAddress, std::uint16_t remotePort);

} // namespace Network
} // namespace HV
