// The child program of the process tests. Its first act is to read what it
// was started with, from itself and before it starts anything: its open
// descriptors and where the standard ones lead, its blocked and ignored
// signals, its folder, its arguments and the name the kernel gave it. Then it
// takes its file's name as every program of the suite does, and writes it all
// to its standard output, one "key value" line each:
//
//   descriptors 0 1 2
//   fd0 /dev/null          (one line for each open descriptor)
//   blocked 0000000000000000
//   ignored 0000000000000000
//   folder /the/working/folder
//   argv <each argument on a line of its own>
//   started-as 7
//   named hv-process-repo
//
// It ends with exit code 0, or 1 when it could not read its own state.

#include "Linux/HVPlatformImpl.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The open descriptors, without the one that lists them.
bool openDescriptors(std::vector<int>& descriptors)
{
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder)
        return false;
    const int listing = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != listing)
            descriptors.push_back(fd);
    }
    ::closedir(folder);
    std::sort(descriptors.begin(), descriptors.end());
    return true;
}

std::string target(int fd)
{
    char path[PATH_MAX];
    const ssize_t size = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
    return size > 0 ? std::string(path, static_cast<std::size_t>(size)) : std::string("?");
}

// The value of a "Key:\tvalue" line of /proc/self/status.
std::string statusField(const std::string& key)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, key.size() + 1, key + ":") == 0)
            return line.substr(line.find_first_not_of(" \t", key.size() + 1));
    }
    return "?";
}

std::string commandName()
{
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

std::string currentFolder()
{
    char path[PATH_MAX];
    return ::getcwd(path, sizeof path) ? std::string(path) : std::string("?");
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<int> descriptors;
    const bool listed = openDescriptors(descriptors);
    std::vector<std::string> targets;
    for (const int fd : descriptors)
        targets.push_back(target(fd));
    const std::string blocked = statusField("SigBlk");
    const std::string ignored = statusField("SigIgn");
    const std::string startedAs = commandName();
    const std::string folder = currentFolder();

    HV::Platform::keepProgramName();

    std::string report = "descriptors";
    for (const int fd : descriptors)
        report += " " + std::to_string(fd);
    report += "\n";
    for (std::size_t i = 0; i < descriptors.size(); ++i)
        report += "fd" + std::to_string(descriptors[i]) + " " + targets[i] + "\n";
    report += "blocked " + blocked + "\nignored " + ignored + "\nfolder " + folder + "\n";
    for (int i = 0; i < argc; ++i)
        report += std::string("argv ") + argv[i] + "\n";
    report += "started-as " + startedAs + "\nnamed " + commandName() + "\n";
    std::fwrite(report.data(), 1, report.size(), stdout);
    return listed && std::fflush(stdout) == 0 ? 0 : 1;
}
