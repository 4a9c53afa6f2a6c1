#pragma once

// Port 8083 for a benchmark alone: a network namespace of its own (as root,
// or inside a user namespace that maps only this user), else the machine's
// port while nothing holds it. A port that another program holds (a running
// suite, any listener) is never used: its traffic would mix with the
// benchmark's, or go unanswered.

#include <cstdint>

namespace HV::Bench {

constexpr std::uint16_t kServicePort = 8083;

// Call first in main. Whether port 8083 is the benchmark's, saying which way
// on standard error; false, with the reason, when another program holds it
// and no namespace could be had: the benchmark then ends before it starts or
// sends anything. A user namespace takes a process of one thread, which a
// program that has loaded log4cplus is not: the benchmark then runs again
// inside one, in a child that a single-threaded fork made, and this process
// ends with that run's status.
// Without userNamespace, a user other than root gets no namespace: a program
// that judges folders by their owners (the supervisor) sees root's folders
// in one as nobody's.
bool ownServicePort(char** argv, bool userNamespace = true);

} // namespace HV::Bench
