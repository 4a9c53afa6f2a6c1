#pragma once

// A program that includes this header runs in a network namespace of its
// own, entered before main() starts a thread, whose loopback interface also
// carries kRemotePeerAddress: an address outside 127.0.0.0/8, so that a peer
// there counts as remote while it stays on this machine.

#include <sched.h>

#include <cstdlib>

namespace HV::Test {

inline constexpr const char* kRemotePeerAddress = "192.0.2.2";

// False when the namespace or the address could not be made (it needs root).
inline const bool g_hasRemotePeerAddress = [] {
    return ::unshare(CLONE_NEWNET) == 0 &&
           std::system("ip link set lo up && ip addr add 192.0.2.2/32 dev lo") == 0;
}();

} // namespace HV::Test
