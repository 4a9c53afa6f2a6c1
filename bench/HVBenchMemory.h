#pragma once

// Memory figures of a running process, read from /proc.

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace HV::Bench {

// The resident set (VmRSS) of a process in KiB; -1 when it cannot be read.
inline long residentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

} // namespace HV::Bench
