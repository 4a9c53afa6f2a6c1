#include "HVSimpleLogger.h"

#include "HVDailyRollingFileAppender.h"
#include "HVLogLayout.h"
#include "HVLogRateLimiter.h"
#include "HVPlatform.h"
#include "HVTestTempDir.h"
#include "LogTestSupport.h"

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_io.hpp>
#include <gtest/gtest.h>
#include <log4cplus/appender.h>
#include <log4cplus/layout.h>
#include <log4cplus/spi/filter.h>
#include <log4cplus/thread/threads.h>
#include <log4cplus/spi/loggingevent.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <locale>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace {

using HV::Testing::fileNames;
using HV::Testing::readFile;
using HV::Testing::readGzip;
namespace fs = boost::filesystem;

// The log folder of this test process, set before anything asks for it.
struct LogFolder {
    LogFolder() { ::setenv("HV_SOFTPHONE_LOG_DIR", folder.path().c_str(), 1); }
    HV::Test::TempDir folder{"hv-logger-test"};
} g_logFolder;

std::string formatNow(const char* format, bool utc)
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    if (utc)
        ::gmtime_r(&now, &parts);
    else
        ::localtime_r(&now, &parts);
    char text[64];
    std::strftime(text, sizeof(text), format, &parts);
    return text;
}

// Collects the messages that reach it, as any appender added after the file's.
class MessageCollector : public log4cplus::Appender {
public:
    std::vector<std::string> messages;
    void close() override {}

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override
    {
        messages.push_back(event.getMessage());
    }
};

std::string utcNow()
{
    return formatNow("%Y-%m-%d_%H%M%S_UTC", true);
}

// One record of the shared layout, message given as a pattern.
std::string record(const std::string& level, const std::string& message, const std::string& function,
                   const std::string& file)
{
    return R"(\[)" + level + R"(\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\.\d{3} \[\d+\] - )" + message +
           R"(\n\t\^\^\^ from: [^\n]*)" + function + R"([^\n]*,\n\t\^\^\^ at: [^\n]*)" + file +
           R"(:\d+\n)";
}

TEST(SimpleLoggerTest, WritesOneFileAStartWithHeaderAndLeavesGzipAtShutdown)
{
    int evaluated = 0;
    const auto touch = [&] { return ++evaluated; };
    HV_LOG_INFO("before " << touch());
    EXPECT_FALSE(HV::SimpleLogger::isEnabled());

    const std::string before = utcNow();
    HV::SimpleLogger::initialize("LoggerTestProgram");
    const std::string after = utcNow();
    HV::SimpleLogger::initialize("OtherProgram");
    ASSERT_TRUE(HV::SimpleLogger::isEnabled());
    log4cplus::SharedAppenderPtr collected(new MessageCollector);
    HV::SimpleLogger::logger().addAppender(collected);

    HV_LOG_INFO("hello " << 42);
    // The header written in front of the first record must not take its place
    // in the later appenders.
    const auto& messages = static_cast<MessageCollector&>(*collected).messages;
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].rfind("LoggerTestProgram, version 12.5.4", 0), 0u) << messages[0];
    EXPECT_EQ(messages[1], "hello 42");
    const int value = 7;
    HV_TRACE_ENTRY_FREE(value);

    const fs::path folder = logDir() / "LoggerTestProgram";
    EXPECT_FALSE(fs::exists(logDir() / "OtherProgram"));
    const auto names = fileNames(folder);
    ASSERT_EQ(names.size(), 1u);
    const std::string file = *names.begin();
    EXPECT_TRUE(std::regex_match(file, std::regex(R"(\d{4}-\d\d-\d\d_\d{6}_UTC-12\.5\.4-)" +
                                                  std::to_string(::getpid()))))
        << file;
    const std::string started = file.substr(0, before.size());
    EXPECT_LE(before, started);
    EXPECT_LE(started, after);

    // The records reach the file a short while after they were logged.
    const std::string lastRecord = "(value = 7)";
    std::string text = readFile(folder / file);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (text.find(lastRecord) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        text = readFile(folder / file);
    }
    const std::string header = "LoggerTestProgram, version 12\\.5\\.4, local time "
                               R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S+ \([+-]\d{4}\))";
    EXPECT_TRUE(std::regex_match(text, std::regex(record("INFO ", header, "writeHeader", "HVSimpleLogger.cpp") +
                                                  record("INFO ", "hello 42", "TestBody", "SimpleLoggerTest.cpp") +
                                                  record("TRACE", R"(\[\] -> \(value = 7\))", "TestBody",
                                                         "SimpleLoggerTest.cpp"))))
        << text;

    HV::SimpleLogger::shutdown();
    EXPECT_FALSE(HV::SimpleLogger::isEnabled());
    const std::string gzip = file + "." + formatNow("%Y-%m-%d", false) + ".gz";
    EXPECT_EQ(fileNames(folder), std::set<std::string>{gzip});
    EXPECT_EQ(readGzip(folder / gzip), text);

    HV_LOG_INFO("after " << touch());
    HV::SimpleLogger::shutdown();
    EXPECT_EQ(fileNames(folder), std::set<std::string>{gzip});
    EXPECT_EQ(evaluated, 0);
}

