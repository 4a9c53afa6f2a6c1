// The main() of every test program. A signal that stops the program first
// stops its whole process tree and undoes what its tests made (see
// ChildProcess::stopChildrenOnSignals and Cleanup). The program and its
// children keep their temporary files in a folder of its own ($TMPDIR while
// it runs), removed at the end, so that what a child cannot clean up (a death
// test's child, a browser) goes with it. That folder also holds the home and
// runtime folders of the program and its children: nothing that a test, or
// the code it loads, writes below $HOME or the XDG folders reaches the
// runner's own, whatever the runner's environment names.
#include "HVTestChildProcess.h"
#include "HVTestTempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr const char* kOwnFolderVariable = "HV_TEST_TMPDIR";

// The program's temporary folder; none when the program was started by a
// test program (a death test's child), whose folder it shares.
std::unique_ptr<HV::Test::TempDir> ownTempFolder()
{
    const char* inherited = std::getenv(kOwnFolderVariable);
    const char* current = std::getenv("TMPDIR");
    if (inherited && current && std::strcmp(inherited, current) == 0)
        return nullptr;
    auto folder = std::make_unique<HV::Test::TempDir>("hv-tests");
    // Like /tmp: children that root's tests run as another user keep files
    // there too. Only root's sticky folder passes the folder rule above a
    // product or log folder: an ordinary user's stays private (0700).
    if (::geteuid() == 0)
        ::chmod(folder->path().c_str(), 01777);
    ::setenv("TMPDIR", folder->path().c_str(), 1);
    ::setenv(kOwnFolderVariable, folder->path().c_str(), 1);
    ::setenv("HOME", folder->makeFolder("home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", folder->makeFolder("run").c_str(), 1);
    // The other folders follow the home folder, as the tests that give
    // their children a home folder of their own expect.
    for (const char* variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        ::unsetenv(variable);
    return folder;
}

// Made before every other object with static storage (constructor priority
// 101 comes first), so that the folders those objects make from the
// environment are this program's own, and any variable they set stays set;
// removed after all of them have gone (their log files, for one).
const std::unique_ptr<HV::Test::TempDir>& ownFolders()
{
    static const auto folder = ownTempFolder();
    return folder;
}

__attribute__((constructor(101))) void makeOwnFolders()
{
    ownFolders();
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    HV::Test::ChildProcess::stopChildrenOnSignals();
    ownFolders();
    return RUN_ALL_TESTS();
}
