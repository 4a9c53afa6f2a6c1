/*
 * Checks which folder HV::Platform::runtimeDir picks when the XDG_RUNTIME_DIR folder is unfit,
 * when a neighbour made halvophone/ first in a sticky shared parent, or when another user took the
 * shared fallback first. Each case builds its folders under a fresh TemporaryFolder, hands the
 * path to RuntimeVariable and compares the result with the expected folder. The first two tests
 * compare against one SharedRuntimeFolder made before their loop. The third drops to another user
 * inside inChild and reads back the chosen folder and its mode as one string. All three need root
 * to chown folders to other users or to change user.
 */
#include "FolderTestSupport.h"
#include "HVTestUser.h"
#include "HVFolders.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <grp.h>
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
    // With a uid of 0 the "another user's" folder would belong to the running root user, so that
    // case would check nothing.
    ASSERT_NE(other.uid(), 0u);

    // Yields a maker for a folder of one mode; chmod runs after creation so the umask cannot strip
    // bits such as 01777 or the group and others write bits.
    const auto folderOfMode = [](mode_t mode) {
        return [mode](const fs::path& parent) {
            fs::create_directory(parent);
            ::chmod(parent.c_str(), mode);
        };
    };
    // With accepted, runtimeDir must return parent/halvophone and create it; otherwise it must
    // return the shared folder and create nothing under parent.
    struct Case {
        const char* name;
        std::function<void(const fs::path& parent)> make;
        bool accepted;
        // After the folder's name in XDG_RUNTIME_DIR.
        const char* ending = "";
    };
    // The target "private" is a fit 0700 folder beside parent, but parent itself is a link to it,
    // so the named folder is a link and must be refused whether or not a final slash follows it.
    const auto linkToPrivateFolder = [&](const fs::path& parent) {
        folderOfMode(0700)(parent.parent_path() / "private");
        fs::create_directory_symlink(parent.parent_path() / "private", parent);
    };
    // The sticky 01777 case is accepted because others cannot rename entries they do not own
    // there, while 0777 and 0770 let others rename them and are refused.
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
    // Made once, so every refused case expects the same shared path.
    HV::Testing::SharedRuntimeFolder shared;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh root per case keeps one case's folders and links from reaching the next.
        HV::Testing::TemporaryFolder root("hv-rt-parent");
        const fs::path parent = root.path() / "run";
        c.make(parent);
        // For the final slash cases the text is parent plus "/", such as ".../run/", while the
        // expected folder below is still parent / "halvophone".
        HV::Testing::RuntimeVariable variable((parent.string() + c.ending).c_str());
        boost::system::error_code error;
        const fs::path folder = HV::Platform::runtimeDir(error);
        EXPECT_FALSE(error) << error.message();
        EXPECT_EQ(c.accepted ? parent / "halvophone" : shared.path(), folder);
        // Refused cases must leave parent without a halvophone entry; for "missing" parent never
        // exists at all.
        EXPECT_EQ(c.accepted, fs::exists(parent / "halvophone"));
    }
}

// A neighbour who makes halvophone/ first in a sticky XDG_RUNTIME_DIR that
// anyone can write into would keep every pipe from opening: the shared folder
// serves instead, as it would for a refused XDG_RUNTIME_DIR.
TEST(RuntimeDirParentTest, AFolderANeighbourMadeFirstInAStickySharedParentGivesWayToTheSharedFolder)
{
    ASSERT_EQ(::geteuid(), 0u) << "adding users needs root";
    const HV::Test::OtherUser neighbour("hvrtsticky");
    ASSERT_TRUE(neighbour.isCreated()) << neighbour.error();
    HV::Testing::SharedRuntimeFolder shared;
    // Both modes belong to the neighbour, so even a halvophone/ that would let this user in, 0777,
    // must give way.
    for (const mode_t mode : {0700, 0777}) {
        SCOPED_TRACE(mode);
        HV::Testing::TemporaryFolder root("hv-rt-sticky");
        const fs::path parent = root.path() / "run";
        fs::create_directory(parent);
        // Set after creation so the sticky, world-writable mode survives the umask.
        ASSERT_EQ(0, ::chmod(parent.c_str(), 01777));
        fs::create_directory(parent / "halvophone");
        ASSERT_EQ(0, ::chown((parent / "halvophone").c_str(), neighbour.uid(), neighbour.gid()));
        ASSERT_EQ(0, ::chmod((parent / "halvophone").c_str(), mode));
        HV::Testing::RuntimeVariable variable(parent.c_str());
        boost::system::error_code error;
        const fs::path folder = HV::Platform::runtimeDir(error);
        EXPECT_FALSE(error) << error.message();
        // A refusal here is not an error: runtimeDir must return the shared folder with error
        // cleared.
        EXPECT_EQ(folder, shared.path());
    }
}