// A record logged while another record's text is being built keeps its own
// text, and a record's stream settings do not carry over to the next one.
TEST(SimpleLoggerTest, RecordsBuiltInsideOthersKeepTheirOwnText)
{
    HV::SimpleLogger::initialize("NestedRecordsProgram");
    log4cplus::SharedAppenderPtr collected(new MessageCollector);
    HV::SimpleLogger::logger().addAppender(collected);
    const auto inner = [] {
        HV_LOG_INFO("inner " << std::hex << 255);
        return 7;
    };
    HV_LOG_INFO("outer " << inner() << " " << 10);
    HV_LOG_INFO("next " << 255 << " " << 1.5);
    const int value = 3;
    const std::string name = "n";
    HV_TRACE_ENTRY_FREE(value, name, inner());
    HV::SimpleLogger::logger().removeAppender(collected);
    HV::SimpleLogger::shutdown();

    const auto& messages = static_cast<MessageCollector&>(*collected).messages;
    ASSERT_GE(messages.size(), 5u);
    const std::vector<std::string> last(messages.end() - 5, messages.end());
    EXPECT_EQ(last, (std::vector<std::string>{"inner ff", "outer 7 10", "next 255 1.5", "inner ff",
                                              "[] -> (value = 3, name = n, inner() = 7)"}));
}

// Collects what the layout reads from each event besides the time.
class EventCollector : public log4cplus::Appender {
public:
    struct Seen {
        log4cplus::LogLevel level;
        std::string message;
        std::string thread;
        std::string file;
        int line;
        std::string function;
    };
    std::vector<Seen> events;
    void close() override {}

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override
    {
        events.push_back({event.getLogLevel(), event.getMessage(), event.getThread(), event.getFile(),
                          event.getLine(), event.getFunction()});
    }
};

struct Traced {
    void trace(const void* pointer) const { HV_TRACE_ENTRY(pointer); }
};

const int tracedLine = __LINE__ + 3;
void tracedFunction(int value)
{
    HV_TRACE_ENTRY_FREE(value);
}

