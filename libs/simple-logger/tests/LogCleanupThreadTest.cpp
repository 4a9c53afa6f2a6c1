#include "HVLogCleanup.h"

#include "HVTestTempDir.h"
#include "HVTestWait.h"
#include "LogTestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Waits up to 10 s (scaled) for a condition.
bool eventually(const std::function<bool()>& condition)
{
    return HV::Test::waitFor(condition, 10s);
}

// What the detached thread shares with the test; it outlives either side.
struct Probe {
    std::atomic<int> passes{0};
    std::atomic<bool> release{true};
};

// A pass that counts and, unless released, blocks; the thread holds the
// returned token until it ends.
HV::LogCleanupThread::Pass countingPass(const std::shared_ptr<Probe>& probe,
                                        std::weak_ptr<void>& threadAlive)
{
    auto token = std::make_shared<int>(0);
    threadAlive = token;
    return [probe, token](const boost::filesystem::path& folder) {
        EXPECT_EQ(folder, "folder");
        ++probe->passes;
        while (!probe->release)
            std::this_thread::sleep_for(1ms);
    };
}

TEST(LogCleanupThreadTest, PassesAtOnceAndThenEveryInterval)
{
    auto probe = std::make_shared<Probe>();
    std::weak_ptr<void> threadAlive;
    {
        HV::LogCleanupThread cleanup("folder", 5ms, countingPass(probe, threadAlive));
        EXPECT_TRUE(eventually([&] { return probe->passes >= 3; }));
    }
    EXPECT_TRUE(eventually([&] { return threadAlive.expired(); }));
}

TEST(LogCleanupThreadTest, StopWakesTheDailyWaitAndEndsTheThread)
{
    auto probe = std::make_shared<Probe>();
    std::weak_ptr<void> threadAlive;
    HV::LogCleanupThread cleanup("folder", HV::LogCleanupThread::kInterval,
                                 countingPass(probe, threadAlive));
    ASSERT_TRUE(eventually([&] { return probe->passes == 1; }));
    cleanup.stop();
    EXPECT_TRUE(eventually([&] { return threadAlive.expired(); }));
    EXPECT_EQ(probe->passes, 1);
}

TEST(LogCleanupThreadTest, StopDoesNotWaitForARunningPass)
{
    auto probe = std::make_shared<Probe>();
    probe->release = false;
    std::weak_ptr<void> threadAlive;
    auto cleanup = std::make_unique<HV::LogCleanupThread>("folder", 1ms, countingPass(probe, threadAlive));
    ASSERT_TRUE(eventually([&] { return probe->passes == 1; }));

    // The pass is still blocked while stop and destruction return.
    cleanup.reset();
    EXPECT_FALSE(threadAlive.expired());

    probe->release = true;
    EXPECT_TRUE(eventually([&] { return threadAlive.expired(); }));
    EXPECT_EQ(probe->passes, 1) << "no pass after stop";
}

TEST(LogCleanupThreadTest, StopWithJoinReturnsOnlyOnceTheThreadHasEnded)
{
    // What a library about to be unloaded needs: none of its code runs after.
    auto probe = std::make_shared<Probe>();
    probe->release = false;
    std::weak_ptr<void> threadAlive;
    HV::LogCleanupThread cleanup("folder", 1ms, countingPass(probe, threadAlive));
    ASSERT_TRUE(eventually([&] { return probe->passes == 1; }));

    // The pass is released at some point around the stop; either way the
    // thread is gone when stop returns.
    std::thread releaser([&] { probe->release = true; });
    cleanup.stop(true);
    EXPECT_TRUE(threadAlive.expired());
    // Released before the stop, the thread may have made more passes; none
    // comes once stop has returned.
    const int passesAtStop = probe->passes;
    releaser.join();
    EXPECT_EQ(probe->passes, passesAtStop);
}

