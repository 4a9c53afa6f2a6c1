#include "FolderTestSupport.h"
#include "HVTestUser.h"
#include "Linux/HVFoldersImpl.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace {

namespace fs = boost::filesystem;

// Whoever can rename entries of XDG_RUNTIME_DIR could swap halvophone/ between
// its check and its use: such a folder is passed over for the shared fallback.
TEST(RuntimeDirParentTest, AFolderAnotherUserCanChangeIsPassedOver)
{
    ASSERT_EQ(::geteuid(), 0u) << "giving a folder to another user needs root";
    HV::Test::OtherUser other("hvrtparent");
    ASSERT_TRUE(other.isCreated()) << other.error();
    ASSERT_NE(other.uid(), 0u);

    const auto folderOfMode = [](mode_t mode) {
        return [mode](const fs::path& parent) {
            fs::create_directory(parent);
            ::chmod(parent.c_str(), mode);
        };
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path& parent)> make;
        bool accepted;
        // After the folder's name in XDG_RUNTIME_DIR.
        const char* ending = "";
    };
    const auto linkToPrivateFolder = [&](const fs::path& parent) {
        folderOfMode(0700)(parent.parent_path() / "private");
        fs::create_directory_symlink(parent.parent_path() / "private", parent);
    };
    const Case cases[] = {
        {"this user's, private", folderOfMode(0700), true},
        {"this user's, others may enter", folderOfMode(0755), true},
        {"writable by everyone with the sticky bit", folderOfMode(01777), true},
        {"writable by everyone", folderOfMode(0777), false},
        {"writable by the group", folderOfMode(0770), false},
        {"another user's",
         [&](const fs::path& parent) {
             folderOfMode(0700)(parent);
             ASSERT_EQ(0, ::chown(parent.c_str(), other.uid(), other.gid()));
         },
         false},
        {"this user's, private, named with a final slash", folderOfMode(0700), true, "/"},
        {"a link to a private folder", linkToPrivateFolder, false},
        {"a link to a private folder, named with a final slash", linkToPrivateFolder, false, "/"},
        {"missing", [](const fs::path&) {}, false},
    };
    HV::Testing::SharedRuntimeFolder shared;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HV::Testing::TemporaryFolder root("hv-rt-parent");
        const fs::path parent = root.path() / "run";
        c.make(parent);
        HV::Testing::RuntimeVariable variable((parent.string() + c.ending).c_str());
        boost::system::error_code error;
        const fs::path folder = HV::Platform::runtimeDir(error);
        EXPECT_FALSE(error) << error.message();
        EXPECT_EQ(c.accepted ? parent / "halvophone" : shared.path(), folder);
        EXPECT_EQ(c.accepted, fs::exists(parent / "halvophone"));
    }
}

} // namespace