// A trace entry writes pointers, shared pointers and the items' names; one
// object's address reads the same wherever it appears, whatever its printed
// form. Items are written as a stream writes them, in whatever settings an
// earlier item left; names split at top-level commas only. Each record carries
// its own level, place and thread, also when one place logs again or a record
// is logged inside another one's text.
TEST(SimpleLoggerTest, TraceEntriesAndEventsAreWhatTheStreamAndThePlaceGive)
{
    HV::SimpleLogger::initialize("TraceEntryProgram");
    log4cplus::SharedAppenderPtr collected(new EventCollector);
    HV::SimpleLogger::logger().addAppender(collected);
    const auto& events = static_cast<EventCollector&>(*collected).events;

    const Traced traced;
    const void* const pointer = &traced;
    const auto shared = std::make_shared<Traced>();
    const std::shared_ptr<Traced> empty;
    const Traced* const raw = &traced;
    const char* const name = "n, m";
    HV_TRACE_ENTRY_FREE(pointer, shared, empty, raw, name);
    ASSERT_FALSE(events.empty());
    std::smatch items;
    const std::string entry = events.back().message;
    ASSERT_TRUE(std::regex_match(
        entry, items, std::regex(R"(\[\] -> \(pointer = (\S+), shared = (\S+), empty = (\S+), raw = (\S+), name = n, m\))")))
        << entry;
    EXPECT_EQ(items[1], items[4]) << "one object, one text";
    EXPECT_NE(items[1], items[2]);
    EXPECT_NE(items[1], items[3]);
    traced.trace(pointer);
    const std::string member = events.back().message;
    ASSERT_TRUE(std::regex_match(member, items, std::regex(R"(\[this = (\S+)\] -> \(pointer = (\S+)\))"))) << member;
    EXPECT_EQ(items[1], items[2]);

    // Settings an item leaves behind hold for what follows it, the separator too.
    const int value = 255;
    HV_TRACE_ENTRY_FREE(std::uppercase, std::hex, value, std::setw(20), value);
    EXPECT_EQ(events.back().message, "[] -> (std::uppercase = , std::hex = , value = FF, std::setw(20) = "
                                     "                  , value = FF)");
    const int a = 1;
    const std::map<int, int> map{{1, 2}};
    HV_TRACE_ENTRY_FREE(std::pair<int, int>(a, 2).first, map.at( a ), "q,\"r,", ',', a);
    EXPECT_EQ(events.back().message,
              "[] -> (std::pair<int, int>(a, 2).first = 1, map.at( a ) = 2, \"q,\\\"r,\" = q,\"r,, ',' = ,, a = 1)");
    // Names are the text as written (a macro unexpanded); names given at run
    // time split the same way; no items at all.
#define TRACED_ALIAS a
    HV_TRACE_ENTRY_FREE(TRACED_ALIAS, a);
#undef TRACED_ALIAS
    EXPECT_EQ(events.back().message, "[] -> (TRACED_ALIAS = 1, a = 1)");
    HV_LOG_TRACE(HV::Log::traceItems(nullptr, " first ,f(a, 2)", a, a + 1));
    EXPECT_EQ(events.back().message, "[] -> (first = 1, f(a, 2) = 2)");
    HV_TRACE_ENTRY_FREE();
    EXPECT_EQ(events.back().message, "[] -> ()");

    const std::size_t first = events.size();
    for (int i = 0; i < 2; ++i) {
        tracedFunction(i);
        HV_LOG_WARN("warn " << i);
    }
    const int line = __LINE__ - 2;
    std::thread([] { tracedFunction(9); }).join();
    HV_LOG_ERROR("outer " << [] {
        tracedFunction(5);
        return 6;
    }());
    HV::SimpleLogger::logger().removeAppender(collected);
    HV::SimpleLogger::shutdown();

    ASSERT_EQ(events.size(), first + 7);
    const std::string mainThread = events[first].thread;
    const struct {
        log4cplus::LogLevel level;
        std::string message;
        bool otherThread;
        bool inTest;
    } expected[] = {
        {log4cplus::TRACE_LOG_LEVEL, "[] -> (value = 0)", false, false},
        {log4cplus::WARN_LOG_LEVEL, "warn 0", false, true},
        {log4cplus::TRACE_LOG_LEVEL, "[] -> (value = 1)", false, false},
        {log4cplus::WARN_LOG_LEVEL, "warn 1", false, true},
        {log4cplus::TRACE_LOG_LEVEL, "[] -> (value = 9)", true, false},
        {log4cplus::TRACE_LOG_LEVEL, "[] -> (value = 5)", false, false},
        {log4cplus::ERROR_LOG_LEVEL, "outer 6", false, true},
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const EventCollector::Seen& seen = events[first + i];
        EXPECT_EQ(seen.level, expected[i].level);
        EXPECT_EQ(seen.message, expected[i].message);
        EXPECT_EQ(seen.thread != mainThread, expected[i].otherThread);
        EXPECT_EQ(seen.file, __FILE__);
        if (expected[i].inTest) {
            EXPECT_NE(seen.function.find("TestBody"), std::string::npos) << seen.function;
        } else {
            EXPECT_EQ(seen.function, "void {anonymous}::tracedFunction(int)");
            EXPECT_EQ(seen.line, tracedLine);
        }
    }
    EXPECT_EQ(events[first + 1].line, line);
    EXPECT_EQ(events[first + 3].line, line);
}