// A pass runs at the program's own priority: at a lower one a busy machine
// would keep it waiting while it holds the folder's lock, which every program
// that makes or removes a file there waits for, and this program's exit with
// it. Its pace keeps its share of the processor small instead, and a stop
// ends a pass under way at its next pause.
TEST(LogCleanupThreadTest, APassRunsAtTheProgramsPriorityInPausedStepsThatAStopEnds)
{
    const HV::Test::TempDir root("hv-log-paced-pass");
    const boost::filesystem::path folder = root.path();
    constexpr std::size_t kOldFiles = 10000;
    const std::time_t old = std::time(nullptr) - 5 * 86400;
    for (std::size_t i = 0; i < kOldFiles; ++i) {
        const boost::filesystem::path file = folder / ("old-" + std::to_string(i));
        std::ofstream(file.string()) << "old";
        boost::filesystem::last_write_time(file, old);
    }
    errno = 0;
    const int ownPriority = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    std::atomic<int> passPriority{ownPriority + 1};
    HV::LogCleanupThread cleanup(folder, HV::LogCleanupThread::kInterval, [&](const boost::filesystem::path& path) {
        passPriority = ::getpriority(PRIO_PROCESS, 0);
        HV::removeOldLogFiles(path, std::time(nullptr));
    });
    ASSERT_TRUE(eventually([&] { return HV::Testing::fileNames(folder).size() < kOldFiles; }));
    cleanup.stop(true);

    EXPECT_EQ(passPriority.load(), ownPriority);
    EXPECT_FALSE(HV::Testing::fileNames(folder).empty()) << "the stop ended the pass under way";
}

// The id of a process that has ended; -1 when none could be started.
pid_t endedProcess()
{
    const pid_t ended = ::fork();
    if (ended == 0)
        ::_exit(0);
    return ended > 0 && ::waitpid(ended, nullptr, 0) == ended ? ended : -1;
}

// The oldest files go first until what stays in the folder (gzip parts, live
// files) holds its bound; rolled files, waiting for their compression, stay
// whatever their age and size and count for nothing; so do a running
// process's live file, a gzip file whose compression is under way or to be
// finished, and the newest part.
TEST(LogFolderLimitTest, TheOldestFilesGoUntilWhatStaysHoldsTheBound)
{
    const pid_t ended = endedProcess();
    ASSERT_GT(ended, 0);

    const HV::Test::TempDir root("hv-log-folder");
    const boost::filesystem::path folder = root.path();
    const std::string running = HV::liveLogFileName(1700000000, ::getpid());
    const std::string gone = HV::liveLogFileName(1700000000, ended);
    const struct {
        std::string name;
        int daysOld;
        std::size_t size;
    } files[] = {
        {running, 10, 1000},                    // stays: its process runs
        {gone, 9, 1000},                        // goes first
        {gone + ".2023-11-13.1", 9, 30000},     // an ended process's rolled file: waits for the next start
        {running + ".2023-11-14", 8, 30000},    // waits for its compression
        {"x.gz", 8, 1000},                      // stays: guarded by its marker
        {"x.gz.120.part", 9, 0},
        {running + ".2023-11-14.gz", 7, 1000},  // the folder holds 5000 without the first
        {running + ".2023-11-15.gz", 6, 1000},
        {running + ".2023-11-16.gz", 1, 1000},  // the newest part
    };
    for (const auto& file : files) {
        std::ofstream((folder / file.name).string()) << std::string(file.size, 'x');
        boost::filesystem::last_write_time(folder / file.name, std::time(nullptr) - file.daysOld * 86400);
    }
    boost::filesystem::create_directory(folder / "sub");

    const std::set<std::string> kept{running, gone + ".2023-11-13.1", running + ".2023-11-14", "x.gz",
                                        "x.gz.120.part", running + ".2023-11-16.gz", "sub"};
    std::set<std::string> expected = kept;
    expected.insert({running + ".2023-11-14.gz", running + ".2023-11-15.gz"});
    HV::limitLogFolder(folder, 5000);
    EXPECT_EQ(HV::Testing::fileNames(folder), expected);
    HV::limitLogFolder(folder, 5000);
    EXPECT_EQ(HV::Testing::fileNames(folder), expected) << "within its bound, the folder stays as it is";

    // Below what must stay: every other part goes, the newest stays.
    HV::limitLogFolder(folder, 1000);
    EXPECT_EQ(HV::Testing::fileNames(folder), kept);
}

