/*
 * Makes a private folder with mkdtemp under $TMPDIR (or /tmp) and gives a Cleanup a lambda that
 * removes it with everything in it; file() and makeFolder() only build paths, or make subfolders,
 * under that folder.
 */
#include "HVTestTempDir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace HV::Test {
namespace {

std::string makeTempFolder(const std::string& prefix)
{
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR also falls back to /tmp: prefix "hv-test" gives "/tmp/hv-test-XXXXXX", whose
    // six X's mkdtemp replaces.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp rewrites the template in place, so it needs this writable, NUL-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data()))
        throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    return buffer.data();
}

} // namespace

TempDir::TempDir(const std::string& prefix)
    : path_(makeTempFolder(prefix))
    , removal_([path = path_] {
        // A thread still writing there (a run stopped by a signal) can add a
        // file behind the removal: a few more passes take it too.
        std::error_code ignored;
        // symlink_status does not follow a link, so a link left at path still counts as present;
        // there are at most five passes.
        for (int pass = 0; pass < 5 && std::filesystem::symlink_status(path, ignored).type() !=
                                            std::filesystem::file_type::not_found;
             ++pass)
            std::filesystem::remove_all(path, ignored);
    })
{
}

std::string TempDir::file(const std::string& name) const
{
    return path_ + "/" + name;
}

std::string TempDir::makeFolder(const std::string& name) const
{
    std::string folder = file(name);
    // An existing entry counts as success, so repeated calls return the same path.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("mkdir " + folder + ": " + std::strerror(errno));
    return folder;
}

} // namespace HV::Test