// Integers in trace entries read as the stream writes them, also in the
// settings an earlier item left.
TEST(SimpleLoggerTest, TracedIntegersAreWhatTheStreamWrites)
{
    HV::SimpleLogger::initialize("IntegersProgram");
    log4cplus::SharedAppenderPtr collected(new EventCollector);
    HV::SimpleLogger::logger().addAppender(collected);
    const auto& events = static_cast<EventCollector&>(*collected).events;
    const short s = -5;
    const unsigned short us = 65535;
    const int i = INT_MIN;
    const long l = LONG_MAX;
    const long long ll = LLONG_MIN;
    const unsigned long long ull = ULLONG_MAX;
    const bool b = true;
    const std::size_t zero = 0;
    HV_TRACE_ENTRY_FREE(s, us, i, l, ll, ull, b, zero);
    ASSERT_FALSE(events.empty());
    std::ostringstream plain;
    plain << "[] -> (s = " << s << ", us = " << us << ", i = " << i << ", l = " << l << ", ll = " << ll
          << ", ull = " << ull << ", b = " << b << ", zero = " << zero << ")";
    EXPECT_EQ(events.back().message, plain.str());
    HV_TRACE_ENTRY_FREE(std::hex, s, i, std::boolalpha, b, std::showpos, std::dec, l, std::setw(4), zero);
    std::ostringstream set;
    set << "[] -> (std::hex = " << std::hex << ", s = " << s << ", i = " << i << ", std::boolalpha = "
        << std::boolalpha << ", b = " << b << ", std::showpos = " << std::showpos << ", std::dec = " << std::dec
        << ", l = " << l << ", std::setw(4) = " << std::setw(4) << ", " << "zero = " << zero << ")";
    EXPECT_EQ(events.back().message, set.str());
    HV::SimpleLogger::logger().removeAppender(collected);
    HV::SimpleLogger::shutdown();
}

// Empty texts of every kind, an empty view without memory among them, add
// nothing to a record.
TEST(SimpleLoggerTest, EmptyTextsAddNothing)
{
    HV::SimpleLogger::initialize("EmptyTextsProgram");
    log4cplus::SharedAppenderPtr collected(new EventCollector);
    HV::SimpleLogger::logger().addAppender(collected);
    const auto& events = static_cast<EventCollector&>(*collected).events;
    const std::string_view noMemory;
    HV_LOG_INFO("a" << noMemory << std::string() << "" << 'b' << noMemory);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().message, "ab");
    HV_TRACE_ENTRY_FREE(noMemory);
    EXPECT_EQ(events.back().message, "[] -> (noMemory = )");
    HV::SimpleLogger::logger().removeAppender(collected);
    HV::SimpleLogger::shutdown();
}

// Sets a locale on the stream it is written to, as Boost's time output does.
struct Imbue {
    std::locale locale;
};

std::ostream& operator<<(std::ostream& out, const Imbue& imbue)
{
    out.imbue(imbue.locale);
    return out;
}

// Groups digits by threes with ",".
struct Thousands : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    std::string do_grouping() const override { return "\3"; }
};

// A locale a record's stream takes holds for the numbers of the thread's
// later records as the stream writes them; a locale that writes numbers as
// the classic one (another facet added) changes nothing.
TEST(SimpleLoggerTest, NumbersFollowTheLocaleARecordsStreamTook)
{
    HV::SimpleLogger::initialize("LocaleProgram");
    log4cplus::SharedAppenderPtr collected(new EventCollector);
    HV::SimpleLogger::logger().addAppender(collected);
    const auto& events = static_cast<EventCollector&>(*collected).events;
    const void* const pointer = &events;
    const long long big = 1234567;
    const auto expected = [&](const std::locale& locale) {
        std::ostringstream out;
        out.imbue(locale);
        out << "n " << big << " " << pointer << " [] -> (big = " << big << ", pointer = " << pointer << ")";
        return out.str();
    };
    const std::locale grouped(std::locale::classic(), new Thousands);
    const std::locale timed(std::locale::classic(), new boost::posix_time::time_facet);
    for (const std::locale& locale : {grouped, timed, std::locale::classic()}) {
        HV_LOG_INFO(Imbue{locale});
        HV_LOG_INFO("n " << big << " " << pointer << " " << HV::Log::traceItems(nullptr, "big, pointer", big, pointer));
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().message, expected(locale));
    }
    EXPECT_NE(expected(grouped), expected(std::locale::classic()));
    HV::SimpleLogger::logger().removeAppender(collected);
    HV::SimpleLogger::shutdown();
}

template <int N>
void logFromPlace()
{
    HV_LOG_INFO(N);
}

template <int... N>
void logFromPlaces(std::integer_sequence<int, N...>)
{
    (logFromPlace<N>(), ...);
}