// What a program that ended left plain goes into the gzip parts of its day:
// its rolled files (older copies first), then its live file, under the day of
// its last write; a part keeps the time of its newest records. A running
// program's files stay.
TEST(LogLeftoversTest, AnEndedProgramsFilesGoIntoThePartsOfTheirDay)
{
    const pid_t ended = endedProcess();
    ASSERT_GT(ended, 0);

    const HV::Test::TempDir root("hv-log-leftovers");
    const boost::filesystem::path folder = root.path();
    const std::string running = HV::liveLogFileName(1700000000, ::getpid());
    const std::string gone = HV::liveLogFileName(1700000000, ended);
    // Noon UTC: the same day in every zone of the tests.
    const std::time_t lastWrite = 1700049600;
    const struct {
        std::string name;
        std::string text;
    } files[] = {
        {gone + ".2023-11-14.1", "one\n"},
        {gone + ".2023-11-14", "two\n"},
        {gone, "three\n"},
        {running, "live\n"},
        {running + ".2023-11-14", "rolled\n"},
    };
    HV::Testing::writeGzip(folder / (gone + ".2023-11-14.gz"), "zero\n");
    boost::filesystem::last_write_time(folder / (gone + ".2023-11-14.gz"), lastWrite - 86400);
    for (const auto& file : files) {
        std::ofstream((folder / file.name).string()) << file.text;
        boost::filesystem::last_write_time(folder / file.name, lastWrite);
    }
    std::ofstream((folder / (gone + "x")).string()) << "not a log file";

    HV::compressLeftovers(folder);
    EXPECT_EQ(HV::Testing::fileNames(folder),
              (std::set<std::string>{gone + ".2023-11-14.gz", gone + ".2023-11-15.gz", gone + "x", running,
                                     running + ".2023-11-14"}));
    EXPECT_EQ(HV::Testing::readGzip(folder / (gone + ".2023-11-14.gz")), "zero\none\ntwo\n");
    EXPECT_EQ(HV::Testing::readGzip(folder / (gone + ".2023-11-15.gz")), "three\n");
    EXPECT_EQ(boost::filesystem::last_write_time(folder / (gone + ".2023-11-15.gz")), lastWrite);
    EXPECT_EQ(boost::filesystem::last_write_time(folder / (gone + ".2023-11-14.gz")), lastWrite);
}

// Programs that log into one folder clean it in turn, each pass once for the
// folder: the first passes at once (old files go, what an ended program left
// is compressed); one that starts beside it passes nothing, takes the
// clean-up over once the first has ended, and passes when the last pass is
// an interval old.
TEST(LogCleanupThreadTest, ProgramsSharingAFolderCleanItInTurnOnceAnInterval)
{
    const pid_t ended = endedProcess();
    ASSERT_GT(ended, 0);
    const HV::Test::TempDir root("hv-log-shared-cleanup");
    const boost::filesystem::path folder = root.path();
    // An old file, and the live file an ended program left (its last write now).
    const auto leave = [&](const std::string& old, std::time_t leftStart) {
        std::ofstream((folder / old).string()) << "old";
        boost::filesystem::last_write_time(folder / old, std::time(nullptr) - 5 * 86400);
        const std::string left = HV::liveLogFileName(leftStart, ended);
        std::ofstream((folder / left).string()) << "left by " << leftStart << "\n";
        return left;
    };
    const auto cleaned = [&](const std::string& old, const std::string& left) {
        return HV::Test::waitFor(
            [&] { return !boost::filesystem::exists(folder / old) && !boost::filesystem::exists(folder / left); }, 60s);
    };
    constexpr std::chrono::seconds kInterval{4};

    const std::string firstLeft = leave("old-1", 1700000000);
    const auto started = std::chrono::steady_clock::now();
    auto first = std::make_unique<HV::LogCleanupThread>(folder, kInterval);
    ASSERT_TRUE(cleaned("old-1", firstLeft));

    const std::string secondLeft = leave("old-2", 1700000001);
    HV::LogCleanupThread second(folder, kInterval);
    first->stop(true);
    ASSERT_TRUE(cleaned("old-2", secondLeft));
    // The first's pass time is known to the second in whole seconds.
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_GE(waited.count(), std::chrono::milliseconds(kInterval - 1s).count())
        << "the second passed before the last pass was an interval old";

    // Compressed into the parts of their day.
    std::string compressed;
    for (const std::string& name : HV::Testing::fileNames(folder))
        compressed += HV::Testing::readGzip(folder / name);
    EXPECT_EQ(compressed, "left by 1700000000\nleft by 1700000001\n");
}

