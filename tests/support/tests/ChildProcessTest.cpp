#include "HVTestChildProcess.h"
#include "HVTestCleanup.h"
#include "HVTestFiles.h"
#include "HVTestTempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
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
// bounded (scaled), until it is gone.
bool endsWithin(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto deadline = HV::Test::deadlineAfter(timeout);
    while (HV::Test::Clock::now() < deadline) {
        ::waitpid(pid, nullptr, WNOHANG);
        if (HV::Test::processGone(pid))
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// A program of its own: `program` runs in a forked child, with the writing
// end of a pipe whose reading end is returned in `report`; the child exits
// with 1 should `program` return. -1 when it could not be made.
pid_t forkProgram(int& report, const std::function<void(int report)>& program)
{
    int ends[2];
    if (::pipe(ends) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ends[0]);
        program(ends[1]);
        ::_exit(1);
    }
    ::close(ends[1]);
    report = ends[0];
    return pid;
}

// A line read from fd, without its end; empty when the fd ends first.
std::string readLine(int fd)
{
    std::string line;
    char byte;
    while (::read(fd, &byte, 1) == 1 && byte != '\n')
        line.push_back(byte);
    return line;
}

// A program stopped by a signal first ends its whole process tree: its
// ChildProcess children's groups, with their grandchildren, and a child it
// forked itself; then it removes its temporary folders and dies of the signal.
TEST(ChildProcessTest, ASignalEndsTheTreeAndRemovesTheTemporaryFolders)
{
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(::strsignal(signal));
        HV::Test::TempDir folder;
        int report = -1;
        const pid_t program = forkProgram(report, [&](int reportEnd) {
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
            if (::write(reportEnd, pids.data(), pids.size()) != static_cast<ssize_t>(pids.size()))
                ::_exit(1);
            for (;;)
                ::pause();
        });
        ASSERT_GT(program, 0);
        const std::string pids = readLine(report);
        ::close(report);
        ASSERT_FALSE(pids.empty()) << "the program did not start its children";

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

// A program run by hand, stopped by a signal and then by a second one while
// its own thread removes a folder: the removal ends before the program
// does, what it printed after the first signal is dropped, and its end says
// that it was interrupted.
TEST(ChildProcessTest, ASecondSignalLetsACleanupUnderWayEndAndTheRunSaysItWasInterrupted)
{
    HV::Test::TempDir folder;
    const std::string made = folder.makeFolder("made");
    ASSERT_TRUE(HV::Test::writeTextFile(made + "/file", "x"));
    int report = -1;
    const pid_t program = forkProgram(report, [&](int reportEnd) {
        const int output = ::open(folder.file("output").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (output < 0 || ::dup2(output, 1) < 0 || ::dup2(output, 2) < 0)
            ::_exit(1);
        ChildProcess::stopChildrenOnSignals(20s, "program");
        std::printf("figure\n");
        std::fflush(stdout);
        {
            // Slow work: the second signal comes meanwhile.
            HV::Test::Cleanup removal([&] {
                if (::write(reportEnd, "removing\n", 9) != 9)
                    ::_exit(1);
                std::this_thread::sleep_for(HV::Test::scaled(1s));
                std::filesystem::remove_all(made);
            });
            if (::write(reportEnd, "ready\n", 6) != 6)
                ::_exit(1);
            while (ChildProcess::stopSignal() == 0)
                std::this_thread::sleep_for(5ms);
            std::printf("a figure cut short\n");
            std::fflush(stdout);
            std::fprintf(stderr, "a peer gone\n");
        }
        ChildProcess::endOnStopSignal();
    });
    ASSERT_GT(program, 0);
    EXPECT_EQ(readLine(report), "ready");
    EXPECT_EQ(::kill(program, SIGINT), 0);
    EXPECT_EQ(readLine(report), "removing");
    EXPECT_EQ(::kill(program, SIGINT), 0);
    ::close(report);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    EXPECT_FALSE(std::filesystem::exists(made));
    std::string output;
    HV::Test::readTextFile(folder.file("output"), output);
    EXPECT_EQ(output, "figure\nprogram: interrupted by SIGINT; its processes have ended and its folders are "
                      "removed; nothing more measured\n");
}

} // namespace