// More places than a thread keeps the texts of, logged in turn twice: every
// record still names its own place.
TEST(SimpleLoggerTest, ManyPlacesInTurnEachNameTheirOwn)
{
    HV::SimpleLogger::initialize("ManyPlacesProgram");
    // The file's header goes out with the first record.
    HV_LOG_INFO("start");
    log4cplus::SharedAppenderPtr collected(new EventCollector);
    HV::SimpleLogger::logger().addAppender(collected);
    constexpr int kPlaces = 300;
    for (int pass = 0; pass < 2; ++pass)
        logFromPlaces(std::make_integer_sequence<int, kPlaces>());
    HV::SimpleLogger::logger().removeAppender(collected);
    HV::SimpleLogger::shutdown();

    const auto& events = static_cast<EventCollector&>(*collected).events;
    ASSERT_EQ(events.size(), 2u * kPlaces);
    for (std::size_t i = 0; i < events.size(); ++i) {
        const std::string n = std::to_string(i % kPlaces);
        ASSERT_EQ(events[i].message, n);
        ASSERT_EQ(events[i].function, "void {anonymous}::logFromPlace() [with int N = " + n + "]");
        ASSERT_EQ(events[i].file, __FILE__);
    }
}

// The live log file of a program started in this process, after a flush.
std::string flushedLog(const std::string& program)
{
    HV::SimpleLogger::flush();
    const fs::path folder = logDir() / program;
    for (const std::string& name : fileNames(folder)) {
        if (name.find(".gz") == std::string::npos)
            return readFile(folder / name);
    }
    return "<no live file>";
}

// Without the time stamps, and the thread of the record logged from a thread
// of its own.
std::string withoutTimes(const std::string& text)
{
    static const std::regex time(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\.\d{3})");
    static const std::regex otherThread(R"(\[\d+\] - from another thread)");
    return std::regex_replace(std::regex_replace(text, time, "<time>"), otherThread, "<thread> - from another thread");
}

template <int N>
void logFromLine(int value)
{
    HV_LOG_DEBUG("first line " << N << " " << value);
    HV_TRACE_ENTRY_FREE(value);
}

// Records of many kinds and places: levels, trace entries, one place logging
// from two lines, more places than a thread keeps the texts of, a record
// built inside another one's text, and a thread of its own.
void logSample()
{
    const auto inner = [] {
        HV_LOG_WARN("inner " << std::hex << 255);
        return 7;
    };
    const std::string text = "text";
    const void* const pointer = &text;
    for (int i = 0; i < 3; ++i) {
        HV_LOG_INFO("info " << i << " " << text << " " << 1.5);
        HV_TRACE_ENTRY_FREE(i, text, pointer, true, -5L, 7u);
        HV_LOG_ERROR("outer " << inner());
        if (i == 0)
            logFromPlaces(std::make_integer_sequence<int, 600>());
        logFromLine<1>(i);
        logFromLine<2>(i);
    }
    std::thread([] { HV_LOG_FATAL("from another thread"); }).join();
}

// A record written straight into the file appender (the logger's only
// appender) is the same text as one that takes the library's way (another
// appender beside it), which delivers every record to both.
TEST(SimpleLoggerTest, TheDirectWayWritesWhatTheLibrarysWayWrites)
{
    const std::string program = "DirectWayProgram";
    HV::SimpleLogger::initialize(program);
    HV_LOG_INFO("start");
    const std::string start = flushedLog(program);
    ASSERT_NE(start.find("- start\n"), std::string::npos) << start;

    logSample();
    const std::string direct = flushedLog(program).substr(start.size());
    log4cplus::SharedAppenderPtr collected(new MessageCollector);
    HV::SimpleLogger::logger().addAppender(collected);
    logSample();
    const std::string both = flushedLog(program).substr(start.size() + direct.size());
    HV::SimpleLogger::logger().removeAppender(collected);
    logSample();
    const std::string directAgain = flushedLog(program).substr(start.size() + direct.size() + both.size());
    HV::SimpleLogger::shutdown();

    EXPECT_NE(direct.find(" [" + log4cplus::thread::getCurrentThreadName() + "] - info 0 text 1.5\n"),
              std::string::npos)
        << direct;
    EXPECT_NE(direct.find("[] -> (i = 2, text = text, pointer = "), std::string::npos) << direct;
    EXPECT_EQ(withoutTimes(both), withoutTimes(direct));
    EXPECT_EQ(withoutTimes(directAgain), withoutTimes(direct));
    const auto& messages = static_cast<MessageCollector&>(*collected).messages;
    std::size_t records = 0;
    for (std::size_t at = both.find("\n\t^^^ at: "); at != std::string::npos; at = both.find("\n\t^^^ at: ", at + 1))
        ++records;
    EXPECT_EQ(messages.size(), records);
}

