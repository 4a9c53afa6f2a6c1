/*
 * Lists running processes on Linux by reading /proc. searchInTable first collects each numeric
 * entry as a process id, then builds a TaskInfo for each id with the owner from processOwner and a
 * name from the exe link, the command line or comm. The predicate sees every process, and the last
 * one it accepts is returned.
 */
#include "HVTaskList.h"

#include "HVSimpleLogger.h"
#include "Linux/HVPlatformImpl.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace HV {
namespace TaskList {

namespace {

std::string baseName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string readFirstLine(const std::string& path, char end)
{
    std::ifstream in(path, std::ios::binary);
    std::string text;
    std::getline(in, text, end);
    return text;
}

// The executable's file name; else the program named by the command line;
// else the kernel's short name (at most 15 characters).
std::string processName(const std::string& folder)
{
    char target[4096];
    // readlink adds no terminating zero, so the path is built from length; a failed or empty link
    // falls through to the command line.
    const ssize_t length = ::readlink((folder + "/exe").c_str(), target, sizeof(target) - 1);
    if (length > 0) {
        std::string path(target, static_cast<std::size_t>(length));
        const std::string deleted = " (deleted)";
        // The kernel appends " (deleted)" for a removed executable, so "/usr/bin/app (deleted)"
        // still gives "app".
        if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
            path.resize(path.size() - deleted.size());
        return baseName(path);
    }
    // cmdline holds NUL-separated arguments, so reading to the first NUL gives the program path;
    // kernel threads have none.
    const std::string command = readFirstLine(folder + "/cmdline", '\0');
    if (!command.empty())
        return baseName(command);
    return readFirstLine(folder + "/comm", '\n');
}

std::string accountByProcess(std::uint32_t processId)
{
    const std::string owner = processOwner(processId);
    return owner.empty() ? std::string("<unknown>") : owner;
}

bool isProcessId(const char* name, std::uint32_t& processId)
{
    if (!*name)
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(name, &end, 10);
    // Also rejects a leading sign or space that strtoul would accept, such as "+5" or " 5", and
    // pid 0.
    if (*end || errno || value == 0 || value > 0xFFFFFFFFUL || name[0] < '0' || name[0] > '9')
        return false;
    processId = static_cast<std::uint32_t>(value);
    return true;
}

} // namespace

boost::optional<TaskInfo> searchInTable(std::function<bool(const TaskInfo&)> predicate)
{
    HV_TRACE_ENTRY_FREE();
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
    if (!proc) {
        HV_LOG_ERROR("Unable to enumerate running processes, error: " << errno);
        return boost::none;
    }
    std::vector<std::uint32_t> processIds;
    while (const dirent* entry = ::readdir(proc.get())) {
        std::uint32_t processId = 0;
        if (isProcessId(entry->d_name, processId))
            processIds.push_back(processId);
    }
    boost::optional<TaskInfo> result;
    for (const std::uint32_t processId : processIds) {
        const std::string folder = "/proc/" + std::to_string(processId);
        TaskInfo info;
        info.processId = processId;
        info.owner = accountByProcess(processId);
        info.processName = processName(folder);
        // A later acceptance replaces an earlier one, so every process is still visited after a
        // match.
        if (predicate(info))
            result = info;
    }
    return result;
}

} // namespace TaskList
} // namespace HV
