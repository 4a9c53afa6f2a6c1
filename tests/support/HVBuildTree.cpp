/*
 * Builds absolute paths under the build tree and source tree roots and keeps them in one
 * process-wide set, so each returned pointer stays valid until exit. It also checks whether a file
 * is mapped into the running process by scanning /proc/self/maps.
 */
#include "HVBuildTree.h"

#include <limits.h>
#include <stdlib.h>

#include <fstream>
#include <mutex>
#include <set>

extern const char* const kHvBuildTreeRoot;
extern const char* const kHvSourceTreeRoot;

namespace HV::Test {
namespace {

// Interned so that callers may keep the pointer.
const char* intern(std::string path)
{
    static std::mutex mutex;
    static std::set<std::string> paths;
    std::lock_guard<std::mutex> lock(mutex);
    // std::set nodes never move, so c_str() of an element stays valid. Inserting a path that is
    // already there returns the pointer of the existing element.
    return paths.insert(std::move(path)).first->c_str();
}

std::string below(const char* root, const std::string& relative)
{
    // An empty relative path yields the root itself, with no trailing slash.
    return relative.empty() ? std::string(root) : std::string(root) + "/" + relative;
}

} // namespace

const char* builtFile(const std::string& relative)
{
    return intern(below(kHvBuildTreeRoot, relative));
}

const char* sourceFile(const std::string& relative)
{
    return intern(below(kHvSourceTreeRoot, relative));
}

bool isMappedHere(const std::string& path)
{
    char real[PATH_MAX];
    if (!::realpath(path.c_str(), real))
        return false;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const std::size_t slash = line.find('/');
        // The text from the first slash to the end of the line is the mapping's pathname column.
        // It is compared with the resolved path, so a path reached through symlinks still matches.
        if (slash != std::string::npos && line.compare(slash, std::string::npos, real) == 0)
            return true;
    }
    return false;
}

} // namespace HV::Test