// A secret the program holds never reaches its file, whichever way a line is
// logged (ours, or a library's through log4cplus) and however it spells it.
TEST(SimpleLoggerTest, NoHeldSecretReachesTheFile)
{
    const std::string program = "HeldSecretsProgram";
    HV::SimpleLogger::initialize(program);
    HV::Secrets::holdUserInfo("sip:px:Kp41\"q w@127.0.0.1:9");
    HV::Secrets::hold("Lg-held-5e2a");
    HV_LOG_INFO("ours: Lg-held-5e2a, " << R"(Lg-held\u002d5e2a)" << ", Lg-held%2D5e2a");
    LOG4CPLUS_ERROR(HV::SimpleLogger::logger(), "Invalid route URI: sip:px:Kp41\"q w@127.0.0.1:9;transport=UDP");
    const std::string text = flushedLog(program);
    HV::SimpleLogger::shutdown();
    EXPECT_NE(text.find("- ours: *, *, *\n"), std::string::npos) << text;
    EXPECT_NE(text.find("- Invalid route URI: sip:px:*@127.0.0.1:9;transport=UDP\n"), std::string::npos) << text;
    for (const char* secret : {"Lg-held", "5e2a", "Kp41"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// Records from several threads all reach the file, each thread's in the order
// it logged them.
TEST(SimpleLoggerTest, RecordsOfSeveralThreadsAreAllWrittenInTheirOrder)
{
    const std::string program = "ThreadsProgram";
    HV::SimpleLogger::initialize(program);
    constexpr int kThreads = 4;
    constexpr int kRecords = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kRecords; ++i)
                HV_LOG_TRACE("record " << t << ":" << i);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    const std::string text = flushedLog(program);
    HV::SimpleLogger::shutdown();

    std::vector<int> next(kThreads, 0);
    int count = 0;
    static const std::regex record(R"(- record (\d+):(\d+)\n)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), record); it != std::sregex_iterator(); ++it) {
        const int t = std::stoi((*it)[1]);
        const int i = std::stoi((*it)[2]);
        ASSERT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
        ++count;
    }
    EXPECT_EQ(count, kThreads * kRecords);
}

// The limiter lets linesPerWindow lines through in each window and counts
// the rest; once a window that held lines back has ended, one report gives
// their number, and the next window lets lines through again.
TEST(LogRateLimiterTest, LetsAFewLinesThroughEachWindowAndReportsTheRestOnce)
{
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::size_t linesPerWindow;
        std::chrono::milliseconds window;
    };
    for (const Case& c : {Case{"a second", 5, 1000ms}, Case{"a long window", 2, 3000ms}}) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        std::vector<std::size_t> reports;
        HV::LogRateLimiter limiter(io, c.linesPerWindow, [&](std::size_t held) { reports.push_back(held); },
                                   c.window);
        const auto begin = std::chrono::steady_clock::now();
        std::size_t admitted = 0;
        for (int i = 0; i < 100; ++i)
            admitted += limiter.admit() ? 1 : 0;
        // All in one window: the test cannot have taken that long.
        ASSERT_LT(std::chrono::steady_clock::now() - begin, c.window);
        EXPECT_EQ(admitted, c.linesPerWindow);
        EXPECT_TRUE(reports.empty());

        // The window's end reports the held lines, once, and not before.
        io.run_one_for(60s);
        EXPECT_GE(std::chrono::steady_clock::now() - begin, c.window);
        EXPECT_EQ(reports, std::vector<std::size_t>{100 - c.linesPerWindow});
        EXPECT_TRUE(limiter.admit());
        io.restart();
        EXPECT_EQ(io.poll(), 0u);
        EXPECT_EQ(reports.size(), 1u);
    }
}

