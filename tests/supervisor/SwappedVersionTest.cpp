// A version folder that passed its check is swapped, over and over, for a
// look-alike of another user's (the neighbour's, whose programs report that
// they ran). The monitored application starts the checked folder's program
// again and again meanwhile, and never one of the look-alike's.

#include "HVAutoUpdate.h"
#include "HVMonitoredApplication.h"
#include "HVSupervisor.h"
#include "HVTestTempDir.h"
#include "HVTestUser.h"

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
#include <string>
#include <thread>

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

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
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    while (!fs::exists(planted) && linesOf(checked) < kRuns && std::chrono::steady_clock::now() < deadline)
        io.run_one_for(20ms);
    swapping = false;
    swapper.join();
    bool stopped = false;
    application.stop([&]() { stopped = true; });
    const auto stopDeadline = std::chrono::steady_clock::now() + 30s;
    while (!stopped && std::chrono::steady_clock::now() < stopDeadline)
        io.run_one_for(20ms);

    EXPECT_FALSE(fs::exists(planted)) << "the look-alike's program ran " << linesOf(planted) << " times, the checked one "
                                      << linesOf(checked) << " times";
    EXPECT_GE(linesOf(checked), kRuns) << "too few runs of the checked program";
    EXPECT_TRUE(stopped);
}

} // namespace
