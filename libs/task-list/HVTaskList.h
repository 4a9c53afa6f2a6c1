#pragma once

#include <boost/optional.hpp>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace HV {
namespace TaskList {

// One running process.
struct TaskInfo {
    std::uint32_t processId = 0;
    std::string processName;
    std::string owner; // HOST\login, or "<unknown>"
};

// " PROCESS '<name>', OWNER '<owner>', PID <id>"
std::ostream& operator<<(std::ostream& out, const TaskInfo& info);

// Hands every running process, in the system's order, to the predicate and
// returns the last one it accepted; every process is visited.
boost::optional<TaskInfo> searchInTable(std::function<bool(const TaskInfo&)> predicate);

} // namespace TaskList
} // namespace HV
