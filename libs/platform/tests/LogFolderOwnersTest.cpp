#include "FolderTestSupport.h"
#include "HVPlatform.h"
#include "HVSimpleLogger.h"
#include "HVTestUser.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

namespace fs = boost::filesystem;

void giveTo(const HV::Test::OtherUser& owner, const fs::path& folder, mode_t mode)
{
    fs::create_directories(folder);
    ASSERT_EQ(0, ::chown(folder.c_str(), owner.uid(), owner.gid())) << folder;
    ASSERT_EQ(0, ::chmod(folder.c_str(), mode)) << folder;
}

// Logs one record as a program of the suite does; "logged", or why the log
// folder was refused.
std::string logOnce()
{
    try {
        HV::SimpleLogger::initialize("Program", HV::SimpleLogger::Cleanup::Later);
    } catch (const std::exception& e) {
        return e.what();
    }
    HV_LOG_INFO("logged");
    HV::SimpleLogger::shutdown();
    return "logged";
}

// The log folder that HV_SOFTPHONE_LOG_DIR names is judged, and used, where
// the kernel takes its path: a ".." after a link leads to the parent of the
// link's target, never to the folder its text names. The user has home/lnk
// leading into the neighbour's folder that anyone can write, beside one the
// neighbour prepared, and home/own leading into a folder of the user's.
TEST(LogFolderOwnersTest, ALogFolderIsJudgedAndUsedWhereTheKernelTakesItsPath)
{
    ASSERT_EQ(::geteuid(), 0u) << "adding users needs root";
    const HV::Test::OtherUser user("hvlgown");
    const HV::Test::OtherUser neighbour("hvlgnb");
    ASSERT_TRUE(user.isCreated()) << user.error();
    ASSERT_TRUE(neighbour.isCreated()) << neighbour.error();

    const struct {
        const char* name;
        const char* logs; // HV_SOFTPHONE_LOG_DIR, under the case's folder
        const char* used; // where the logs go; null: refused
    } cases[] = {
        {"lnk into the neighbour's folder that anyone can write", "home/lnk/../vlogs", nullptr},
        {"own into a folder of the user's", "home/own/../vlogs", "mine/vlogs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HV::Testing::TemporaryFolder root("hv-log-owners");
        ASSERT_EQ(0, ::chmod(root.path().c_str(), 0755));
        giveTo(user, root.path() / "home", 0755);
        giveTo(user, root.path() / "mine", 0755);
        giveTo(user, root.path() / "mine/sub", 0755);
        giveTo(neighbour, root.path() / "nb", 0755);
        giveTo(neighbour, root.path() / "nb/shared", 0777);
        giveTo(neighbour, root.path() / "nb/vlogs", 0777);
        fs::create_directory_symlink(root.path() / "nb/shared", root.path() / "home/lnk");
        fs::create_directory_symlink(root.path() / "mine/sub", root.path() / "home/own");

        const std::string home = (root.path() / "home").string();
        const std::string logs = (root.path() / c.logs).string();
        const uid_t uid = user.uid();
        const gid_t gid = user.gid();
        const std::string got =
            HV::Testing::inChild({{"HOME", home.c_str()}, {"HV_SOFTPHONE_LOG_DIR", logs.c_str()}}, [uid, gid] {
                if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                    return std::string("<cannot become the user>");
                return logOnce();
            });
        if (c.used) {
            EXPECT_EQ(got, "logged");
            EXPECT_FALSE(fs::is_empty(root.path() / c.used / "Program"));
        } else {
            EXPECT_NE(got.find(" (where " + home + "/lnk leads)"), std::string::npos) << got;
        }
        // Nothing in the neighbour's folders, nor in the one the text names.
        EXPECT_TRUE(fs::is_empty(root.path() / "nb/vlogs"));
        EXPECT_TRUE(fs::is_empty(root.path() / "nb/shared"));
        EXPECT_FALSE(fs::exists(root.path() / "home/vlogs"));
    }
}

// The log folder passed its check, and is swapped, over and over, for a
// look-alike of the neighbour's that anyone can write. The logger writes
// into the folder its check opened, or is refused when the check met the
// look-alike: never into the look-alike.
TEST(LogFolderOwnersTest, ALogFolderSwappedAfterItsCheckIsNeverWrittenTo)
{
    ASSERT_EQ(::geteuid(), 0u) << "adding a user needs root";
    const HV::Test::OtherUser neighbour("hvlgswap");
    ASSERT_TRUE(neighbour.isCreated()) << neighbour.error();
    HV::Testing::TemporaryFolder root("hv-log-swap");
    const fs::path logs = root.path() / "logs", lookAlike = root.path() / "look-alike";
    fs::create_directory(logs);
    ASSERT_EQ(0, ::chmod(logs.c_str(), 0700));
    giveTo(neighbour, lookAlike, 0777);

    const std::string logsText = logs.string();
    const std::string got = HV::Testing::inChild({{"HV_SOFTPHONE_LOG_DIR", logsText.c_str()}}, [&] {
        // Longer than the case's usual bound: many starts on a loaded machine.
        ::alarm(300);
        std::atomic<bool> swapping{true};
        std::thread swapper([&] {
            while (swapping)
                ::renameat2(AT_FDCWD, logs.c_str(), AT_FDCWD, lookAlike.c_str(), RENAME_EXCHANGE);
        });
        std::size_t logged = 0;
        for (int start = 0; start < 300; ++start)
            logged += logOnce() == "logged";
        swapping = false;
        swapper.join();
        return std::to_string(logged);
    });
    ASSERT_EQ(got.find_first_not_of("0123456789"), std::string::npos) << got;
    EXPECT_GT(std::stoul(got), 0u) << "never logged";
    // Whichever name it has now, the look-alike is the neighbour's.
    struct stat status {};
    ASSERT_EQ(0, ::stat(lookAlike.c_str(), &status));
    const fs::path neighbours = status.st_uid == neighbour.uid() ? lookAlike : logs;
    EXPECT_TRUE(fs::is_empty(neighbours)) << "the logger wrote into the neighbour's look-alike";
}

} // namespace
