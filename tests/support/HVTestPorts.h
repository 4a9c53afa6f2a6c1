#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace HV::Test {

enum class Transport { Udp, Tcp };

// One socket a peer will bind: `transport` on the chosen port plus `offset`.
struct PortUse {
    Transport transport;
    unsigned offset = 0;
};

// A port P on 127.0.0.1 where every use in `uses` (P + offset) can be bound
// now; 0 when none was found. Another process may still take it before the
// peer binds it, so fixtures retry their start on a fresh port.
std::uint16_t freeLoopbackPort(const std::vector<PortUse>& uses);
std::uint16_t freeLoopbackPort(Transport transport);

// Whether a process of group `pgid` holds a socket bound to `port` (any
// local address; for TCP a listening one).
bool processGroupHoldsPort(pid_t pgid, Transport transport, std::uint16_t port);

} // namespace HV::Test
