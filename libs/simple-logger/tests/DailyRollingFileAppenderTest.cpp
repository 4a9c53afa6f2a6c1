#include "HVDailyRollingFileAppender.h"

#include "HVLogCleanup.h"
#include "HVLogCompression.h"
#include "HVTestChildProcess.h"
#include "HVTestTempDir.h"
#include "LogTestSupport.h"
#include "HVTestWait.h"

#include <gtest/gtest.h>

#include <log4cplus/layout.h>
#include <log4cplus/spi/filter.h>
#include <log4cplus/spi/loggingevent.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// The appender of a child run of this program: on a live file of its own in
// folder, each record written as its message alone.
log4cplus::SharedAppenderPtr childAppender(const char* folder, std::chrono::milliseconds flushDelay,
                                           std::uint64_t fileBytes, std::uint64_t folderBytes,
                                           std::uint64_t partBytes = HV::LogCompression::kMaxPartBytes)
{
    const std::string live = std::string(folder) + "/" + HV::liveLogFileName(std::time(nullptr), ::getpid());
    log4cplus::SharedAppenderPtr appender(
        new HV::DailyRollingFileAppender(live, {}, {}, flushDelay, fileBytes, folderBytes, partBytes));
    appender->setLayout(std::make_unique<log4cplus::PatternLayout>("%m%n"));
    return appender;
}

void appendRecord(log4cplus::Appender& appender, const char* logger, const std::string& text)
{
    appender.doAppend(
        log4cplus::spi::InternalLoggingEvent(logger, log4cplus::INFO_LOG_LEVEL, text, __FILE__, __LINE__));
}

// Set by SIGTERM in a child that stops on it (stopOnSigterm).
volatile std::sig_atomic_t g_childStop = 0;

void stopOnSigterm()
{
    struct sigaction action {};
    action.sa_handler = [](int) { g_childStop = 1; };
    ::sigaction(SIGTERM, &action, nullptr);
}

// In a child run of this program: floods an appender on a live file of its
// own in the folder the variable names, rolling at kFloodFileBytes, with small
// gzip parts, until the test kills it.
const char* const kFloodVariable = "HV_TEST_APPENDER_FLOOD";
constexpr std::uint64_t kFloodFileBytes = 4 << 20;
constexpr std::uint64_t kFloodPartBytes = 256 << 10;
const bool g_floodChild = [] {
    const char* folder = std::getenv(kFloodVariable);
    if (!folder)
        return false;
    const log4cplus::SharedAppenderPtr appender = childAppender(
        folder, std::chrono::milliseconds::zero(), kFloodFileBytes, HV::LogCleanupThread::kMaxFolderBytes,
        kFloodPartBytes);
    const std::string padding(200, '.');
    for (unsigned long n = 0;; ++n)
        appendRecord(*appender, "flood", "record " + std::to_string(n) + " " + padding);
}();