// A file appender taken off the logger while other threads log straight into
// it goes only once no record uses it: every record it took is in its file,
// each thread's in order and without a gap.
TEST(SimpleLoggerTest, AnAppenderTakenOffWhileThreadsLogGoesAfterItsLastRecord)
{
    HV::SimpleLogger::initialize("TakenOffProgram");
    log4cplus::Logger& logger = HV::SimpleLogger::logger();
    logger.removeAllAppenders();
    const HV::Test::TempDir folder("hv-taken-off");
    {
        log4cplus::SharedAppenderPtr file(
            new HV::DailyRollingFileAppender(folder.file("live"), {}, {}, HV::SimpleLogger::kFlushDelay));
        file->setLayout(std::make_unique<HV::LogLayout>());
        logger.addAppender(file);
    }
    constexpr int kThreads = 4;
    std::vector<std::atomic<int>> logged(kThreads);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                HV_LOG_TRACE("record " << t << ":" << i);
                logged[t] = i + 1;
            }
        });
    }
    const auto waitForEach = [&](int count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int t = 0; t < kThreads; ++t) {
            while (logged[t] < count && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
        }
    };
    waitForEach(200);
    // The list held the appender's last reference.
    logger.removeAllAppenders();
    const int before = logged[0];
    waitForEach(before + 200);
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    HV::SimpleLogger::shutdown();

    std::string text;
    for (const std::string& name : fileNames(folder.path())) {
        ASSERT_NE(name.find(".gz"), std::string::npos) << name;
        text += readGzip(fs::path(folder.path()) / name);
    }
    std::vector<int> next(kThreads, 0);
    static const std::regex record(R"(\] - record (\d+):(\d+)\n)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), record); it != std::sregex_iterator(); ++it) {
        const int t = std::stoi((*it)[1]);
        ASSERT_EQ(std::stoi((*it)[2]), next[t]) << "thread " << t;
        ++next[t];
    }
    for (int t = 0; t < kThreads; ++t)
        EXPECT_GE(next[t], 200) << "thread " << t;
    EXPECT_LT(next[0], logged[0]);
}

// A level set on the logger or a threshold set on the file appender holds
// from the next record on; a record below the logger's level is never built.
TEST(SimpleLoggerTest, LevelAndThresholdChangesHoldAtOnce)
{
    const std::string program = "LevelProgram";
    HV::SimpleLogger::initialize(program);
    log4cplus::Logger& logger = HV::SimpleLogger::logger();
    log4cplus::SharedAppenderPtr file = logger.getAllAppenders().at(0);
    int built = 0;
    const auto build = [&](const char* text) {
        ++built;
        return text;
    };
    HV_LOG_TRACE(build("trace 1"));
    logger.setLogLevel(log4cplus::INFO_LOG_LEVEL);
    HV_LOG_TRACE(build("trace 2"));
    HV_LOG_DEBUG(build("debug 2"));
    HV_LOG_INFO(build("info 2"));
    logger.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    file->setThreshold(log4cplus::WARN_LOG_LEVEL);
    HV_LOG_INFO(build("info 3"));
    HV_LOG_WARN(build("warn 3"));
    file->setThreshold(log4cplus::NOT_SET_LOG_LEVEL);
    HV_LOG_TRACE(build("trace 4"));
    const std::string text = flushedLog(program);
    HV::SimpleLogger::shutdown();

    EXPECT_EQ(built, 5);
    std::vector<std::string> written;
    static const std::regex message(R"(\] - ([a-z]+ \d)\n)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), message); it != std::sregex_iterator(); ++it)
        written.push_back((*it)[1]);
    EXPECT_EQ(written, (std::vector<std::string>{"trace 1", "info 2", "warn 3", "trace 4"}));
}

// Denies the records whose message contains "deny".
class DenyFilter : public log4cplus::spi::Filter {
public:
    log4cplus::spi::FilterResult decide(const log4cplus::spi::InternalLoggingEvent& event) const override
    {
        return event.getMessage().find("deny") == std::string::npos ? log4cplus::spi::NEUTRAL : log4cplus::spi::DENY;
    }
};

// Another layout or a filter on the file appender takes effect for every
// record, as the library applies them.
TEST(SimpleLoggerTest, AnotherLayoutOrAFilterOnTheFileHolds)
{
    const std::string program = "LayoutProgram";
    HV::SimpleLogger::initialize(program);
    HV_LOG_INFO("first");
    log4cplus::SharedAppenderPtr file = HV::SimpleLogger::logger().getAllAppenders().at(0);
    file->setLayout(std::make_unique<log4cplus::PatternLayout>("%p|%m%n"));
    HV_LOG_INFO("plain " << 1);
    const int built = 2;
    HV_TRACE_ENTRY_FREE(built);
    file->addFilter(log4cplus::spi::FilterPtr(new DenyFilter));
    HV_LOG_INFO("deny this");
    HV_LOG_INFO("keep this");
    const std::string text = flushedLog(program);
    HV::SimpleLogger::shutdown();

    const std::size_t first = text.find("- first\n");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.substr(text.find('\n', text.find("\t^^^ at: ", first)) + 1),
              "INFO|plain 1\nTRACE|[] -> (built = 2)\nINFO|keep this\n");
}

