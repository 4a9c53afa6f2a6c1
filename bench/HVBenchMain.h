#pragma once

// A benchmark's main: whatever ends a run early (a suite that cannot start,
// a peer that stops answering) is said on standard error in one line, once
// the run's children are stopped and its temporary folders removed, and the
// benchmark exits with 1.

#include <exception>
#include <iostream>

namespace HV::Bench {

template <class Run>
int runBenchmark(const char* name, Run&& run)
{
    try {
        return run();
    } catch (const std::exception& error) {
        std::cerr << name << ": " << error.what() << "; nothing more measured" << std::endl;
        return 1;
    }
}

} // namespace HV::Bench
