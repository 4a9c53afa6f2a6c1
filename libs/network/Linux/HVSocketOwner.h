#pragma once

// The user owning one TCP connection, from the kernel's record of that socket.

#include <boost/optional.hpp>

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

enum class LookupResult { Found, NotFound, Failed };

// One NETLINK_SOCK_DIAG request for exactly this IPv4 connection. Found only for
// an established socket whose both ends match; Failed when the kernel cannot be
// asked (no sock_diag support, a malformed answer).
LookupResult socketDiagUid(const TcpEndpoints& endpoints, std::uint32_t& uid);

// The uid column of the established row of /proc/net/tcp (and the IPv4-mapped
// rows of /proc/net/tcp6) that matches both ends.
LookupResult tcpTableUid(const TcpEndpoints& endpoints, std::uint32_t& uid);

} // namespace Linux
} // namespace Network
} // namespace HV
