#include "HVTestChildProcess.h"
#include "HVTestFiles.h"
#include "HVTestTempDir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using HV::Test::ChildOptions;
using HV::Test::ChildProcess;

namespace {

TEST(ChildProcessTest, RunsWithItsEnvironmentFolderAndOutput)
{
    HV::Test::TempDir folder;
    ::setenv("HV_TEST_INHERITED", "kept", 1);
    ::setenv("HV_TEST_REMOVED", "present", 1);
    ChildOptions options;
    options.argv = {"sh", "-c",
                    "echo \"cwd=$(pwd) set=$HV_TEST_SET kept=$HV_TEST_INHERITED removed=${HV_TEST_REMOVED-none}\"; "
                    "echo to-stderr >&2; exit 3"};
    options.environment["HV_TEST_SET"] = "yes";
    options.environment["HV_TEST_REMOVED"] = std::nullopt;
    options.workingDirectory = folder.path();

    auto outcome = HV::Test::runCommand(options);
    ASSERT_EQ(outcome.exitStatus, 3) << outcome.error << outcome.output;
    EXPECT_NE(outcome.output.find("cwd=" + folder.path() + " set=yes kept=kept removed=none"), std::string::npos)
        << outcome.output;
    EXPECT_NE(outcome.output.find("to-stderr"), std::string::npos) << outcome.output;
}

TEST(ChildProcessTest, MissingProgramIsAnError)
{
    ChildProcess process;
    ChildOptions options;
    options.argv = {"hv-no-such-program"};
    auto started = process.start(options);
    EXPECT_FALSE(started);
    EXPECT_NE(std::string(started.message()).find("No such file"), std::string::npos) << started.message();
    EXPECT_EQ(process.pid(), 0);
}

// A grandchild that ignores SIGTERM still ends, and nothing of the group is left.
TEST(ChildProcessTest, StopEndsTheWholeGroup)
{
    HV::Test::TempDir folder;
    pid_t child = 0;
    std::string grandchild;
    {
        ChildProcess process;
        ChildOptions options;
        options.argv = {"sh", "-c", "trap '' TERM; sleep 300 & echo \"grandchild=$!\"; wait"};
        options.outputPath = folder.file("output");
        ASSERT_TRUE(process.start(options));
        child = process.pid();
        ASSERT_TRUE(process.waitForOutput("grandchild=", 10s));
        ASSERT_TRUE(process.waitForOutput([](std::string_view out) { return out.find('\n') != out.npos; },
                                          "a whole line", 10s));
        std::string out = process.output();
        grandchild = out.substr(out.find('=') + 1, out.find('\n') - out.find('=') - 1);
        EXPECT_TRUE(process.running());
        EXPECT_TRUE(process.stop(200ms));
        EXPECT_EQ(process.exitStatus(), 128 + SIGKILL);
    }
    EXPECT_TRUE(HV::Test::processGone(child));
    EXPECT_TRUE(HV::Test::processGone(static_cast<pid_t>(std::stol(grandchild))));
}

TEST(ChildProcessTest, WaitingEndsWhenTheChildExits)
{
    HV::Test::TempDir folder;
    pid_t child = 0;
    {
        ChildProcess process;
        ChildOptions options;
        options.argv = {"sh", "-c", "echo bye; exit 7"};
        options.outputPath = folder.file("output");
        ASSERT_TRUE(process.start(options));
        child = process.pid();
        auto waited = process.waitForOutput("never printed", 60s);
        EXPECT_FALSE(waited);
        EXPECT_NE(std::string(waited.message()).find("exit status 7"), std::string::npos) << waited.message();
        EXPECT_NE(std::string(waited.message()).find("bye"), std::string::npos) << waited.message();
        EXPECT_FALSE(process.waitForPort(HV::Test::Transport::Udp, 9, 60s));
    }
    EXPECT_TRUE(HV::Test::processGone(child));
}

// Reaps pid when it is a child of this process (as a subreaper) and waits,
// bounded, until it is gone.
bool endsWithin(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        ::waitpid(pid, nullptr, WNOHANG);
        if (HV::Test::processGone(pid))
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// A program stopped by a signal first ends its whole process tree: its
// ChildProcess children's groups, with their grandchildren, and a child it
// forked itself; then it removes its temporary folders and dies of the signal.
TEST(ChildProcessTest, ASignalEndsTheTreeAndRemovesTheTemporaryFolders)
{
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(::strsignal(signal));
        HV::Test::TempDir folder;
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t program = ::fork();
        ASSERT_GE(program, 0);
        if (program == 0) {
            ::close(report[0]);
            ChildProcess::stopChildrenOnSignals();
            HV::Test::TempDir made("hv-signal-test");
            const pid_t forked = ::fork();
            if (forked == 0) {
                ::execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            ChildProcess process;
            ChildOptions options;
            options.argv = {"sh", "-c", "sleep 300 & echo \"grandchild=$!\"; wait"};
            options.outputPath = folder.file("output");
            if (forked < 0 || !process.start(options) ||
                !process.waitForOutput([](std::string_view out) { return out.find('\n') != out.npos; }, "a line",
                                       10s))
                ::_exit(1);
            const std::string out = process.output();
            const std::string pids = std::to_string(process.pid()) + " " +
                                     out.substr(out.find('=') + 1, out.find('\n') - out.find('=') - 1) + " " +
                                     std::to_string(forked) + " " + made.path() + "\n";
            if (::write(report[1], pids.data(), pids.size()) != static_cast<ssize_t>(pids.size()))
                ::_exit(1);
            for (;;)
                ::pause();
        }
        ::close(report[1]);
        std::string pids;
        char buffer[256];
        for (ssize_t n; pids.find('\n') == std::string::npos && (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
            pids.append(buffer, static_cast<std::size_t>(n));
        ::close(report[0]);
        ASSERT_NE(pids.find('\n'), std::string::npos) << "the program did not start its children";

        ASSERT_EQ(::kill(program, signal), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(program, &status, 0), program);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        std::istringstream fields(pids);
        pid_t child = 0, grandchild = 0, forked = 0;
        std::string made;
        ASSERT_TRUE(fields >> child >> grandchild >> forked >> made) << pids;
        EXPECT_TRUE(endsWithin(child, 10s));
        EXPECT_TRUE(endsWithin(grandchild, 10s));
        EXPECT_TRUE(endsWithin(forked, 10s));
        EXPECT_FALSE(std::filesystem::exists(made)) << made;
    }
}

} // namespace
