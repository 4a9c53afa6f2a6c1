// A monitored application with a real child program (the test tray, which
// connects its pipes, writes the frames of HV_TEST_TRAY_FRAMES and ends when
// its pipes close) started from version folders of a test bin folder.

#include "HVBuildTree.h"
#include "HVMonitoredApplication.h"
#include "HVServiceTestSupport.h"
#include "HVSupervisor.h"
#include "HVTestChildProcess.h"
#include "HVTestFiles.h"
#include "HVTestTempDir.h"
#include "../../libs/channel-message/tests/HVLogCapture.h"
#include "HVTestWait.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace HV::Test {

class MonitoredApplicationProbe {
public:
    // The child's output has failed (it ended): the stream error is on its way.
    static bool streamFailed(const MonitoredApplication& application)
    {
        const auto out = application.m_processPipe.out();
        return out && !out->isEnabled();
    }
};

} // namespace HV::Test

namespace {

HV::Test::TempDir g_root("hv-monitored");
const bool g_environment = [] {
    ::setenv("XDG_RUNTIME_DIR", g_root.makeFolder("run").c_str(), 1);
    ::setenv("HV_SOFTPHONE_LOG_DIR", g_root.makeFolder("logs").c_str(), 1);
    return true;
}();

const char* const kProgram = "HalvoSoftphoneTray";

class MonitoredApplicationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::unsetenv("HV_TEST_TRAY_FRAMES");
        ::unsetenv("HV_TEST_TRAY_STUBBORN");
        ::unsetenv("HV_TEST_TRAY_LEAVE");
        for (const char* version : {"12.5.4", "12.5.5"})
            ASSERT_TRUE(HV::Test::installVersion(m_bin, version, {{HV::Test::builtFile(HV_TRAY_PROGRAM), kProgram}}));
        m_policy.setTimeScale(0.0);
    }

    void TearDown() override
    {
        bool stopped = false;
        m_application->stop([&]() { stopped = true; });
        EXPECT_TRUE(runUntil([&]() { return stopped && children().empty(); }));
    }

    bool runUntil(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(20))
    {
        const auto deadline = HV::Test::deadlineAfter(timeout);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            if (m_io.stopped())
                m_io.restart();
            m_io.run_one_for(std::chrono::milliseconds(20));
        }
        return done();
    }

    std::string programIn(const std::string& version) const { return m_bin + "/" + version + "/" + kProgram; }
    std::vector<pid_t> children(const std::string& version = "12.5.4") const
    {
        return HV::Test::childProcesses(::getpid(), programIn(version));
    }

    boost::asio::io_context m_io;
    std::string m_bin = g_root.makeFolder(std::string("bin-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::string m_version = "12.5.4";
    int m_looks = 0;
    HV::RestartPolicy m_policy{m_io, HV::Supervisor::restartIntervals(), HV::Supervisor::successfulAttemptTimeout()};
    std::unique_ptr<HV::MonitoredApplication> m_application = std::make_unique<HV::MonitoredApplication>(
        m_io, kProgram,
        [this]() {
            ++m_looks;
            return m_version.empty() ? boost::filesystem::path() : boost::filesystem::path(m_bin) / m_version;
        },
        m_policy);
};

TEST_F(MonitoredApplicationTest, MessagesReachTheHandlerOfTheirExactChannelAndBadFramesAreSkipped)
{
    ::setenv("HV_TEST_TRAY_FRAMES",
             "no channel here\nServiceStatus|\nServiceStatus|first\nServiceStatus-more|a\nservicestatus|b\n"
             "Broadcast|c\nOther|d\nServiceStatus|last",
             1);
    std::vector<std::string> received;
    m_application->onSignal({"ServiceStatus"}, [&](const std::string&) { received.push_back("replaced"); });
    m_application->onSignal({"ServiceStatus"}, [&](const std::string& body) { received.push_back(body); });
    m_application->onSignal({"Other"}, nullptr);
    m_application->launch();
    ASSERT_TRUE(runUntil([&]() { return m_application->isRunning(); }));
    ASSERT_TRUE(runUntil([&]() { return !received.empty() && received.back() == "last"; }));
    EXPECT_EQ(received, (std::vector<std::string>{"first", "last"}));
    EXPECT_EQ(children().size(), 1u);
}

TEST_F(MonitoredApplicationTest, AKilledChildIsStartedAgainByThePolicy)
{
    m_application->launch();
    ASSERT_TRUE(runUntil([&]() { return m_application->isRunning(); }));
    ASSERT_EQ(children().size(), 1u);
    const pid_t first = children().front();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    // One listing per look: the killed child may be reaped between two.
    ASSERT_TRUE(runUntil([&]() {
        const std::vector<pid_t> now = children();
        return now.size() == 1 && now.front() != first;
    }));
    EXPECT_TRUE(HV::Test::hasEnded(first));
    EXPECT_EQ(m_application->restartPolicy().attempt(), 1u);
}

TEST_F(MonitoredApplicationTest, AFailedStartAsksThePolicyAndTheNextLaunchLooksAgain)
{
    // Without a version folder nothing starts, least of all a program of the
    // current folder.
    const std::string decoys = g_root.makeFolder("decoys");
    const std::string marker = g_root.file("decoy-ran");
    ASSERT_TRUE(HV::Test::writeTextFile(decoys + "/" + kProgram, "#!/bin/sh\necho \"$0\" >> '" + marker + "'\n", 0755));
    const boost::filesystem::path previous = boost::filesystem::current_path();
    boost::filesystem::current_path(decoys);
    struct Back {
        boost::filesystem::path folder;
        ~Back() { boost::filesystem::current_path(folder); }
    } back{previous};

    m_version.clear();
    m_policy.setTimeScale(1.0);
    m_application = std::make_unique<HV::MonitoredApplication>(
        m_io, kProgram, [this]() { return m_version.empty() ? boost::filesystem::path() : boost::filesystem::path(m_bin) / m_version; }, m_policy);
    m_application->launch();
    ASSERT_TRUE(runUntil([&]() { return m_application->restartPolicy().attempt() == 1u; }));
    EXPECT_FALSE(m_application->isRunning());
    m_version = "12.5.4";
    // The first retry comes after the shortest wait and finds the folder.
    ASSERT_TRUE(runUntil([&]() { return children().size() == 1; }));
    EXPECT_FALSE(boost::filesystem::exists(marker));
}

TEST_F(MonitoredApplicationTest, UpgradeMovesARunningChildToTheNewestFolderOnce)
{
    m_application->upgrade();
    EXPECT_TRUE(children().empty());
    m_application->launch();
    ASSERT_TRUE(runUntil([&]() { return m_application->isRunning(); }));
    ASSERT_EQ(children().size(), 1u);
    const pid_t first = children().front();
    m_application->upgrade();
    EXPECT_FALSE(HV::Test::hasEnded(first));

    m_version = "12.5.5";
    m_application->upgrade();
    m_application->upgrade();
    ASSERT_TRUE(runUntil([&]() { return HV::Test::hasEnded(first) && children("12.5.5").size() == 1; }));
    EXPECT_EQ(m_application->applicationPath(), boost::filesystem::path(programIn("12.5.5")));
    EXPECT_EQ(m_application->restartPolicy().attempt(), 0u);
    // Nothing else starts.
    const pid_t second = children("12.5.5").front();
    m_io.restart();
    m_io.poll();
    EXPECT_EQ(children("12.5.5"), std::vector<pid_t>{second});
}

TEST_F(MonitoredApplicationTest, AChildThatEndsDuringAnUpgradeIsStartedOnceWhateverCameFirst)
{
    // The child's end reaches the application as a stream error; an upgrade
    // closes the child and starts the new one. Both orders, held by running
    // one handler at a time.
    for (const bool crashFirst : {true, false}) {
        SCOPED_TRACE(crashFirst ? "the stream error first" : "the upgrade first");
        m_version = "12.5.4";
        bool stopped = false;
        m_application->stop([&]() { stopped = true; });
        ASSERT_TRUE(runUntil([&]() { return stopped && children().empty() && children("12.5.5").empty(); }));
        m_application = std::make_unique<HV::MonitoredApplication>(
            m_io, kProgram, [this]() { ++m_looks; return boost::filesystem::path(m_bin) / m_version; }, m_policy);
        m_application->launch();
        ASSERT_TRUE(runUntil([&]() { return m_application->isRunning(); }));
        ASSERT_EQ(children().size(), 1u);
        const pid_t first = children().front();
        m_looks = 0;
        m_version = "12.5.5";

        if (crashFirst) {
            ASSERT_EQ(::kill(first, SIGKILL), 0);
            bool failed = false;
            for (int i = 0; i < 1000 && !failed; ++i) {
                if (m_io.stopped())
                    m_io.restart();
                m_io.run_one_for(std::chrono::milliseconds(20));
                failed = HV::Test::MonitoredApplicationProbe::streamFailed(*m_application);
            }
            ASSERT_TRUE(failed);
            m_application->upgrade();
        } else {
            m_application->upgrade();
            ASSERT_EQ(::kill(first, SIGKILL), 0);
        }
        // Done once the new child runs and no restart is pending.
        ASSERT_TRUE(runUntil([&]() {
            return HV::Test::hasEnded(first) && children("12.5.5").size() == 1 && m_application->isRunning() &&
                   !m_application->restartPolicy().pendingWait();
        }));
        m_io.restart();
        m_io.poll();
        // One look for the upgrade, one for the one start.
        EXPECT_EQ(m_looks, 2);
        EXPECT_EQ(children("12.5.5").size(), 1u);
        EXPECT_EQ(m_application->restartPolicy().attempt(), 0u);
    }
}

// A program that closes its pipes as it ends is left to end by itself (its
// real exit is logged), and started again by the policy once it has ended; one
// that stays after closing them is killed after the ten seconds of a forced
// close.
TEST_F(MonitoredApplicationTest, AChildThatClosesItsPipesIsWaitedForUpToTheForcedClose)
{
    struct Case {
        std::string leave;
        std::string end;
        bool forced;
    };
    const std::vector<Case> cases = {
        {"500", "ended with exit code 0", false},
        {"hang", "ended by signal 9", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.leave);
        HV::Test::LogCapture log;
        ::setenv("HV_TEST_TRAY_LEAVE", c.leave.c_str(), 1);
        m_application = std::make_unique<HV::MonitoredApplication>(
            m_io, kProgram, [this]() { return boost::filesystem::path(m_bin) / m_version; }, m_policy);
        m_application->launch();
        // Read in the same look: the child may end (and a next one start)
        // soon after it has closed its pipes.
        pid_t first = 0;
        ASSERT_TRUE(runUntil([&]() {
            const std::vector<pid_t> now = children();
            first = now.size() == 1 ? now.front() : 0;
            return first != 0;
        }));
        ASSERT_TRUE(runUntil([&]() { return HV::Test::MonitoredApplicationProbe::streamFailed(*m_application); }));
        const auto failed = std::chrono::steady_clock::now();
        // The next run starts only once this one has gone.
        ::unsetenv("HV_TEST_TRAY_LEAVE");
        ASSERT_TRUE(runUntil([&]() {
            const std::vector<pid_t> now = children();
            return now.size() == 1 && now.front() != first;
        }, std::chrono::seconds(60)));
        EXPECT_TRUE(HV::Test::hasEnded(first));
        if (c.forced) {
            EXPECT_GE(std::chrono::steady_clock::now() - failed, std::chrono::seconds(10));
        }
        const auto lines = log.messages(log4cplus::DEBUG_LOG_LEVEL);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Process " + std::to_string(first) + " " + c.end), lines.end());
        EXPECT_EQ(m_application->restartPolicy().attempt(), 1u);

        bool stopped = false;
        m_application->stop([&]() { stopped = true; });
        ASSERT_TRUE(runUntil([&]() { return stopped && children().empty(); }));
    }
}

TEST_F(MonitoredApplicationTest, StopClosesThePipesAndKillsAChildThatStaysTenSecondsLater)
{
    ::setenv("HV_TEST_TRAY_STUBBORN", "1", 1);
    m_application->launch();
    ASSERT_TRUE(runUntil([&]() { return m_application->isRunning(); }));
    ASSERT_EQ(children().size(), 1u);
    const pid_t child = children().front();
    bool stopped = false;
    const auto start = std::chrono::steady_clock::now();
    m_application->stop([&]() { stopped = true; });
    ASSERT_TRUE(runUntil([&]() { return stopped; }, std::chrono::seconds(60)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(runUntil([&]() { return HV::Test::processGone(child); }));
    // No restart follows.
    m_io.restart();
    m_io.poll();
    EXPECT_TRUE(children().empty());
}

} // namespace
