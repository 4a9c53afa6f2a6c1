// A version folder that passed its check is swapped, over and over, for a
// look-alike of another user's (the neighbour's, whose programs report that
// they ran). The monitored application starts the checked folder's program
// again and again meanwhile, and never one of the look-alike's; nor does the
// real engine, in a folder the neighbour can swap, start a look-alike of its
// SIP agent.

#include "HVAutoUpdate.h"
#include "HVMonitoredApplication.h"
#include "HVServiceTestSupport.h"
#include "HVSupervisor.h"
#include "HVTestEngineHarness.h"
#include "HVTestTempDir.h"
#include "HVTestUser.h"
#include "HVTestWait.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using HV::Test::EngineHarness;

HV::Test::TempDir g_root("hv-swapped");
const bool g_environment = [] {
    ::setenv("XDG_RUNTIME_DIR", g_root.makeFolder("run").c_str(), 1);
    ::setenv("HV_SOFTPHONE_LOG_DIR", g_root.makeFolder("logs").c_str(), 1);
    return true;
}();

const char* const kProgram = "HalvoSoftphoneTray";
// Runs of the checked program, each a chance for a swap to fall between the
// check and the start.
const std::size_t kRuns = 100;

// A version folder whose program appends a line to `marker` and ends, with
// its file list; the same size whatever the marker's name of equal length.
void makeVersion(const fs::path& folder, const std::string& marker)
{
    fs::create_directories(folder);
    const fs::path program = folder / kProgram;
    std::ofstream(program.string()) << "#!/bin/sh\necho x >> '" << marker << "'\n";
    ::chmod(program.c_str(), 0755);
    std::ofstream(fs::path(folder / "filelist.txt").string())
        << "  Length      Date    Time    Name\n---------  ---------- -----   ----\n"
        << fs::file_size(program) << "  2024-03-01 12:34   " << kProgram << "\n---------                     -------\n";
}

std::size_t linesOf(const fs::path& file)
{
    std::ifstream in(file.string());
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);)
        ++lines;
    return lines;
}

TEST(SwappedVersionTest, AFolderSwappedAfterItsCheckRunsNothingOfTheSwappers)
{
    ASSERT_EQ(::geteuid(), 0u) << "adding a user needs root";
    const HV::Test::OtherUser neighbour("hvswap");
    ASSERT_TRUE(neighbour.isCreated()) << neighbour.error();

    const fs::path bin = g_root.makeFolder("bin");
    ::chmod(bin.c_str(), 0755);
    const fs::path checked = g_root.file("checked-ran"), planted = g_root.file("planted-ran");
    const fs::path version = bin / "12.5.4", lookAlike = bin / "look-alike";
    makeVersion(version, checked.string());
    makeVersion(lookAlike, planted.string());
    for (const fs::path& entry : {lookAlike, lookAlike / kProgram, lookAlike / "filelist.txt"})
        ASSERT_EQ(::chown(entry.c_str(), neighbour.uid(), neighbour.gid()), 0) << entry;

    // The supervisor's check, then the folder that passed it.
    boost::asio::io_context io;
    HV::RestartPolicy policy(io, HV::Supervisor::restartIntervals(), HV::Supervisor::successfulAttemptTimeout());
    policy.setTimeScale(0.0);
    HV::MonitoredApplication application(
        io, kProgram,
        [&]() {
            return HV::AutoUpdate::isValidApplicationIn(bin, "12.5.4") ? version : fs::path();
        },
        policy);

    std::atomic<bool> swapping{true};
    std::thread swapper([&] {
        while (swapping)
            ::renameat2(AT_FDCWD, version.c_str(), AT_FDCWD, lookAlike.c_str(), RENAME_EXCHANGE);
    });
    application.launch();
    // Enough runs of the checked program for the swaps to fall between many
    // checks and the starts after them.
    const auto deadline = HV::Test::deadlineAfter(180s);
    while (!fs::exists(planted) && linesOf(checked) < kRuns && std::chrono::steady_clock::now() < deadline)
        io.run_one_for(20ms);
    swapping = false;
    swapper.join();
    bool stopped = false;
    application.stop([&]() { stopped = true; });
    const auto stopDeadline = HV::Test::deadlineAfter(30s);
    while (!stopped && std::chrono::steady_clock::now() < stopDeadline)
        io.run_one_for(20ms);

    EXPECT_FALSE(fs::exists(planted)) << "the look-alike's program ran " << linesOf(planted) << " times, the checked one "
                                      << linesOf(checked) << " times";
    EXPECT_GE(linesOf(checked), kRuns) << "too few runs of the checked program";
    EXPECT_TRUE(stopped);
}

