#include "HVBuildTree.h"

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
    return paths.insert(std::move(path)).first->c_str();
}

std::string below(const char* root, const std::string& relative)
{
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

} // namespace HV::Test