// Files last written more than 4 days ago go; folders (and what they hold)
// and links stay, and so does what a link leads to.
TEST(LogCleanupTest, OldFilesGoButNeverAFolderOrALink)
{
    const std::time_t now = 1700000000;
    const HV::Test::TempDir root("hv-log-old-files");
    const boost::filesystem::path logs = boost::filesystem::path(root.path()) / "logs";
    const boost::filesystem::path elsewhere = boost::filesystem::path(root.path()) / "elsewhere";
    boost::filesystem::create_directories(logs / "old-full");
    boost::filesystem::create_directories(logs / "old-empty");
    boost::filesystem::create_directories(elsewhere);
    for (const boost::filesystem::path& file : {logs / "exactly-four-days", logs / "one-second-older", logs / "fresh",
                                                logs / "old-full" / "ancient", elsewhere / "users-file"})
        std::ofstream(file.string()) << "x";
    boost::filesystem::create_symlink(elsewhere / "users-file", logs / "old-link");
    boost::filesystem::create_symlink(elsewhere, logs / "folder-link");
    boost::filesystem::last_write_time(logs / "exactly-four-days", now - 345600);
    boost::filesystem::last_write_time(logs / "one-second-older", now - 345601);
    boost::filesystem::last_write_time(logs / "fresh", now);
    for (const boost::filesystem::path& old :
         {logs / "old-full" / "ancient", logs / "old-full", logs / "old-empty", elsewhere / "users-file"})
        boost::filesystem::last_write_time(old, now - 10 * 86400);

    HV::removeOldLogFiles(logs, now);
    EXPECT_EQ(HV::Testing::fileNames(logs), (std::set<std::string>{"exactly-four-days", "fresh", "old-full",
                                                                    "old-empty", "old-link", "folder-link"}));
    EXPECT_TRUE(boost::filesystem::exists(logs / "old-full" / "ancient")) << "never recurses";
    EXPECT_EQ(HV::Testing::fileNames(elsewhere), std::set<std::string>{"users-file"});

    HV::removeOldLogFiles(boost::filesystem::path(root.path()) / "missing", now); // no entries, no error
}

// Whatever a link in a log folder is named (a live file of an ended program,
// its rolled file, an old part), no pass of the clean-up compresses, moves,
// counts or removes it, nor what it leads to.
TEST(LogCleanupTest, NoPassFollowsOrRemovesALink)
{
    const pid_t ended = endedProcess();
    ASSERT_GT(ended, 0);
    const std::string gone = HV::liveLogFileName(1700000000, ended);
    const struct {
        const char* what;
        std::function<void(const boost::filesystem::path&)> pass;
    } passes[] = {
        {"leftovers", [](const boost::filesystem::path& folder) { HV::compressLeftovers(folder); }},
        {"bound", [](const boost::filesystem::path& folder) { HV::limitLogFolder(folder, 0); }},
        {"old files", [](const boost::filesystem::path& folder) { HV::removeOldLogFiles(folder, std::time(nullptr)); }},
    };
    for (const auto& pass : passes) {
        SCOPED_TRACE(pass.what);
        const HV::Test::TempDir root("hv-log-links");
        const boost::filesystem::path folder = boost::filesystem::path(root.path()) / "logs";
        const boost::filesystem::path elsewhere = boost::filesystem::path(root.path()) / "elsewhere";
        boost::filesystem::create_directories(folder);
        boost::filesystem::create_directories(elsewhere);
        const std::set<std::string> links{gone, gone + ".2023-11-14", gone + ".2023-11-13.gz", gone + ".2023-11-12.gz"};
        for (const std::string& name : links) {
            std::ofstream((elsewhere / name).string()) << "the user's " << name;
            boost::filesystem::last_write_time(elsewhere / name, std::time(nullptr) - 6 * 86400);
            boost::filesystem::create_symlink(elsewhere / name, folder / name);
        }
        std::ofstream((folder / (gone + ".2023-11-16.gz")).string()) << "newest part";

        pass.pass(folder);
        std::set<std::string> expected = links;
        expected.insert(gone + ".2023-11-16.gz");
        EXPECT_EQ(HV::Testing::fileNames(folder), expected);
        EXPECT_EQ(HV::Testing::fileNames(elsewhere), links);
        for (const std::string& name : links)
            EXPECT_EQ(HV::Testing::readFile(elsewhere / name), "the user's " + name);
    }
}

} // namespace
