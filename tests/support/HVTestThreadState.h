#pragma once

// What a thread of a running process is doing, read from /proc: lets a test
// see that a retry loop has tried, failed and is pausing before the next try.

#include "HVTestWait.h"

#include <sys/syscall.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace HV::Test {

// Whether thread tid of process pid is in a sleep call right now.
inline bool isPausing(pid_t pid, pid_t tid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (!(in >> number))
        return false; // "running", or the thread is gone
    return number == SYS_nanosleep || number == SYS_clock_nanosleep;
}

// Polls until thread tid of process pid is pausing (true) or the timeout
// (scaled) has passed (false).
inline bool waitUntilPausing(pid_t pid, pid_t tid, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto deadline = deadlineAfter(timeout);
    while (!isPausing(pid, tid)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace HV::Test