// Another user who makes /tmp/halvophone-<uid> first would keep every pipe
// from opening: a folder in the home folder serves instead, when the home
// folder is fit.
TEST(RuntimeDirParentTest, ASharedFolderAnotherUserTookFirstGivesWayToOneInTheHomeFolder)
{
    ASSERT_EQ(::geteuid(), 0u) << "adding users needs root";
    const HV::Test::OtherUser user("hvrtuser");
    const HV::Test::OtherUser neighbour("hvrtsquat");
    ASSERT_TRUE(user.isCreated()) << user.error();
    ASSERT_TRUE(neighbour.isCreated()) << neighbour.error();
    // The shared fallback name for the user's uid, created first and owned by the neighbour with
    // 0700 so the user cannot use it.
    const fs::path shared = "/tmp/halvophone-" + std::to_string(user.uid());
    ASSERT_TRUE(fs::create_directory(shared));
    const HV::Test::Cleanup removal([shared] { ::rmdir(shared.c_str()); });
    ASSERT_EQ(0, ::chown(shared.c_str(), neighbour.uid(), neighbour.gid()));
    ASSERT_EQ(0, ::chmod(shared.c_str(), 0700));

    // 0755 is a fit home folder; 0777 lets others change it and must not be used.
    for (const mode_t homeMode : {0755, 0777}) {
        SCOPED_TRACE(homeMode);
        HV::Testing::TemporaryFolder root("hv-rt-squat");
        // The user, once root is dropped, must be able to pass through root to reach home.
        ASSERT_EQ(0, ::chmod(root.path().c_str(), 0755));
        const fs::path home = root.path() / "home";
        fs::create_directory(home);
        ASSERT_EQ(0, ::chown(home.c_str(), user.uid(), user.gid()));
        ASSERT_EQ(0, ::chmod(home.c_str(), homeMode));
        const std::string homeText = home.string();
        const uid_t uid = user.uid();
        const gid_t gid = user.gid();
        // setuid cannot be undone, so the change of user happens in the function handed to inChild
        // and not in the test's own process; HOME points at the prepared home.
        const std::string got = HV::Testing::inChild({{"HOME", homeText.c_str()}}, [uid, gid] {
            ::unsetenv("XDG_RUNTIME_DIR");
            // setgroups and setgid must come while still root, before setuid gives up the right to
            // change them.
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                return std::string("<cannot become the user>");
            boost::system::error_code error;
            const fs::path folder = HV::Platform::runtimeDir(error);
            // Zeroed so that when folder is empty and lstat fails, the mode part reads 0, giving
            // "|0".
            struct stat status{};
            ::lstat(folder.c_str(), &status);
            // For the fit home this gives ".../home/.halvophone-runtime|448", since
            // std::to_string(0700) is "448".
            return folder.string() + "|" + std::to_string(status.st_mode & 07777);
        });
        // The home folder must be fit as the product folders' are.
        EXPECT_EQ(got, homeMode == 0755 ? homeText + "/.halvophone-runtime|" + std::to_string(0700) : "|0");
    }
}

} // namespace
