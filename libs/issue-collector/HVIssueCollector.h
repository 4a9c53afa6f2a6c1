#pragma once

#include <boost/filesystem/path.hpp>

#include <ctime>

namespace HV {
namespace IssueCollector {

// Gathers the TCP connections, the running processes and a copy of the log
// folder into a fresh private folder, packs them as "report" into
// downloadsDir()/halvo-softphone-report-<UTC time>-<version>.zip and returns
// the archive's path; empty on any failure (logged). Shows nothing itself.
boost::filesystem::path prepareReport();

// The archive's file name for a moment (seconds since 1970).
std::string reportFileName(std::time_t now);

} // namespace IssueCollector
} // namespace HV
