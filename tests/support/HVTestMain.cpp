// The main() of every test program. A signal that stops the program first
// stops its whole process tree and undoes what its tests made (see
// ChildProcess::stopChildrenOnSignals and Cleanup). The program and its
// children keep their temporary files in a folder of its own ($TMPDIR while
// it runs), removed at the end, so that what a child cannot clean up (a death
// test's child, a browser) goes with it.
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
    return folder;
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    HV::Test::ChildProcess::stopChildrenOnSignals();
    // Static: removed after the objects with static storage that the tests
    // made (their log files, for one) have gone.
    static const auto folder = ownTempFolder();
    return RUN_ALL_TESTS();
}