// In a child run of this program: one of the programs that share the folder
// the variable names, as the engines do: once kSharedPrograms log there, it
// floods its appender (written out after a delay, as the programs' are) with
// the bounds below until SIGTERM, then closes its log as a program's normal
// stop does.
const char* const kSharedFloodVariable = "HV_TEST_SHARED_FLOOD";
constexpr std::size_t kSharedPrograms = 6;
constexpr std::uint64_t kSharedFileBytes = 2 << 20;
constexpr std::uint64_t kSharedPartBytes = 512 << 10;
constexpr std::uint64_t kSharedFolderBytes = 8 << 20;
const bool g_sharedFloodChild = [] {
    const char* folder = std::getenv(kSharedFloodVariable);
    if (!folder)
        return false;
    stopOnSigterm();
    const log4cplus::SharedAppenderPtr appender = childAppender(
        folder, std::chrono::milliseconds(50), kSharedFileBytes, kSharedFolderBytes, kSharedPartBytes);
    const auto deadline = HV::Test::deadlineAfter(std::chrono::seconds(60));
    while (HV::loggingPrograms(folder) < kSharedPrograms && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Records that compress to about half: a counter and a scrambled tail.
    std::uint32_t x = static_cast<std::uint32_t>(::getpid());
    for (unsigned long n = 0; !g_childStop; ++n) {
        std::string text = "record " + std::to_string(n) + " ";
        for (int i = 0; i < 200; ++i, x = x * 1103515245u + 12345u)
            text += static_cast<char>('!' + (x >> 16) % 90);
        appendRecord(*appender, "flood", text);
    }
    appender->close();
    std::_Exit(0);
}();

// In a child run of this program: a program logging into the folder the
// variable names beside others, with the rights of an ordinary user (root's
// override of a folder's mode dropped). It logs a small record every 2 ms
// (written out after a delay, as the programs' are) and prints "roll <n>"
// whenever the size at which its live file rolls changes, the first too,
// until SIGTERM, then closes its log as a program's normal stop does.
const char* const kCountedVariable = "HV_TEST_COUNTED_PROGRAM";
constexpr std::uint64_t kCountedFileBytes = 1 << 20;
constexpr std::uint64_t kCountedFolderBytes = 8 << 20;
const bool g_countedChild = [] {
    const char* folder = std::getenv(kCountedVariable);
    if (!folder)
        return false;
    stopOnSigterm();
    // Before any thread: each thread keeps the capabilities it was made with.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct capabilities[2]{};
    if (::syscall(SYS_capget, &header, capabilities) != 0)
        std::_Exit(3);
    capabilities[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    if (::syscall(SYS_capset, &header, capabilities) != 0)
        std::_Exit(3);
    const log4cplus::SharedAppenderPtr appender =
        childAppender(folder, std::chrono::milliseconds(50), kCountedFileBytes, kCountedFolderBytes);
    const auto& counted = static_cast<const HV::DailyRollingFileAppender&>(*appender);
    std::uint64_t shown = 0;
    for (unsigned long n = 0; !g_childStop; ++n) {
        if (counted.rollBytes() != shown) {
            shown = counted.rollBytes();
            std::printf("roll %llu\n", static_cast<unsigned long long>(shown));
            std::fflush(stdout);
        }
        appendRecord(*appender, "counted", "record " + std::to_string(n) + std::string(80, '.'));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    appender->close();
    std::_Exit(0);
}();

// In a child run of this program: holds a slot of the folder the variable
// names, as a program logging there does, until it is stopped.
const char* const kSlotVariable = "HV_TEST_SLOT_HOLDER";
const bool g_slotChild = [] {
    const char* folder = std::getenv(kSlotVariable);
    if (!folder)
        return false;
    const HV::ProgramSlot slot(folder);
    for (;;)
        ::pause();
}();

// A record that compresses little: a counter and a scrambled tail.
std::string scrambledRecord(unsigned n)
{
    std::string text = "record " + std::to_string(n) + " ";
    std::uint32_t x = n * 2654435761u + 1;
    for (int i = 0; i < 40; ++i, x = x * 1103515245u + 12345u)
        text += static_cast<char>('!' + (x >> 16) % 90);
    return text;
}

using HV::Testing::fileNames;
using HV::Testing::readFile;
using HV::Testing::readGzip;
using log4cplus::helpers::Time;
using Names = std::set<std::string>;

constexpr std::chrono::seconds kHour{3600};
constexpr std::chrono::microseconds kMicrosecond{1};

// Local time "YYYY-MM-DD HH:MM:SS" in the test's time zone (UTC+2).
// Whether every descriptor of this process open on the file is close-on-exec
// (false when there is none).
bool openOnlyCloseOnExec(const boost::filesystem::path& file)
{
    struct stat target {};
    if (::stat(file.c_str(), &target) != 0)
        return false;
    int found = 0;
    bool allCloseOnExec = true;
    for (const auto& entry : boost::filesystem::directory_iterator("/proc/self/fd")) {
        struct stat info {};
        const int fd = std::atoi(entry.path().filename().c_str());
        if (::fstat(fd, &info) == 0 && info.st_dev == target.st_dev && info.st_ino == target.st_ino) {
            ++found;
            allCloseOnExec = allCloseOnExec && (::fcntl(fd, F_GETFD) & FD_CLOEXEC);
        }
    }
    return found > 0 && allCloseOnExec;
}

Time localTime(const char* text)
{
    std::tm parts{};
    ::strptime(text, "%Y-%m-%d %H:%M:%S", &parts);
    parts.tm_isdst = -1;
    return log4cplus::helpers::from_time_t(std::mktime(&parts));
}

class DailyRollingFileAppenderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A zone east of UTC, so local dates differ from UTC dates near midnight.
        ::setenv("TZ", "XST-2", 1);
        ::tzset();
    }

    // The header callback logs "HEADER" through the appender itself, as the
    // logger's header does.
    void create(bool withHeader = true, std::chrono::milliseconds flushDelay = std::chrono::milliseconds::zero(),
                std::uint64_t maxFileBytes = HV::DailyRollingFileAppender::kMaxFileBytes,
                std::uint64_t maxFolderBytes = HV::LogCleanupThread::kMaxFolderBytes,
                std::uint64_t maxPartBytes = HV::LogCompression::kMaxPartBytes)
    {
        std::function<void()> header;
        if (withHeader)
            header = [this] { m_appender->doAppend(event("HEADER")); };
        m_appender = log4cplus::SharedAppenderPtr(new HV::DailyRollingFileAppender(
            live().string(), header, [this] { return m_now; }, flushDelay, maxFileBytes, maxFolderBytes,
            maxPartBytes));
        m_appender->setLayout(std::make_unique<log4cplus::PatternLayout>("%m%n"));
    }

    log4cplus::spi::InternalLoggingEvent event(const std::string& text) const
    {
        return log4cplus::spi::InternalLoggingEvent("global", log4cplus::INFO_LOG_LEVEL, "", {}, text,
                                                    "1", "1", m_now, __FILE__, __LINE__, "test");
    }

    void log(const std::string& text, Time time)
    {
        m_now = time;
        m_appender->doAppend(event(text));
    }

    HV::DailyRollingFileAppender& appender() const
    {
        return static_cast<HV::DailyRollingFileAppender&>(*m_appender);
    }
    // Waits for the compressions handed to the appender's thread.
    void settle() const
    {
        if (m_appender)
            appender().waitForCompression();
    }
    // The live file of this process, started 2024-03-10 08:30:00 UTC.
    boost::filesystem::path live() const { return m_folder / HV::liveLogFileName(1710059400, ::getpid()); }
    boost::filesystem::path day(const std::string& date) const
    {
        return m_folder / (live().filename().string() + "." + date);
    }
    boost::filesystem::path gzip(const std::string& date) const
    {
        return day(date).string() + ".gz";
    }
    Names names() const
    {
        settle();
        return fileNames(m_folder);
    }
    std::string compressed(const std::string& date) const
    {
        settle();
        return readGzip(gzip(date));
    }
    // What the folder's files take, once the compressions are done.
    std::uint64_t folderBytes() const
    {
        std::uint64_t total = 0;
        for (const std::string& file : names()) {
            if (boost::filesystem::is_regular_file(m_folder / file))
                total += boost::filesystem::file_size(m_folder / file);
        }
        return total;
    }
    std::string liveName() const { return live().filename().string(); }
    // Logs records until the folder's files take at least bytes.
    template <typename LogRecord>
    void logUntilTheFolderHolds(std::uint64_t bytes, const LogRecord& logRecord)
    {
        while (folderBytes() < bytes) {
            for (int i = 0; i < 50; ++i)
                logRecord();
        }
    }
    // Holds, as another compression would, the gzip part of today that the
    // next member goes to (parts of partBytes): the appender's compressions
    // wait. The descriptor; -1 when it cannot be held.
    int holdTheNextPart(std::uint64_t partBytes) const
    {
        const std::string next = HV::LogCompression::gzipPart(day("2024-03-10").string(), partBytes);
        const int held = ::open(next.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (held >= 0 && ::flock(held, LOCK_EX) != 0) {
            ::close(held);
            return -1;
        }
        return held;
    }
    std::string name(const boost::filesystem::path& path) const { return path.filename().string(); }

    HV::Test::TempDir m_tempDir{"hv-appender-test"};
    const boost::filesystem::path m_folder{m_tempDir.path()};
    Time m_now = localTime("2024-03-10 10:30:00");
    log4cplus::SharedAppenderPtr m_appender;
};

TEST_F(DailyRollingFileAppenderTest, RollsAtTheFirstRecordAnHourAfterTheLastRollover)
{
    const Time start = m_now;
    create();
    log("a", start);
    log("b", start + kHour - kMicrosecond);
    EXPECT_EQ(names(), Names{liveName()});
    EXPECT_EQ(readFile(live()), "HEADER\na\nb\n");

    log("c", start + kHour);
    EXPECT_EQ(names(), (Names{liveName(), name(gzip("2024-03-10"))}));
    EXPECT_EQ(compressed("2024-03-10"), "HEADER\na\nb\n");
    EXPECT_EQ(readFile(live()), "c\n") << "no header after a roll-over within the day";

    // Three silent hours: the next record rolls exactly once.
    log("d", start + 4 * kHour);
    EXPECT_EQ(names(), (Names{liveName(), name(gzip("2024-03-10"))}));
    EXPECT_EQ(compressed("2024-03-10"), "HEADER\na\nb\nc\n");
    EXPECT_EQ(readFile(live()), "d\n");
}

TEST_F(DailyRollingFileAppenderTest, AppendsToTheDayFileOlderCopiesFirst)
{
    HV::Testing::writeGzip(gzip("2024-03-10"), "earlier\n");
    std::ofstream(day("2024-03-10").string()) << "left over\n";
    create();
    log("a", m_now);
    log("b", m_now + kHour);
    EXPECT_EQ(names(), (Names{liveName(), name(gzip("2024-03-10"))}));
    EXPECT_EQ(compressed("2024-03-10"), "earlier\nleft over\nHEADER\na\n");
}

TEST_F(DailyRollingFileAppenderTest, RollsAtEachLocalMidnightWithANewHeader)
{
    create();
    log("a", localTime("2024-03-10 23:30:00"));
    log("b", localTime("2024-03-11 00:10:00"));
    EXPECT_EQ(compressed("2024-03-10"), "HEADER\na\n");
    EXPECT_EQ(readFile(live()), "HEADER\nb\n");

    log("c", localTime("2024-03-11 23:50:00")); // hour rule, same day
    EXPECT_EQ(compressed("2024-03-11"), "HEADER\nb\n");
    EXPECT_EQ(readFile(live()), "c\n");

    // Midnight again, although the previous day's roll-over was at 00:10 and
    // the last one only 15 minutes ago.
    log("d", localTime("2024-03-12 00:05:00"));
    EXPECT_EQ(compressed("2024-03-11"), "HEADER\nb\nc\n");
    EXPECT_EQ(readFile(live()), "HEADER\nd\n");
    EXPECT_EQ(names(), (Names{liveName(), name(gzip("2024-03-10")), name(gzip("2024-03-11"))}));
}

TEST_F(DailyRollingFileAppenderTest, CloseLeavesOnlyGzipFiles)
{
    create();
    log("a", m_now);
    log("b", m_now + kHour);
    log("c", m_now + kHour);
    m_appender->close();
    EXPECT_EQ(names(), Names{name(gzip("2024-03-10"))});
    EXPECT_EQ(compressed("2024-03-10"), "HEADER\na\nb\nc\n");

    // Every logger holding the appender closes it at shutdown.
    m_appender->close();
    EXPECT_EQ(names(), Names{name(gzip("2024-03-10"))});
    EXPECT_EQ(compressed("2024-03-10"), "HEADER\na\nb\nc\n");
}

TEST_F(DailyRollingFileAppenderTest, DestructionWithoutCloseCompresses)
{
    create();
    log("a", m_now);
    m_appender = nullptr;
    EXPECT_EQ(names(), Names{name(gzip("2024-03-10"))});
    EXPECT_EQ(compressed("2024-03-10"), "HEADER\na\n");
}

// With a flush delay, records of many threads reach the file in the order they
// were appended: within the delay, at flush() and at close.
TEST_F(DailyRollingFileAppenderTest, DelayedFlushLosesAndReordersNothing)
{
    create(true, std::chrono::milliseconds(50));
    log("first", m_now);
    const auto deadline = HV::Test::deadlineAfter(std::chrono::seconds(10));
    while (readFile(live()) != "HEADER\nfirst\n" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(readFile(live()), "HEADER\nfirst\n");

    // Each thread's records are numbered: its lines must keep their order.
    const int threads = 4;
    const int records = 2000;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([this, t] {
            for (int i = 0; i < records; ++i)
                m_appender->doAppend(event(std::to_string(t) + ":" + std::to_string(i)));
        });
    }
    for (std::thread& writer : writers)
        writer.join();
    appender().flush();
    const std::string flushed = readFile(live());
    log("last", m_now);
    m_appender->close();
    const std::string text = compressed("2024-03-10");
    EXPECT_EQ(text.substr(0, flushed.size()), flushed);
    EXPECT_EQ(text.substr(text.size() - 5), "last\n");

    std::istringstream lines(text);
    std::string line;
    std::vector<int> next(threads, 0);
    int count = 0;
    while (std::getline(lines, line)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const int t = std::stoi(line.substr(0, colon));
        EXPECT_EQ(std::stoi(line.substr(colon + 1)), next[t]) << "thread " << t;
        next[t] = std::stoi(line.substr(colon + 1)) + 1;
        ++count;
    }
    EXPECT_EQ(count, threads * records);
}

// A backlog does not wait for the delay: the appender's thread writes it once
// it reaches kEarlyWrite bytes, the logging thread itself beyond kMaxPending;
// either way in order.
TEST_F(DailyRollingFileAppenderTest, ABacklogIsWrittenBeforeTheDelayInOrder)
{
    create(false, std::chrono::hours(1));
    const std::string padding(1000, '.');
    std::string expected;
    int next = 0;
    const auto logUpTo = [&](std::size_t size) {
        while (expected.size() < size) {
            const std::string text = std::to_string(next++) + padding;
            m_appender->doAppend(event(text));
            expected += text + "\n";
        }
    };
    logUpTo(HV::DailyRollingFileAppender::kEarlyWrite);
    const auto deadline = HV::Test::deadlineAfter(std::chrono::seconds(10));
    while (readFile(live()).size() < HV::DailyRollingFileAppender::kEarlyWrite &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(readFile(live()), expected);

    // Far beyond the early write, with the appender's thread held off by the
    // appender's lock: the logging thread writes the backlog itself.
    const std::size_t before = expected.size();
    std::string written;
    {
        log4cplus::thread::MutexGuard hold(m_appender->access_mutex);
        logUpTo(before + HV::DailyRollingFileAppender::kMaxPending + padding.size());
        written = readFile(live());
    }
    EXPECT_GE(written.size(), before + HV::DailyRollingFileAppender::kMaxPending);
    EXPECT_EQ(written, expected.substr(0, written.size()));
}

// The direct way writes what doAppend writes with the programs' layout, and
// leaves the header, a roll-over, a closed appender, another layout and a
// filter to doAppend; a threshold holds on both ways.
TEST_F(DailyRollingFileAppenderTest, TheDirectWayLeavesAllButPlainRecordsToDoAppend)
{
    create();
    auto& appender = static_cast<HV::DailyRollingFileAppender&>(*m_appender);
    m_appender->setLayout(std::make_unique<HV::LogLayout>());
    // The direct way's record of an event.
    const auto appendDirect = [&](const log4cplus::spi::InternalLoggingEvent& record) {
        std::string ownPlace;
        HV::LogLayout::appendPlace(ownPlace, record.getFunction(), record.getFile(), record.getLine());
        return appender.appendDirect({record.getLogLevel(), record.getTimestamp(), record.getLoggerName(),
                                      record.getThread(), record.getMessage(), ownPlace});
    };
    const auto direct = [&](const std::string& text) { return appendDirect(event(text)); };
    const auto lines = [&] {
        appender.flush();
        std::vector<std::string> messages;
        std::istringstream in(readFile(live()));
        std::string line;
        while (std::getline(in, line)) {
            const std::size_t dash = line.find(" - ");
            if (line.rfind("[INFO ]", 0) == 0 && dash != std::string::npos)
                messages.push_back(line.substr(dash + 3));
        }
        return messages;
    };

    EXPECT_FALSE(direct("before the header"));
    log("first", m_now);
    EXPECT_TRUE(direct("second"));
    m_appender->setThreshold(log4cplus::WARN_LOG_LEVEL);
    EXPECT_TRUE(direct("below the threshold"));
    m_appender->setThreshold(log4cplus::NOT_SET_LOG_LEVEL);
    m_now += kHour;
    EXPECT_FALSE(direct("due to roll"));
    log("rolled", m_now);
    EXPECT_TRUE(direct("after the roll-over"));
    EXPECT_EQ(lines(), (std::vector<std::string>{"rolled", "after the roll-over"}));
    const std::string rolled = compressed("2024-03-10");
    EXPECT_LT(rolled.find("] - first\n"), rolled.find("] - second\n"));
    EXPECT_NE(rolled.find("] - second\n"), std::string::npos) << rolled;
    EXPECT_EQ(rolled.find("below the threshold"), std::string::npos) << rolled;

    // Both ways write the same text for one event.
    const log4cplus::spi::InternalLoggingEvent same = event("same");
    const std::size_t before = (appender.flush(), readFile(live()).size());
    ASSERT_TRUE(appendDirect(same));
    m_appender->doAppend(same);
    const std::string both = (appender.flush(), readFile(live()).substr(before));
    EXPECT_EQ(both.substr(0, both.size() / 2), both.substr(both.size() / 2));
    EXPECT_NE(both.find("[INFO ] 2024-03-10 09:30:00,000.000 [1] - same\n\t^^^ from: test,\n\t^^^ at: "),
              std::string::npos)
        << both;

    m_appender->setLayout(std::make_unique<log4cplus::PatternLayout>("%m%n"));
    EXPECT_FALSE(direct("other layout"));
    m_appender->setLayout(std::make_unique<HV::LogLayout>());
    m_appender->addFilter(log4cplus::spi::FilterPtr(new log4cplus::spi::DenyAllFilter));
    EXPECT_FALSE(direct("filtered"));
    m_appender->close();
    EXPECT_FALSE(direct("closed"));
}

TEST_F(DailyRollingFileAppenderTest, LiveFileIsCloseOnExec)
{
    create();
    EXPECT_TRUE(openOnlyCloseOnExec(live()));
    log("a", m_now);
    log("b", m_now + kHour);
    EXPECT_TRUE(openOnlyCloseOnExec(live())) << "reopened after the roll-over";
}

TEST_F(DailyRollingFileAppenderTest, EmptyHeaderCallbackWritesNoHeader)
{
    create(false);
    log("a", m_now);
    EXPECT_EQ(readFile(live()), "a\n");
}

TEST_F(DailyRollingFileAppenderTest, RolledFileStaysUntilTheGzipFileCanBeWritten)
{
    boost::filesystem::create_directory(gzip("2024-03-10"));
    create();
    log("a", m_now);
    log("b", m_now + kHour);
    settle();
    EXPECT_EQ(readFile(day("2024-03-10")), "HEADER\na\n");

    boost::filesystem::remove(gzip("2024-03-10"));
    log("c", m_now + 2 * kHour);
    EXPECT_EQ(names(), (Names{liveName(), name(gzip("2024-03-10"))}));
    EXPECT_EQ(compressed("2024-03-10"), "HEADER\na\nb\n");
}

// A file rolls at the first record once it holds its bound, what is still
// pending counted; then the oldest files of the folder go until it holds its
// own bound.
TEST_F(DailyRollingFileAppenderTest, RollsOnceTheFileHoldsItsBoundThenKeepsTheFolderToItsOwn)
{
    for (const std::chrono::milliseconds flushDelay : {std::chrono::milliseconds::zero(),
                                                       std::chrono::milliseconds(std::chrono::hours(1))}) {
        SCOPED_TRACE(flushDelay.count());
        boost::filesystem::remove_all(m_folder);
        boost::filesystem::create_directories(m_folder);
        for (const auto& [name, age] : {std::pair{"older", 2}, std::pair{"old", 1}}) {
            std::ofstream((m_folder / name).string()) << std::string(100, 'x');
            boost::filesystem::last_write_time(m_folder / name, std::time(nullptr) - age * 86400);
        }
        // Records of 10 bytes: a file of 30 is full.
        create(false, flushDelay, 30, 150);
        for (const char* text : {"aaaaaaaaa", "bbbbbbbbb", "ccccccccc"})
            log(text, m_now);
        EXPECT_EQ(names(), (Names{liveName(), "old", "older"}));

        log("ddddddddd", m_now);
        appender().waitForCompression();
        EXPECT_EQ(compressed("2024-03-10"), "aaaaaaaaa\nbbbbbbbbb\nccccccccc\n");
        EXPECT_EQ(names(), (Names{liveName(), name(gzip("2024-03-10")), "old"})) << "the oldest went";
        for (const char* text : {"eeeeeeeee", "fffffffff", "ggggggggg"})
            log(text, m_now);
        appender().flush();
        appender().waitForCompression();
        EXPECT_EQ(readFile(live()), "ggggggggg\n");
        EXPECT_EQ(compressed("2024-03-10"), "aaaaaaaaa\nbbbbbbbbb\nccccccccc\nddddddddd\neeeeeeeee\nfffffffff\n");
        m_appender->close();
    }
}

// A program that starts logging into the folder after this one is counted at
// this one's next write, whichever thread writes: here the logging thread
// itself, every record written at once.
TEST_F(DailyRollingFileAppenderTest, AProgramStartedBesideThisOneIsCountedAtTheNextWrite)
{
    constexpr std::uint64_t kFileBytes = 2 << 20;
    constexpr std::uint64_t kFolderBytes = 8 << 20;
    create(false, std::chrono::milliseconds::zero(), kFileBytes, kFolderBytes);
    HV::Test::ChildProcess beside;
    ASSERT_TRUE(beside.start({{"/proc/self/exe"}, {{kSlotVariable, m_folder.string()}}, {}, {}}));
    const auto deadline = HV::Test::deadlineAfter(std::chrono::seconds(30));
    while (HV::loggingPrograms(m_folder) != std::optional<std::size_t>(2)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the program beside never took its slot";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    const std::string record(999, 'r');
    for (int i = 0; i < 200; ++i)
        log(record, m_now);
    settle();
    const std::uint64_t share = HV::liveFileBytes(kFolderBytes, 2, kFileBytes);
    ASSERT_LT(share, 200 * 1000u);
    EXPECT_LE(boost::filesystem::file_size(live()), share + record.size());
    EXPECT_TRUE(boost::filesystem::exists(gzip("2024-03-10"))) << "the file never rolled at its share";
    m_appender->close();
}

// No roll-over waits for the rolled file's compression, which the appender's
// thread does: neither one for the file's size, nor one on the hour or at
// midnight. The day's gzip file here is a pipe that nobody reads yet: writing
// it waits until somebody does.
TEST_F(DailyRollingFileAppenderTest, NoRollOverWaitsForItsCompression)
{
    const struct {
        const char* cause;
        Time first;
        Time rolling;
    } cases[] = {
        {"size", localTime("2024-03-10 10:30:00"), localTime("2024-03-10 10:30:00")},
        {"hour", localTime("2024-03-10 10:30:00"), localTime("2024-03-10 11:30:00")},
        {"midnight", localTime("2024-03-10 23:59:00"), localTime("2024-03-11 00:01:00")},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.cause);
        boost::filesystem::remove_all(m_folder);
        boost::filesystem::create_directories(m_folder);
        ASSERT_EQ(::mkfifo(gzip("2024-03-10").c_str(), 0600), 0);
        m_now = test.first;
        create(false, std::chrono::milliseconds::zero(), 30);
        for (const char* text : {"aaaaaaaaa", "bbbbbbbbb", "ccccccccc"})
            log(text, test.first);
        auto logged = std::async(std::launch::async, [&] {
            for (const char* text : {"ddddddddd", "eeeeeeeee"})
                log(text, test.rolling);
        });
        const bool loggedWhileCompressing = logged.wait_for(std::chrono::seconds(30)) == std::future_status::ready;

        // The compression goes on once the pipe is read.
        std::string member;
        {
            std::ifstream pipe(gzip("2024-03-10").string(), std::ios::binary);
            member.assign(std::istreambuf_iterator<char>(pipe), std::istreambuf_iterator<char>());
        }
        logged.wait();
        settle();
        EXPECT_TRUE(loggedWhileCompressing) << "the records waited for the compression";
        const boost::filesystem::path copy = m_folder / "member.gz";
        std::ofstream(copy.string(), std::ios::binary) << member;
        EXPECT_EQ(readGzip(copy), "aaaaaaaaa\nbbbbbbbbb\nccccccccc\n");
        EXPECT_FALSE(boost::filesystem::exists(day("2024-03-10"))) << "compressed, then removed";
        boost::filesystem::remove(gzip("2024-03-10"));
        m_appender->close();
        EXPECT_EQ(readFile(live()), "");
        const std::string rest = test.rolling < localTime("2024-03-11 00:00:00") ? compressed("2024-03-10")
                                                                                  : compressed("2024-03-11");
        EXPECT_EQ(rest, "ddddddddd\neeeeeeeee\n");
    }
}

// While the compressing thread cannot go on (here: another holds the day's
// gzip file), roll-overs wait once as many rolled files wait as there are
// numbered copies, so that none is pushed out of them; then every record
// reaches the gzip file, in order.
TEST_F(DailyRollingFileAppenderTest, RollOversWaitOnceTheNumberedCopiesAreTaken)
{
    const int held = ::open(gzip("2024-03-10").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    create(false, std::chrono::milliseconds::zero(), 30);
    // Three records a file: 15 roll-overs more than the copies take.
    const int records = 3 * (HV::LogCompression::kRolledCopies + 15);
    auto logged = std::async(std::launch::async, [&] {
        for (int n = 0; n < records; ++n)
            log("record" + std::string(n < 10 ? "00" : n < 100 ? "0" : "") + std::to_string(n), m_now);
    });
    const boost::filesystem::path lastCopy =
        day("2024-03-10").string() + "." + std::to_string(HV::LogCompression::kRolledCopies);
    const auto deadline = HV::Test::deadlineAfter(std::chrono::seconds(30));
    while (!boost::filesystem::exists(lastCopy) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(boost::filesystem::exists(lastCopy));
    EXPECT_EQ(logged.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
        << "roll-overs went on past the numbered copies";

    ::close(held);
    logged.wait();
    m_appender->close();
    std::string expected;
    for (int n = 0; n < records; ++n)
        expected += "record" + std::string(n < 10 ? "00" : n < 100 ? "0" : "") + std::to_string(n) + "\n";
    EXPECT_EQ(compressed("2024-03-10"), expected);
    EXPECT_EQ(names(), Names{name(gzip("2024-03-10"))});
}

// Records logged beyond what the folder may hold: the day's gzip file comes
// in parts, and the bound removes the oldest parts, so the folder never drops
// far below its bound once it reached it, and what stays is always the newest
// records, none missing between them.
TEST_F(DailyRollingFileAppenderTest, TheFolderBoundRemovesTheOldestPartsAndKeepsTheNewestRecords)
{
    constexpr std::uint64_t kFile = 1000;
    constexpr std::uint64_t kPart = 1000;
    constexpr std::uint64_t kFolder = 6000;
    create(false, std::chrono::milliseconds::zero(), kFile, kFolder, kPart);
    const auto record = scrambledRecord;
    bool reached = false;
    const unsigned records = 2000;
    for (unsigned n = 0; n < records; ++n) {
        log(record(n), m_now);
        const std::uint64_t total = folderBytes();
        reached = reached || total >= kFolder - kPart;
        // A part is begun once the last holds kPart: it may hold one member
        // (a rolled file's worth) more.
        if (reached) {
            ASSERT_GE(total + kPart + kFile, kFolder) << "the folder dropped at record " << n;
        }
        // Beyond the bound by the live file at most.
        ASSERT_LE(total, kFolder + kFile + 100) << "at record " << n;
    }
    ASSERT_TRUE(reached);

    // Parts by number: the lowest went, those left follow each other.
    const std::string first = name(gzip("2024-03-10"));
    const std::string rolled = name(day("2024-03-10"));
    std::vector<unsigned long> parts;
    for (const std::string& file : names()) {
        if (file == liveName())
            continue;
        ASSERT_EQ(HV::LogCompression::rolledFileOf(file), rolled) << file;
        parts.push_back(file == first ? 1 : std::stoul(file.substr(rolled.size() + 1)));
    }
    std::sort(parts.begin(), parts.end());
    ASSERT_GE(parts.size(), 2u);
    EXPECT_GT(parts.front(), 1u) << "the first part stays";
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i], parts.front() + i) << "a part between others went";
        const boost::filesystem::path part =
            m_folder / (parts[i] == 1 ? first : rolled + "." + std::to_string(parts[i]) + ".gz");
        EXPECT_TRUE(HV::Testing::gzipIsWhole(part)) << part;
        text += readGzip(part);
    }
    text += readFile(live());
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    const unsigned oldest = static_cast<unsigned>(std::stoul(line.substr(7)));
    EXPECT_GT(oldest, 0u);
    std::string expected;
    for (unsigned n = oldest; n < records; ++n)
        expected += record(n) + "\n";
    EXPECT_EQ(text, expected);
    m_appender->close();
}

// A flood the compression cannot keep up with: rolled files wait for it (here
// another holds the gzip part it goes to) while the parts fill the folder's
// bound. They neither count against the bound nor make parts go, so once the
// appender closes, the folder holds close to its bound, its newest records.
TEST_F(DailyRollingFileAppenderTest, FilesWaitingForTheirCompressionTakeNoRoomFromTheParts)
{
    constexpr std::uint64_t kFile = 1000;
    constexpr std::uint64_t kPart = 1000;
    constexpr std::uint64_t kFolder = 20000;
    create(false, std::chrono::milliseconds::zero(), kFile, kFolder, kPart);
    unsigned n = 0;
    const auto logRecord = [&] { log("record " + std::to_string(n++) + " " + std::string(60, '.'), m_now); };
    logUntilTheFolderHolds(kFolder - kPart, logRecord);

    const int held = holdTheNextPart(kPart);
    ASSERT_GE(held, 0);
    // As many rolled files wait as may without holding the logging up.
    const boost::filesystem::path lastWaiting =
        day("2024-03-10").string() + "." + std::to_string(HV::LogCompression::kRolledCopies - 1);
    while (!boost::filesystem::exists(lastWaiting))
        logRecord();
    ::close(held);
    m_appender->close();

    const std::uint64_t total = folderBytes();
    EXPECT_GE(total, kFolder - kPart - 2 * kFile) << "parts went to make room for files that waited";
    EXPECT_LE(total, kFolder + kFile);
    std::string text;
    for (const std::string& file : names())
        text += readGzip(m_folder / file);
    EXPECT_NE(text.find("record " + std::to_string(n - 1) + " "), std::string::npos) << "the newest record stays";
}

// Whether the folder's own listing was read since the watch began (its
// files' reads are not the folder's).
bool folderListed(int watch)
{
    alignas(inotify_event) char events[4096];
    bool listed = false;
    for (ssize_t got; (got = ::read(watch, events, sizeof events)) > 0;) {
        for (char* at = events; at < events + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            listed = listed || (event->len == 0 && (event->mask & IN_ACCESS));
            at += sizeof(inotify_event) + event->len;
        }
    }
    return listed;
}

// A program's stop lists no folder of many entries: its last compressions
// find its gzip parts by their names, and the files that its last count of
// the folder found next in line make room for them. Here rolled files wait
// for their compression (another holds the gzip part they go to) when the
// appender closes; the close compresses them, and the folder still holds its
// bound, its newest records in it.
TEST_F(DailyRollingFileAppenderTest, ACloseListsNoLargeFolderYetTheFolderHoldsItsBound)
{
    constexpr std::uint64_t kFile = 1000;
    constexpr std::uint64_t kPart = 1000;
    constexpr std::uint64_t kFolder = 8000;
    // Entries that the bound neither counts nor removes: empty folders.
    for (std::size_t i = 0; i <= HV::LogFolderCount::kFewEntries; ++i)
        boost::filesystem::create_directory(m_folder / ("entry-" + std::to_string(i)));
    create(false, std::chrono::milliseconds::zero(), kFile, kFolder, kPart);
    unsigned n = 0;
    const auto logRecord = [&] { log(scrambledRecord(n++), m_now); };
    logUntilTheFolderHolds(kFolder - kPart, logRecord);
    settle();
    const int held = holdTheNextPart(kPart);
    ASSERT_GE(held, 0);
    const boost::filesystem::path fourthWaiting = day("2024-03-10").string() + ".3";
    while (!boost::filesystem::exists(fourthWaiting))
        logRecord();
    logRecord();
    ASSERT_GT(boost::filesystem::file_size(live()), 0u);

    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, m_folder.c_str(), IN_ACCESS), 0);
    auto closed = std::async(std::launch::async, [this] { m_appender->close(); });
    // Released once the close has rolled the live file (renamed, then made
    // anew): the compressions from then on are the close's.
    const auto rolled = [this] {
        boost::system::error_code error;
        return boost::filesystem::file_size(live(), error) == 0 && !error;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!rolled() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::close(held);
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(folderListed(watch)) << "the close listed the folder";
    ::close(watch);

    EXPECT_LE(folderBytes(), kFolder);
    std::string text;
    for (const std::string& file : names()) {
        if (boost::filesystem::is_directory(m_folder / file))
            continue;
        ASSERT_FALSE(HV::LogCompression::rolledFileOf(file).empty()) << file << " left";
        text += readGzip(m_folder / file);
    }
    EXPECT_NE(text.find(scrambledRecord(n - 1) + "\n"), std::string::npos) << "the newest record went";
}

// The files a flood child left in the folder, once the next start's clean-up
// pass has run: only whole gzip parts, which hold the records from the first
// on, in order, none missing (a rolled file whose compression was done but
// not yet removed at the kill is compressed again: its records may repeat).
void expectEveryFloodRecord(const boost::filesystem::path& folder)
{
    std::vector<std::pair<std::pair<std::string, unsigned long>, boost::filesystem::path>> parts;
    for (const std::string& file : fileNames(folder)) {
        const std::string rolled = HV::LogCompression::rolledFileOf(file);
        ASSERT_FALSE(rolled.empty()) << file << " left";
        const unsigned long part =
            file == rolled + ".gz" ? 1 : std::stoul(file.substr(rolled.size() + 1, file.size() - rolled.size() - 4));
        parts.push_back({{rolled, part}, folder / file});
    }
    std::sort(parts.begin(), parts.end());
    ASSERT_FALSE(parts.empty());
    std::vector<std::string> lines;
    for (const auto& [order, part] : parts) {
        ASSERT_TRUE(HV::Testing::gzipIsWhole(part)) << part;
        std::istringstream text(readGzip(part));
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
    }
    long next = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The kill may have cut the last record short.
        if (i + 1 == lines.size() && lines[i].find(std::string(200, '.')) == std::string::npos)
            break;
        const long number = std::stol(lines[i].substr(lines[i].find(' ') + 1));
        ASSERT_LE(number, next) << "records missing before " << number;
        next = std::max(next, number + 1);
    }
    EXPECT_GT(next, 0);
}

// Starts a flood child in the folder; killed by the test.
::testing::AssertionResult startFlood(HV::Test::ChildProcess& flood, const boost::filesystem::path& folder)
{
    return flood.start({{"/proc/self/exe"}, {{kFloodVariable, folder.string()}}, {}, {}});
}

// Whether a rolled file is being compressed into a gzip part begun by an
// earlier roll-over, and some of its member is written.
bool compressing(const boost::filesystem::path& folder)
{
    boost::system::error_code error;
    for (boost::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        std::string gzipName;
        off_t before = 0;
        struct stat part {};
        if (HV::LogCompression::isMarker(entry->path().filename().string(), &gzipName, &before) && before > 0 &&
            ::stat((folder / gzipName).c_str(), &part) == 0 && part.st_size > before)
            return true;
    }
    return false;
}

// A process killed while it compresses a rolled file leaves the rest to the
// next start, which completes the gzip part and compresses the rolled files
// and the live file left plain.
TEST_F(DailyRollingFileAppenderTest, WhatAKilledProcessLeftIsCompressedByTheNextStart)
{
    HV::Test::ChildProcess flood;
    ASSERT_TRUE(startFlood(flood, m_folder));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool caught = false;
    while (!(caught = compressing(m_folder)) && flood.running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_EQ(::kill(flood.pid(), SIGKILL), 0);
    ASSERT_TRUE(flood.waitForExit(std::chrono::seconds(10)).has_value());
    ASSERT_TRUE(caught) << "no compression seen";

    HV::LogCompression::finishCutShort(m_folder);
    HV::compressLeftovers(m_folder);
    expectEveryFloodRecord(m_folder);
}

// Another start of the same program (engines share a folder) runs its
// clean-up pass while this one compresses: it leaves the compression under
// way alone, and this one's files stay whole and in order.
TEST_F(DailyRollingFileAppenderTest, AnotherStartsCleanUpLeavesACompressionUnderWayAlone)
{
    HV::Test::ChildProcess flood;
    ASSERT_TRUE(startFlood(flood, m_folder));
    int passesWhileCompressing = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (passesWhileCompressing < 20 && flood.running() && std::chrono::steady_clock::now() < deadline) {
        if (!compressing(m_folder))
            continue;
        HV::LogCompression::finishCutShort(m_folder);
        HV::compressLeftovers(m_folder);
        ++passesWhileCompressing;
    }
    ASSERT_EQ(::kill(flood.pid(), SIGKILL), 0);
    ASSERT_TRUE(flood.waitForExit(std::chrono::seconds(10)).has_value());
    ASSERT_EQ(passesWhileCompressing, 20);

    HV::LogCompression::finishCutShort(m_folder);
    HV::compressLeftovers(m_folder);
    expectEveryFloodRecord(m_folder);
}

// Programs that log into one folder hold its bound together: while they all
// flood, their live files take a small share of it (each of 6 would otherwise
// grow its live file to 2 MiB and leave up to 10 more waiting, far beyond the
// folder's 8 MiB, and push every older part out); when they all stop together, each
// one's last pass leaves the others' history alone, and the folder keeps
// close to its bound of the newest records.
TEST_F(DailyRollingFileAppenderTest, ProgramsSharingAFolderHoldItsBoundTogether)
{
    std::vector<std::unique_ptr<HV::Test::ChildProcess>> floods;
    for (std::size_t i = 0; i < kSharedPrograms; ++i) {
        floods.push_back(std::make_unique<HV::Test::ChildProcess>());
        ASSERT_TRUE(floods.back()->start({{"/proc/self/exe"}, {{kSharedFloodVariable, m_folder.string()}}, {}, {}}));
    }
    // Sizes as they stand; a file may go while it is looked at.
    const auto measure = [this](std::uint64_t& live, std::uint64_t& largestLive, std::uint64_t& parts) {
        live = largestLive = parts = 0;
        boost::system::error_code error;
        for (boost::filesystem::directory_iterator entry(m_folder, error), end; !error && entry != end;
             entry.increment(error)) {
            boost::system::error_code sizeError;
            const std::uint64_t size = boost::filesystem::file_size(entry->path(), sizeError);
            if (sizeError)
                continue;
            const std::string name = entry->path().filename().string();
            if (HV::liveLogFilePid(name)) {
                live += size;
                largestLive = std::max(largestLive, size);
            } else if (!HV::LogCompression::rolledFileOf(name).empty()) {
                parts += size;
            }
        }
    };
    // Until the parts have filled the folder's bound, and twice as long again.
    // Live files only: how many rolled files wait for their compression
    // (at most ten a program) follows the machine's speed.
    std::uint64_t peakLive = 0;
    std::uint64_t peakLargestLive = 0;
    std::uint64_t live = 0;
    std::uint64_t largestLive = 0;
    std::uint64_t parts = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    std::optional<std::chrono::steady_clock::time_point> until;
    const auto start = std::chrono::steady_clock::now();
    while (!until || std::chrono::steady_clock::now() < *until) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the parts never filled the folder: " << parts;
        measure(live, largestLive, parts);
        peakLive = std::max(peakLive, live);
        peakLargestLive = std::max(peakLargestLive, largestLive);
        if (!until && parts >= kSharedFolderBytes - 2 * kSharedPartBytes)
            until = std::chrono::steady_clock::now() + (std::chrono::steady_clock::now() - start);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const auto& flood : floods)
        ASSERT_EQ(::kill(flood->pid(), SIGTERM), 0);
    for (const auto& flood : floods)
        ASSERT_EQ(flood->waitForExit(std::chrono::seconds(120)), std::optional<int>(0));

    EXPECT_LE(peakLargestLive, kSharedFileBytes / 2) << "a live file outgrew its share of the folder";
    EXPECT_LE(peakLive, kSharedFolderBytes / 2) << "the live files outgrew their share of the folder";
    const std::uint64_t total = folderBytes();
    EXPECT_LE(total, kSharedFolderBytes + kSharedPartBytes);
    EXPECT_GE(total, kSharedFolderBytes * 3 / 4) << "the stop removed history for files that were compressed";
    for (const std::string& file : names())
        EXPECT_FALSE(HV::LogCompression::rolledFileOf(file).empty()) << file << " left";
}

// The programs logging into one folder count each other through the
// folder's own locks, never its listing: once the folder can no longer be
// listed (its mode, or a process out of descriptors), each still rolls at its
// share of the folder's bound, not at the size of a program alone; and a
// program that ends, killed or in order, leaves the count at once.
TEST_F(DailyRollingFileAppenderTest, ProgramsSharingAFolderCountEachOtherWithoutListingIt)
{
    const HV::Test::TempDir outputs("hv-appender-counted");
    constexpr std::size_t kPrograms = 3;
    std::vector<std::unique_ptr<HV::Test::ChildProcess>> programs;
    for (std::size_t i = 0; i < kPrograms; ++i) {
        programs.push_back(std::make_unique<HV::Test::ChildProcess>());
        ASSERT_TRUE(programs.back()->start({{"/proc/self/exe"},
                                            {{kCountedVariable, m_folder.string()}},
                                            {},
                                            outputs.file("program-" + std::to_string(i))}));
    }
    const auto rollsAt = [](std::size_t sharing) {
        return "roll " + std::to_string(HV::liveFileBytes(kCountedFolderBytes, sharing, kCountedFileBytes)) + "\n";
    };
    for (const auto& program : programs)
        ASSERT_TRUE(program->waitForOutput(rollsAt(kPrograms), std::chrono::seconds(60))) << program->describe();
    EXPECT_EQ(HV::loggingPrograms(m_folder), std::optional<std::size_t>(kPrograms));

    // Written and searched, never listed from here on.
    ASSERT_EQ(::chmod(m_folder.c_str(), 0300), 0);
    // Ended by a kill, then in order: the others take its share.
    ASSERT_EQ(::kill(programs[0]->pid(), SIGKILL), 0);
    for (std::size_t i = 1; i < kPrograms; ++i)
        EXPECT_TRUE(programs[i]->waitForOutput(rollsAt(kPrograms - 1), std::chrono::seconds(60)))
            << programs[i]->describe();
    ASSERT_EQ(::kill(programs[1]->pid(), SIGTERM), 0);
    EXPECT_EQ(programs[1]->waitForExit(std::chrono::seconds(60)), std::optional<int>(0));
    EXPECT_TRUE(programs[2]->waitForOutput(rollsAt(1), std::chrono::seconds(60))) << programs[2]->describe();

    ASSERT_EQ(::chmod(m_folder.c_str(), 0700), 0);
    EXPECT_EQ(HV::loggingPrograms(m_folder), std::optional<std::size_t>(1));
    programs[2]->stop();
    EXPECT_EQ(HV::loggingPrograms(m_folder), std::optional<std::size_t>(0));
}

} // namespace
