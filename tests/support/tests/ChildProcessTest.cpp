#include "HVTestChildProcess.h"
#include "HVTestFiles.h"
#include "HVTestTempDir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <string>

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

    auto outcome = HV::Test::runCommand(options, 10s);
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

} // namespace