// Old files and folders in a program's log folder, one recent file, and a
// link to an old file of the user elsewhere.
void makeOldAndRecentFiles(const fs::path& folder)
{
    fs::create_directories(folder / "old-full");
    fs::create_directories(folder / "old-empty");
    std::ofstream((folder / "old-full" / "inside").string()) << "x";
    std::ofstream((folder / "old").string()) << "x";
    std::ofstream((folder / "recent").string()) << "x";
    const fs::path elsewhere = folder.parent_path() / (folder.filename().string() + "-elsewhere");
    fs::create_directories(elsewhere);
    std::ofstream((elsewhere / "old-of-the-user").string()) << "x";
    fs::create_symlink(elsewhere / "old-of-the-user", folder / "old-link");
    const std::time_t now = std::time(nullptr);
    for (const fs::path& path : {folder / "old-full", folder / "old-empty", folder / "old", elsewhere / "old-of-the-user"})
        fs::last_write_time(path, now - 5 * 86400);
    fs::last_write_time(folder / "recent", now - 3 * 86400);
}

// Waits (at most 10 s) for the clean-up pass, then checks what it left: old
// regular files go; folders, links and what they lead to stay.
void expectCleaned(const fs::path& folder)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fs::exists(folder / "old") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(fs::exists(folder / "old"));
    EXPECT_TRUE(fs::exists(folder / "old-empty"));
    EXPECT_TRUE(fs::exists(folder / "old-full" / "inside"));
    EXPECT_TRUE(fs::exists(folder / "recent"));
    EXPECT_TRUE(fs::is_symlink(folder / "old-link"));
    EXPECT_TRUE(fs::exists(folder.parent_path() / (folder.filename().string() + "-elsewhere") / "old-of-the-user"));
}

TEST(SimpleLoggerTest, CleansTheProgramFolderAtStart)
{
    const fs::path folder = logDir() / "CleanupProgram";
    makeOldAndRecentFiles(folder);

    HV::SimpleLogger::initialize("CleanupProgram");
    expectCleaned(folder);
    HV::SimpleLogger::shutdown();
}

TEST(SimpleLoggerTest, CleanupLeftForLaterStartsWhenAsked)
{
    const fs::path folder = logDir() / "LaterCleanupProgram";
    makeOldAndRecentFiles(folder);

    HV::SimpleLogger::initialize("LaterCleanupProgram", HV::SimpleLogger::Cleanup::Later);
    HV_LOG_INFO("logging");
    EXPECT_NE(flushedLog("LaterCleanupProgram").find("- logging\n"), std::string::npos);
    EXPECT_TRUE(fs::exists(folder / "old"));
    EXPECT_TRUE(fs::exists(folder / "old-empty"));

    HV::SimpleLogger::startCleanup();
    HV::SimpleLogger::startCleanup();
    expectCleaned(folder);
    HV::SimpleLogger::shutdown();
    // Without a running log there is nothing to clean.
    HV::SimpleLogger::startCleanup();
}

// A program's folder that is a link (planted where the log folder let others
// write) is refused: nothing is written, rolled or removed where it leads.
TEST(SimpleLoggerTest, AProgramFolderThatIsALinkIsRefused)
{
    const HV::Test::TempDir elsewhere("hv-logger-elsewhere");
    const fs::path usersFile = fs::path(elsewhere.path()) / "six-days-old";
    std::ofstream(usersFile.string()) << "the user's";
    fs::last_write_time(usersFile, std::time(nullptr) - 6 * 86400);
    fs::create_symlink(elsewhere.path(), logDir() / "LinkedProgram");

    try {
        HV::SimpleLogger::initialize("LinkedProgram");
        ADD_FAILURE() << "a linked program folder was taken";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("LinkedProgram is a link"), std::string::npos) << error.what();
    }
    HV_LOG_INFO("nowhere");
    HV::SimpleLogger::flush();
    HV::SimpleLogger::shutdown(true);
    EXPECT_EQ(fileNames(elsewhere.path()), std::set<std::string>{"six-days-old"});
    EXPECT_EQ(readFile(usersFile), "the user's");
}

} // namespace
