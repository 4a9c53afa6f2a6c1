#pragma once

// Memory figures of a running process, read from /proc.

#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <fstream>
#include <string>

namespace HV::Bench {

// The sum of the fields of a /proc file of a process that start with one of
// the names (each with its colon), in KiB; -1 when none can be read.
inline long procFieldsKiB(pid_t pid, const char* file, std::initializer_list<const char*> names)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    long sum = -1;
    while (std::getline(status, line)) {
        for (const char* name : names) {
            const std::size_t length = std::strlen(name);
            if (line.compare(0, length, name) == 0)
                sum = std::max(sum, 0L) + std::strtol(line.c_str() + length, nullptr, 10);
        }
    }
    return sum;
}

// The resident set (VmRSS) of a process in KiB; -1 when it cannot be read.
inline long residentKiB(pid_t pid)
{
    return procFieldsKiB(pid, "status", {"VmRSS:"});
}

// The part of the resident set no other process shares (its own heap and
// stacks, and the pages of files it changed); the rest are pages of shared
// libraries that every process using them maps.
inline long privateKiB(pid_t pid)
{
    return procFieldsKiB(pid, "smaps_rollup", {"Private_Clean:", "Private_Dirty:"});
}

} // namespace HV::Bench
