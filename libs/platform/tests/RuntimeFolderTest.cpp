/*
 * Checks that runtimeDir makes and returns a private halvophone folder under XDG_RUNTIME_DIR, that
 * without the variable it returns the shared folder, and that an existing halvophone entry that is
 * not a private real folder is refused with an empty path and a specific errno. Each test sets the
 * variable through RuntimeVariable over a fresh TemporaryFolder.
 */
#include "FolderTestSupport.h"
#include "HVFolders.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>

namespace {

namespace fs = boost::filesystem;
using HV::Platform::runtimeDir;

// lstat reports a link's own mode rather than its target's; masking with 07777 keeps the
// permission, setuid, setgid and sticky bits and drops the file type.
mode_t modeOf(const fs::path& path)
{
    struct stat status;
    EXPECT_EQ(0, ::lstat(path.c_str(), &status));
    return status.st_mode & 07777;
}

TEST(RuntimeDirTest, IsCreatedPrivateUnderXdgRuntimeDir)
{
    HV::Testing::TemporaryFolder base("hv-rt");
    HV::Testing::RuntimeVariable variable(base.path().c_str());
    // With a zero umask a 0700 result shows runtimeDir sets the mode itself instead of the umask
    // clearing bits.
    const mode_t previousMask = ::umask(0);
    boost::system::error_code error;
    const fs::path folder = runtimeDir(error);
    ::umask(previousMask);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(base.path() / "halvophone", folder);
    EXPECT_EQ(0700u, modeOf(folder));
    // A second call takes the same folder.
    EXPECT_EQ(folder, runtimeDir(error));
    EXPECT_FALSE(error);
}

TEST(RuntimeDirTest, FallsBackToTmpWithoutXdgRuntimeDir)
{
    HV::Testing::RuntimeVariable variable(nullptr);
    HV::Testing::SharedRuntimeFolder shared;
    boost::system::error_code error;
    const fs::path folder = runtimeDir(error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(shared.path(), folder);
    EXPECT_EQ(0700u, modeOf(folder));
}

// Each case places something at base/halvophone before the call and names the errno expected:
// EACCES for a folder others may enter, ELOOP for a link even to a private folder, ENOTDIR for a
// plain file.
TEST(RuntimeDirTest, RefusesFoldersThatAreNotPrivate)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder, const fs::path& base)> make;
        int error;
    };
    const Case cases[] = {
        {"group and others may enter",
         [](const fs::path& folder, const fs::path&) {
             fs::create_directory(folder);
             ::chmod(folder.c_str(), 0755);
         },
         EACCES},
        {"a link to a private folder",
         [](const fs::path& folder, const fs::path& base) {
             fs::create_directory(base / "elsewhere");
             ::chmod((base / "elsewhere").c_str(), 0700);
             fs::create_symlink(base / "elsewhere", folder);
         },
         ELOOP},
        {"a file", [](const fs::path& folder, const fs::path&) { std::ofstream(folder.string()) << "x"; }, ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HV::Testing::TemporaryFolder base("hv-rt");
        HV::Testing::RuntimeVariable variable(base.path().c_str());
        c.make(base.path() / "halvophone", base.path());
        boost::system::error_code error;
        // A refusal gives an empty path, with the reason only in error.
        EXPECT_TRUE(runtimeDir(error).empty());
        EXPECT_EQ(c.error, error.value());
    }
}

} // namespace
