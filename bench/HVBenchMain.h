#pragma once

// A benchmark's main: whatever ends a run early (a suite that cannot start,
// a peer that stops answering) is said on standard error in one line, once
// the run's children are stopped and its temporary folders removed, and the
// benchmark exits with 1. SIGINT, SIGTERM, SIGHUP and SIGQUIT end the run's
// children at once; the run then unwinds as after a failure (its waits fail
// without their peers), removes what it made, says in one line that it was
// interrupted and ends as the signal would have; what it would print after
// the signal is dropped (see HV::Test::ChildProcess::stopChildrenOnSignals).

#include "HVTestChildProcess.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

namespace HV::Bench {

// How long an interrupted run may take to unwind before its pending
// cleanups run without it.
constexpr std::chrono::seconds kUnwindGrace{20};

// Each line of figures leaves as it is printed, before any output of the
// program: a stop signal drops what comes after it, never a figure printed
// before it.
inline const bool kLineBufferedOutput = std::setvbuf(stdout, nullptr, _IOLBF, 0) == 0;

// Whether a stop signal has come: a loop that waits on nothing of the run's
// children asks, and ends the run.
inline bool interrupted()
{
    return HV::Test::ChildProcess::stopSignal() != 0;
}

inline void throwIfInterrupted()
{
    if (interrupted())
        throw std::runtime_error("interrupted");
}

template <class Run>
int runBenchmark(const char* name, Run&& run)
{
    (void)kLineBufferedOutput;
    HV::Test::ChildProcess::stopChildrenOnSignals(kUnwindGrace, name);
    // A write to a peer that has gone fails, and the run unwinds.
    ::signal(SIGPIPE, SIG_IGN);
    int status = 1;
    try {
        status = run();
    } catch (const std::exception& error) {
        if (!interrupted())
            std::cerr << name << ": " << error.what() << "; nothing more measured" << std::endl;
    }
    HV::Test::ChildProcess::endOnStopSignal();
    return status;
}

} // namespace HV::Bench
