#include "HVSimpleLogger.h"

#include "HVPlatform.h"
#include "HVTestTempDir.h"
#include "LogTestSupport.h"

#include <gtest/gtest.h>
#include <log4cplus/appender.h>
#include <log4cplus/spi/loggingevent.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <iomanip>
#include <map>
#include <memory>
#include <sstream>
#include <regex>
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

// A trace entry writes pointers, shared pointers and the items' names as a
// stream writes them (pointers in the settings a record's stream has, or in
// whatever settings an earlier item left); names split at top-level commas
// only. Each record carries its own level, place and thread, also when one
// place logs again or a record is logged inside another one's text.
TEST(SimpleLoggerTest, TraceEntriesAndEventsAreWhatTheStreamAndThePlaceGive)
{
    HV::SimpleLogger::initialize("TraceEntryProgram");
    log4cplus::SharedAppenderPtr collected(new EventCollector);
    HV::SimpleLogger::logger().addAppender(collected);
    const auto& events = static_cast<EventCollector&>(*collected).events;

    const auto text = [](const auto&... values) {
        std::ostringstream out;
        (out << ... << values);
        return out.str();
    };
    const Traced traced;
    const void* const pointers[] = {nullptr, reinterpret_cast<const void*>(1), &traced,
                                    reinterpret_cast<const void*>(UINTPTR_MAX), "x"};
    for (const void* pointer : pointers) {
        const auto shared = std::make_shared<Traced>();
        const std::shared_ptr<Traced> empty;
        const Traced* const raw = &traced;
        const char* const name = "n, m";
        const std::string expected = text("[] -> (pointer = ", pointer, ", shared = ", shared.get(),
                                          ", empty = ", empty.get(), ", raw = ", raw, ", name = ", name, ")");
        HV_TRACE_ENTRY_FREE(pointer, shared, empty, raw, name);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().message, expected);
        traced.trace(pointer);
        EXPECT_EQ(events.back().message, text("[this = ", &traced, "] -> (pointer = ", pointer, ")"));
        // Settings an item leaves behind hold for what follows it, the
        // separator too.
        HV_TRACE_ENTRY_FREE(std::uppercase, std::hex, pointer, std::setw(20), raw);
        std::ostringstream settings;
        settings << "[] -> (std::uppercase = " << std::uppercase << ", std::hex = " << std::hex
                 << ", pointer = " << pointer << ", std::setw(20) = " << std::setw(20) << ", "
                 << "raw = " << raw << ")";
        EXPECT_EQ(events.back().message, settings.str());
    }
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

TEST(SimpleLoggerTest, CleansTheProgramFolderAtStart)
{
    const fs::path folder = logDir() / "CleanupProgram";
    fs::create_directories(folder / "old-full");
    fs::create_directories(folder / "old-empty");
    std::ofstream((folder / "old-full" / "inside").string()) << "x";
    std::ofstream((folder / "old").string()) << "x";
    std::ofstream((folder / "recent").string()) << "x";
    const std::time_t now = std::time(nullptr);
    for (const char* name : {"old-full", "old-empty", "old"})
        fs::last_write_time(folder / name, now - 5 * 86400);
    fs::last_write_time(folder / "recent", now - 3 * 86400);

    HV::SimpleLogger::initialize("CleanupProgram");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((fs::exists(folder / "old") || fs::exists(folder / "old-empty")) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    HV::SimpleLogger::shutdown();

    EXPECT_FALSE(fs::exists(folder / "old"));
    EXPECT_FALSE(fs::exists(folder / "old-empty"));
    EXPECT_TRUE(fs::exists(folder / "old-full" / "inside"));
    EXPECT_TRUE(fs::exists(folder / "recent"));
}

} // namespace
