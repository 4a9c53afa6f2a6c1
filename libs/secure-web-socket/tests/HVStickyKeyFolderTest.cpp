// The installation's key in a folder that anyone can write but that has the
// sticky bit (as /tmp has): only root's such folder may hold it, as no one
// else can then take or replace the user's files there. Root makes the
// folder, a user of the test's own owns the key and judges it.

#include "HVKeyRefusals.h"
#include "HVWebSocketTestSupport.h"

#include "HVTestFiles.h"
#include "HVTestTempDir.h"
#include "HVTestUser.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

TEST(SecureWebSocketStickyFolder, AKeyInASharedStickyFolderIsUsedOnlyWhenTheFolderIsRoots)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    ASSERT_EQ(::geteuid(), 0u) << "a folder of root's for another user's key needs root";
    const HV::Test::OtherUser user("hvstky");
    ASSERT_TRUE(user.isCreated()) << user.error();
    const auto& made = HV::Test::installedTestCertificates();
    std::string certificate, key;
    ASSERT_TRUE(HV::Test::readTextFile(made.file("vdi.crt"), certificate));
    ASSERT_TRUE(HV::Test::readTextFile(made.file("vdi.key"), key));
    const struct {
        const char* name;
        bool isRoots; // else the user's own
        const char* refusal;
    } cases[] = {
        {"root's", true, nullptr},
        {"the user's own", false, " can be written by group or others and is not root's; "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HV::Test::TempDir root("hv-ws-sticky");
        ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
        const std::string folder = root.makeFolder("installation");
        for (const auto& [name, text, mode] :
             {std::tuple{"vdi.key", key, 0600u}, std::tuple{"vdi.crt", certificate, 0644u}}) {
            ASSERT_TRUE(HV::Test::writeTextFile(folder + "/" + name, text, mode));
            ASSERT_EQ(::chown((folder + "/" + name).c_str(), user.uid(), user.gid()), 0);
        }
        if (!c.isRoots) {
            ASSERT_EQ(::chown(folder.c_str(), user.uid(), user.gid()), 0);
        }
        ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
        const std::string expected =
            c.refusal ? "private key " + folder + "/vdi.key not used: " + folder + c.refusal : "";
        const uid_t uid = user.uid();
        const gid_t gid = user.gid();
        EXPECT_EXIT(
            {
                if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                    std::_Exit(100);
                std::_Exit(HV::Test::refusedConstructors(folder, expected));
            },
            ::testing::ExitedWithCode(c.refusal ? 2 : 0), "");
    }
}

} // namespace