// Exchanges two folders, over and over, in a thread of its own until it is
// stopped; stopped, it leaves each where it was.
class FolderSwapper {
public:
    FolderSwapper(const fs::path& one, const fs::path& other)
        : m_thread([this, one, other] {
            std::size_t swaps = 0;
            while (m_swapping) {
                if (::renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0)
                    ++swaps;
            }
            if (swaps % 2 != 0)
                ::renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
        })
    {
    }
    ~FolderSwapper()
    {
        m_swapping = false;
        m_thread.join();
    }
    FolderSwapper(const FolderSwapper&) = delete;
    FolderSwapper& operator=(const FolderSwapper&) = delete;

private:
    std::atomic<bool> m_swapping{true};
    std::thread m_thread;
};

// The engine runs from a version folder that is swapped, over and over, with
// a neighbour's look-alike whose SIP agent reports that it ran (the swaps are
// root's here: a folder on the way that the neighbour could write is refused
// before anything starts). The engine starts its agent each time
// it makes a counterpath phone: the checked agent runs, under its own name,
// and never the look-alike.
TEST(SwappedVersionTest, TheEngineInAFolderSwappedUnderItStartsOnlyItsCheckedSipAgent)
{
    ASSERT_EQ(::geteuid(), 0u) << "adding a user needs root";
    const HV::Test::OtherUser neighbour("hvswag");
    ASSERT_TRUE(neighbour.isCreated()) << neighbour.error();

    const HV::Test::TempDir root("hv-swapped-agent");
    EngineHarness::Options options = HV::Test::sandboxOptions(root, "", "swapped-agent");
    const fs::path shared = root.makeFolder("shared");
    ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    ASSERT_TRUE(HV::Test::installEngine(shared.string(), "12.5.4"));
    const fs::path version = shared / "12.5.4", lookAlike = shared / "look-alike";
    const fs::path planted = root.file("planted-ran");
    fs::create_directories(lookAlike);
    const fs::path fake = lookAlike / "HalvoSoftphoneSipAgent";
    std::ofstream(fake.string()) << "#!/bin/sh\necho x >> '" << planted.string() << "'\n";
    for (const fs::path& entry : {lookAlike, fake}) {
        ASSERT_EQ(::chown(entry.c_str(), neighbour.uid(), neighbour.gid()), 0) << entry;
        ASSERT_EQ(::chmod(entry.c_str(), 0755), 0) << entry;
    }
    options.program = (version / "HalvoSoftphone").string();
    const std::string createPhone =
        HV::Test::enginePost("1", "createPhone", R"({"contextId":"c","version":"12.5.4","engine":"counterpath"})");

    // Once unswapped: the agent the engine starts is named as itself.
    {
        EngineHarness engine;
        ASSERT_TRUE(HV::Test::startEngine(engine, options, HV::Test::kEngineReady));
        const std::string answer = HV::Test::answer(engine, createPhone);
        EXPECT_NE(answer.find("phone-"), std::string::npos) << answer;
        std::vector<pid_t> agents;
        ASSERT_TRUE(HV::Test::waitFor([&] {
            agents = HV::Test::childProcesses(engine.pid(), (version / "HalvoSoftphoneSipAgent").string());
            return agents.size() == 1;
        })) << "no SIP agent";
        EXPECT_TRUE(HV::Test::isNamedAsItself(agents.front(), engine.pid(), "HalvoSoftphoneSipAgent"));
        engine.closeInput();
        EXPECT_EQ(engine.waitForExit(), std::optional<int>(0));
    }

    // Each engine starts from the unswapped folder; its agent starts while
    // the folders are swapped. Started by its path, about one agent in four was
    // the look-alike: 16 rounds all miss it about once in a hundred runs.
    const std::size_t kRounds = 16;
    for (std::size_t round = 0; round < kRounds; ++round) {
        EngineHarness engine;
        ASSERT_TRUE(HV::Test::startEngine(engine, options, HV::Test::kEngineReady)) << "round " << round;
        {
            const FolderSwapper swapper(version, lookAlike);
            HV::Test::answer(engine, createPhone);
        }
        engine.closeInput();
        EXPECT_EQ(engine.waitForExit(), std::optional<int>(0)) << "round " << round;
    }
    EXPECT_FALSE(fs::exists(planted)) << "the look-alike's SIP agent ran " << linesOf(planted) << " times";
    EXPECT_NE(HV::Test::readLogFolder(root.file("logs")).find("SIP agent ready"), std::string::npos)
        << "the checked SIP agent never ran";
    EXPECT_EQ(HV::Test::sanitizerReports(root), "");
}

} // namespace
