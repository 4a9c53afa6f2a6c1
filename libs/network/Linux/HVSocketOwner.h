#pragma once

// The user owning one TCP connection, from the kernel's record of that socket.

#include <boost/optional.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace HV {
namespace Network {
namespace Linux {

struct TcpEndpoints {
    std::uint32_t localAddress = 0;
    std::uint16_t localPort = 0;
    std::uint32_t remoteAddress = 0;
    std::uint16_t remotePort = 0;
};

// Unavailable: the kernel has no socket diagnostics for the connection's
// family and protocol (inet_diag or tcp_diag is a module that cannot be
// loaded in a container, with kernel.modules_disabled, when blacklisted).
enum class LookupResult { Found, NotFound, Unavailable, Failed };

// Which of the kernel's socket diagnostics are asked: those of TCP over IPv4.
// A family or protocol that the kernel has no diagnostics for is answered as
// on a machine whose diagnostics modules cannot be loaded.
struct Diagnostics {
    std::uint8_t family = AF_INET;
    std::uint8_t protocol = IPPROTO_TCP;
};

// One NETLINK_SOCK_DIAG request for exactly this IPv4 connection. Found only for
// an established socket whose both ends match and that a process holds (a
// connection not accepted yet is no one's); Failed when the kernel cannot be
// asked (no sock_diag support, a malformed answer).
LookupResult socketDiagUid(const TcpEndpoints& endpoints, std::uint32_t& uid, const Diagnostics& diagnostics = {});

// The uid column of the established row of /proc/net/tcp (and the IPv4-mapped
// rows of /proc/net/tcp6) that matches both ends; NotFound for a row that no
// process holds.
LookupResult tcpTableUid(const TcpEndpoints& endpoints, std::uint32_t& uid);

// The owner of the connection: the kernel's diagnostics asked first, the TCP
// tables where those cannot answer; empty when there is no such connection or
// no process holds it.
boost::optional<std::uint32_t> connectionUid(const TcpEndpoints& endpoints, const Diagnostics& diagnostics = {});

} // namespace Linux
} // namespace Network
} // namespace HV
