// The test user helper against the real user database tools: a database that
// another program holds locked, and a process that ends without removing the
// user it made.

#include "HVTestChildProcess.h"
#include "HVTestFiles.h"
#include "HVTestTempDir.h"
#include "HVTestUser.h"
#include "HVTestWait.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A copy of /etc with its owners and modes, taken while other tests may make
// users: their lock files are left out, and a file that their tools remove
// while it is copied is skipped.
::testing::AssertionResult copyEtc(const std::filesystem::path& to)
{
    namespace fs = std::filesystem;
    const fs::path etc("/etc");
    const auto copyAttributes = [](const fs::path& target, const struct stat& status) {
        if (::lchown(target.c_str(), status.st_uid, status.st_gid) != 0)
            return ::testing::AssertionFailure() << "lchown " << target << ": " << std::strerror(errno);
        if (!S_ISLNK(status.st_mode) && ::chmod(target.c_str(), status.st_mode & 07777) != 0)
            return ::testing::AssertionFailure() << "chmod " << target << ": " << std::strerror(errno);
        return ::testing::AssertionSuccess();
    };
    struct stat status {};
    if (::stat(etc.c_str(), &status) != 0 || !fs::create_directory(to))
        return ::testing::AssertionFailure() << "cannot make " << to;
    if (auto made = copyAttributes(to, status); !made)
        return made;
    std::error_code error;
    for (fs::recursive_directory_iterator it(etc, error), end; !error && it != end; it.increment(error)) {
        const fs::path from = it->path();
        if (from.extension() == ".lock")
            continue;
        if (::lstat(from.c_str(), &status) != 0) {
            if (errno == ENOENT)
                continue;
            return ::testing::AssertionFailure() << "lstat " << from << ": " << std::strerror(errno);
        }
        const fs::path target = to / from.lexically_relative(etc);
        std::error_code copyError;
        if (S_ISDIR(status.st_mode))
            fs::create_directory(target, copyError);
        else if (S_ISLNK(status.st_mode))
            fs::copy_symlink(from, target, copyError);
        else if (S_ISREG(status.st_mode))
            fs::copy_file(from, target, copyError);
        else
            continue;
        if (copyError == std::errc::no_such_file_or_directory)
            continue;
        if (copyError)
            return ::testing::AssertionFailure() << "copy " << from << ": " << copyError.message();
        if (auto made = copyAttributes(target, status); !made)
            return made;
    }
    if (error)
        return ::testing::AssertionFailure() << "reading /etc: " << error.message();
    return ::testing::AssertionSuccess();
}

// Runs body on a thread of its own in a mount namespace of its own, where a
// copy of /etc stands in for the machine's: the lock held there and the users
// made there never reach the machine's user database. Children started from
// that thread share its namespace.
void withPrivateUserDatabase(const std::function<void()>& body)
{
    ASSERT_EQ(::geteuid(), 0u) << "the user database's tools need root";
    const HV::Test::TempDir root("hv-etc");
    ASSERT_TRUE(copyEtc(root.file("etc")));
    std::thread([&]() {
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        ASSERT_EQ(::mount(root.file("etc").c_str(), "/etc", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        body();
    }).join();
}

TEST(OtherUserTest, ALockedUserDatabaseIsWaitedOutWithinTheBoundThenReported)
{
    const struct {
        const char* name;
        int heldSeconds;
        std::chrono::seconds bound;
        bool created;
    } cases[] = {
        {"released within the bound", 2, 30s, true},
        {"held past the bound", 600, 1s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name;
        withPrivateUserDatabase([&]() {
            // As the tools of the user database lock it: a file with the
            // holder's process id, linked to /etc/passwd.lock.
            HV::Test::ChildProcess holder;
            HV::Test::ChildOptions options;
            options.argv = {"sh", "-c",
                            "printf %s $$ > /etc/passwd.$$ && ln /etc/passwd.$$ /etc/passwd.lock && "
                            "rm /etc/passwd.$$ && echo held && sleep \"$0\"; rm -f /etc/passwd.lock",
                            std::to_string(c.heldSeconds)};
            const HV::Test::TempDir output("hv-lock");
            options.outputPath = output.file("holder.txt");
            ASSERT_TRUE(holder.start(options));
            ASSERT_TRUE(holder.waitForOutput("held", 10s));
            const auto start = std::chrono::steady_clock::now();
            {
                const HV::Test::OtherUser user("hvlocked", c.bound);
                const auto waited = std::chrono::steady_clock::now() - start;
                name = user.name();
                EXPECT_EQ(user.isCreated(), c.created) << user.error();
                if (c.created) {
                    EXPECT_GE(waited, std::chrono::milliseconds(c.heldSeconds * 1000 - 500));
                    EXPECT_NE(::getpwnam(name.c_str()), nullptr);
                } else {
                    EXPECT_GE(waited, c.bound);
                    EXPECT_NE(user.error().find("cannot lock /etc/passwd"), std::string::npos) << user.error();
                    EXPECT_NE(user.error().find("useradd: the user database stayed locked for "), std::string::npos)
                        << user.error();
                }
            }
            EXPECT_EQ(::getpwnam(name.c_str()), nullptr);
            holder.stop();
        });
        // The machine's database never saw it.
        EXPECT_EQ(::getpwnam(name.c_str()), nullptr);
    }
}

// Kills every child of this process, then this process.
void killWithChildren()
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string stat;
        if (!HV::Test::readTextFile(entry.path().string() + "/stat", stat))
            continue;
        // "pid (name) state ppid ...": the name may hold spaces and parentheses.
        std::istringstream rest(stat.substr(stat.rfind(')') + 1));
        char state = 0;
        pid_t parent = 0;
        if (rest >> state >> parent && parent == ::getpid())
            ::kill(std::stoi(entry.path().filename().string()), SIGKILL);
    }
    ::raise(SIGKILL);
}

TEST(OtherUserTest, AUserIsRemovedWhenTheProcessThatMadeItEndsWithoutRemovingIt)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    ASSERT_EQ(::geteuid(), 0u) << "the user database's tools need root";
    const struct {
        const char* name;
        void (*end)();
        std::function<bool(int)> ending;
    } cases[] = {
        {"ended by _Exit", [] { std::_Exit(0); }, ::testing::ExitedWithCode(0)},
        {"killed", [] { ::raise(SIGKILL); }, ::testing::KilledBySignal(SIGKILL)},
        {"killed with its children, as a runner ends a hung test", killWithChildren, ::testing::KilledBySignal(SIGKILL)},
    };
    // Each child (a new run of this program, which runs the test up to its
    // own case) names its user in a file of its case, in the folder the test
    // and its children share.
    const auto nameFile = [](const auto& c) { return std::string(std::getenv("TMPDIR")) + "/user of " + c.name; };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                const HV::Test::OtherUser user("hvguard");
                if (!user.isCreated() || !HV::Test::writeTextFile(nameFile(c), user.name())) {
                    std::cerr << "not made: " << user.error() << std::endl;
                    std::_Exit(1);
                }
                c.end();
            },
            c.ending, "")
            << c.name;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name;
        ASSERT_TRUE(HV::Test::readTextFile(nameFile(c), name));
        EXPECT_TRUE(HV::Test::waitFor([&]() { return ::getpwnam(name.c_str()) == nullptr; }, 60s)) << name;
    }
}

} // namespace
