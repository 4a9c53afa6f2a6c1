#pragma once

// Port 8083 for a benchmark alone: a network namespace of its own as root,
// else the machine's port while nothing holds it. A port that another
// program holds (a running suite, any listener) is never used: its traffic
// would mix with the benchmark's, or go unanswered.
//
// An ordinary user gets no namespace: one without root is only to be had
// inside a user namespace, where root's folders belong to the overflow user
// and the suite's folder check rightly refuses every folder below them.

#include <cstdint>

namespace HV::Bench {

constexpr std::uint16_t kServicePort = 8083;

// Call first in main. Whether port 8083 is the benchmark's, saying which way
// on standard error when it is the machine's; false, with the reason, when
// another program holds it: the benchmark then ends before it starts or
// sends anything.
bool ownServicePort();

} // namespace HV::Bench
