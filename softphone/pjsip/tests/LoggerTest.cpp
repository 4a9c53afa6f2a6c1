// The engine's logging: its file records, the SIP stacks' sinks, thresholds by
// name, and the "log" events of the root object, in a process of its own
// logging into a temporary folder.

#include "HVBaseEventLoop.h"
#include "HVEventSink.h"
#include "HVLogger.h"
#include "HVMasking.h"
#include "HVSimpleLogger.h"
#include "HVSoftphoneAPI.h"
#include "hvsua_log.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>

#include <log4cplus/appender.h>
#include <log4cplus/spi/loggingevent.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Set once by LoggingEnvironment::SetUp. Read by logText and by the hang path, which removes the
// folder itself.
boost::filesystem::path g_logFolder;

// Sets the logging up once, into a folder of its own.
class LoggingEnvironment : public ::testing::Environment {
public:
    // The folder exists and HV_SOFTPHONE_LOG_DIR names it before HV::Logger::init runs. logText
    // then looks for the files in its HalvoSoftphone subfolder.
    void SetUp() override
    {
        // unique_path replaces each % with a random hexadecimal digit, so runs running at the same
        // time get separate folders.
        g_logFolder = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("hv-logger-%%%%%%%%");
        boost::filesystem::create_directories(g_logFolder);
        ::setenv("HV_SOFTPHONE_LOG_DIR", g_logFolder.c_str(), 1);
        HV::Logger::init();
    }

    // The folder is removed only after the event loop and the logger are shut down.
    void TearDown() override
    {
        HV::BaseEventLoop<HV::__MainEventLoop>::instance()->destroy();
        HV::SimpleLogger::shutdown();
        boost::filesystem::remove_all(g_logFolder);
    }
};

// Registering at static initialisation makes the environment wrap every test. gtest takes
// ownership of the object.
[[maybe_unused]] const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new LoggingEnvironment);

// The live log file's text from byte `from` on.
std::string logText(std::size_t from = 0)
{
    // Rotated .gz archives are skipped, and the first other entry is read. When from is at or past
    // the end of its text, the result is empty.
    for (const auto& entry : boost::filesystem::directory_iterator(g_logFolder / "HalvoSoftphone")) {
        if (entry.path().extension() == ".gz")
            continue;
        std::ifstream in(entry.path().string(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        const std::string all = text.str();
        return from < all.size() ? all.substr(from) : std::string();
    }
    return {};
}

// The records written while f runs (records reach the file in bursts: each
// read writes out what is pending first).
std::string recordsOf(const std::function<void()>& f)
{
    // The flush before measuring makes records pending from earlier code count toward the start
    // offset instead of toward f. The flush after puts f's records on disk. If the file grows from
    // 1200 to 1500 bytes, the last 300 bytes are returned.
    HV::SimpleLogger::flush();
    const std::size_t from = logText().size();
    f();
    HV::SimpleLogger::flush();
    return logText(from);
}

// Matches a date and a time, then milliseconds after a comma, then three more digits after a dot.
const std::string kStamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3}\.\d{3})";

TEST(LoggerTest, LevelNamesAreLowerCaseOnly)
{
    for (const char* name : {"trace", "debug", "info", "warn", "error", "fatal", "none"}) {
        EXPECT_TRUE(HV::Logger::setFileLogLevel(name)) << name;
        EXPECT_TRUE(HV::Logger::setEventLogLevel(name)) << name;
    }
    for (const char* name : {"TRACE", "Warn", "", "warning", "off"}) {
        EXPECT_FALSE(HV::Logger::setFileLogLevel(name)) << name;
        EXPECT_FALSE(HV::Logger::setEventLogLevel(name)) << name;
    }
    // Restores the thresholds the other tests expect: every level in the file, and warn and above
    // as events.
    HV::Logger::setFileLogLevel("trace");
    HV::Logger::setEventLogLevel("warn");
}

TEST(LoggerTest, FileRecordsNameTheLoggerAndThePlace)
{
    // cpLog level 2 comes out as CP WARN with the SDK's function, file and line. cpLog 255 with
    // only nulls gives CP TRACE with an empty text. pjLog 3 with no text gives PJSIP INFO, which
    // still carries a from line.
    const std::string records = recordsOf([] {
        HV_LOG_WARN("layout probe");
        HV::Logger::cpLog(2, "sdkFunction", "sdk/file.cpp", 77, "sdk probe");
        HV::Logger::cpLog(255, nullptr, nullptr, 0, nullptr);
        HV::Logger::pjLog(3, nullptr, 0);
    });
    // Each record is the logger name, the level padded to five characters in brackets, the stamp
    // and the text. Then come tab-indented "from:" and "at:" lines. For HV_LOG the function is the
    // gtest TestBody and the place is this file.
    EXPECT_TRUE(std::regex_search(records, std::regex("global \\[WARN \\] " + kStamp +
                                                      " - layout probe\n\t\\^\\^\\^ from: [^\n]*TestBody[^\n]*,\n"
                                                      "\t\\^\\^\\^ at: [^\n]*LoggerTest.cpp:\\d+\n")))
        << records;
    EXPECT_TRUE(std::regex_search(records, std::regex("CP \\[WARN \\] " + kStamp +
                                                      " - sdk probe\n\t\\^\\^\\^ from: sdkFunction,\n"
                                                      "\t\\^\\^\\^ at: sdk/file.cpp:77\n")))
        << records;
    EXPECT_TRUE(std::regex_search(records, std::regex("CP \\[TRACE\\] " + kStamp + " - \n")));
    EXPECT_TRUE(std::regex_search(records, std::regex("PJSIP \\[INFO \\] " + kStamp + " - \n\t\\^\\^\\^ from: ")))
        << records;
}

TEST(LoggerTest, FileThresholdHoldsBackLowerRecords)
{
    // At debug, pjLog 5 and HV_LOG_TRACE are held back, while pjLog 4 and HV_LOG_DEBUG are
    // written. The search for "trace probe" at the end also covers "pj trace probe".
    ASSERT_TRUE(HV::Logger::setFileLogLevel("debug"));
    const std::string records = recordsOf([] {
        HV_LOG_TRACE("trace probe");
        HV::Logger::pjLog(5, "pj trace probe", 14);
        HV::Logger::pjLog(4, "pj debug probe", 14);
        HV_LOG_DEBUG("debug probe");
    });
    HV::Logger::setFileLogLevel("trace");
    EXPECT_EQ(records.find("trace probe"), std::string::npos) << records;
    EXPECT_NE(records.find("PJSIP [DEBUG]"), std::string::npos) << records;
    EXPECT_NE(records.find("pj debug probe"), std::string::npos) << records;
    EXPECT_NE(records.find("global [DEBUG]"), std::string::npos) << records;
}

TEST(LoggerTest, ExtensionRecordsNameTheirSourceAndAreCut)
{
    const std::string records = recordsOf([] {
        // Level -1 writes nothing. Level 7 is written as a global TRACE record, prefixed with the
        // source file and line. The 3000-character text must be kept at exactly 2047 characters.
        extended_pj_log("hidden.c", 1, static_cast<hvsua_log_level>(-1), "%s", "never written");
        extended_pj_log("ext.c", 12, static_cast<hvsua_log_level>(7), "seven %d", 7);
        extended_pj_log("long.c", 3, HVSUA_LOG_ERROR, "%s", std::string(3000, 'z').c_str());
    });
    EXPECT_EQ(records.find("never written"), std::string::npos);
    EXPECT_TRUE(std::regex_search(
        records, std::regex("global \\[TRACE\\] " + kStamp + " - File: ext.c at line: 12 : seven 7\n")))
        << records;
    EXPECT_NE(records.find("File: long.c at line: 3 : " + std::string(2047, 'z') + "\n"), std::string::npos);
    EXPECT_EQ(records.find(std::string(2048, 'z')), std::string::npos);
}

// Records the events it is given; onSend runs inside each.
class RecordingSink : public HV::EventSink {
public:
    // Reads the event's objectId, name and first data item, and joins them with spaces, as in
    // "softphone log <record>". The lock is dropped before onSend, so onSend can log, and trigger
    // another send, without locking m_mutex again.
    void send(const HV::VariantMap& message) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const HV::VariantMap& event = message.at("event").as<HV::VariantMap>();
            m_events.push_back(event.at("objectId").as<std::string>() + " " + event.at("name").as<std::string>() +
                               " " + event.at("data").as<HV::VariantList>().front().as<std::string>());
        }
        if (onSend)
            onSend();
    }

    // Returns a copy under the lock, because send runs on the loop thread while the test thread
    // reads.
    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

    // Set by a test before the events it reacts to. It is not guarded by m_mutex.
    std::function<void()> onSend;

private:
    std::mutex m_mutex;
    std::vector<std::string> m_events;
};

class LogEventTest : public ::testing::Test {
protected:
    // Settling first lets records queued by earlier tests fire before this fixture's sink is
    // installed. The sink is set before HV::Softphone::init creates the root object.
    LogEventTest()
    {
        settle(); // records queued by earlier tests
        m_sink = boost::make_shared<RecordingSink>();
        HV::setEventSink(m_sink);
        HV::Softphone::init();
    }

    // Settling after restoring the threshold delivers queued events while the sink is still
    // installed. Only then are the root object and the sink removed.
    ~LogEventTest() override
    {
        HV::Logger::setEventLogLevel("warn");
        settle();
        HV::Softphone::destroy();
        HV::setEventSink(nullptr);
    }

    // Runs f on the main event loop and returns its result, so the calling thread waits until f
    // has run. settle relies on this.
    template <typename R>
    R onLoop(std::function<R()> f)
    {
        return HV::BaseEventLoop<HV::__MainEventLoop>::instance()->call<R>(f);
    }

    // Waits until the loop has run what was queued before.
    void settle()
    {
        onLoop<void>([] {});
    }

    boost::shared_ptr<RecordingSink> m_sink;
};

TEST_F(LogEventTest, WarningOnTheLoopThreadIsFiredOnceTheWorkThatLoggedItIsDone)
{
    // Still 0 inside the work that logged the warning: the event is queued and fires only after
    // that work returns, which settle waits for.
    const std::size_t firedInside = onLoop<std::size_t>([this] {
        HV_LOG_WARN("loop warning");
        return m_sink->events().size();
    });
    EXPECT_EQ(firedInside, 0u);
    settle();
    const std::vector<std::string> events = m_sink->events();
    ASSERT_EQ(events.size(), 1u);
    // The whole event has to match: object "softphone", name "log", and as data the same formatted
    // record as in the file.
    EXPECT_TRUE(std::regex_match(events[0], std::regex("softphone log global \\[WARN \\] " + kStamp +
                                                       " - loop warning\n\t\\^\\^\\^ from: [^\n]*,\n"
                                                       "\t\\^\\^\\^ at: [^\n]*LoggerTest.cpp:\\d+\n")))
        << events[0];
}

// Appended first on a logger: tells once a record of the given text is inside
// that logger's dispatch, which holds the logger's appender list meanwhile.
class DispatchProbe : public log4cplus::Appender {
public:
    explicit DispatchProbe(std::string text) : m_text(std::move(text)) {}
    // destructorImpl closes the appender from the derived destructor, as log4cplus expects of its
    // appender subclasses.
    ~DispatchProbe() override { destructorImpl(); }

    void close() override {}

    // The predicate also covers a record that arrived before the wait began.
    void waitForRecord()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_seen.wait(lock, [this] { return m_entered; });
    }

protected:
    // Records with any other text are ignored. The notify comes after the lock is released.
    void append(const log4cplus::spi::InternalLoggingEvent& event) override
    {
        if (event.getMessage() != m_text)
            return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_entered = true;
        }
        m_seen.notify_all();
    }

private:
    const std::string m_text;
    std::mutex m_mutex;
    std::condition_variable m_seen;
    bool m_entered = false;
};

TEST_F(LogEventTest, FiringAnErrorOfTheStackWhileAnotherThreadLogsEnds)
{
    // The firing of a "PJSIP" record logs on "global" while another thread is
    // inside the dispatch of a "global" record, bound for this appender too.
    log4cplus::Logger global = HV::SimpleLogger::logger();
    const log4cplus::SharedAppenderPtrList kept = global.getAllAppenders();
    // probeAppender owns the probe. The raw pointer is kept only to call waitForRecord. Re-adding
    // the kept appenders after it puts the probe first in the dispatch order.
    auto* const probe = new DispatchProbe("other thread's record");
    const log4cplus::SharedAppenderPtr probeAppender(probe);
    global.removeAllAppenders();
    global.addAppender(probeAppender);
    for (const log4cplus::SharedAppenderPtr& appender : kept)
        global.addAppender(appender);

    // Started on the loop thread inside onSend, and joined by the test thread once the scenario
    // has finished.
    std::thread other;
    bool acted = false; // loop thread only
    // Acts only on the first event. It starts a thread that logs on "global", waits until that
    // record is inside the dispatch, and then logs on "global" itself from within the firing.
    m_sink->onSend = [&] {
        if (std::exchange(acted, true))
            return;
        other = std::thread([] { HV_LOG_TRACE("other thread's record"); });
        probe->waitForRecord();
        HV_LOG_TRACE("the firing's own record");
    };
    // Run on its own thread so that the test thread can time out. The pjLog at level 1 on the loop
    // thread is the PJSIP error whose firing sets off onSend.
    std::future<void> scenario = std::async(std::launch::async, [this] {
        onLoop<void>([] { HV::Logger::pjLog(1, "pj error", 8); });
        settle();
    });
    // On a hang the process leaves through std::_Exit. The destructor of a std::async future would
    // wait for the stuck task, and TearDown would never run, so stdout is flushed and the folder
    // removed here.
    if (scenario.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // The logging threads are stuck for good: nothing can be joined.
        ADD_FAILURE() << "the firing and the other thread's record wait for each other";
        std::fflush(stdout);
        boost::filesystem::remove_all(g_logFolder);
        std::_Exit(1);
    }
    // get rethrows anything the scenario threw.
    scenario.get();
    other.join();
    // Removing the probe keeps later tests' records from passing through it. The kept appenders
    // stay.
    global.removeAppender(probeAppender);

    const std::vector<std::string> events = m_sink->events();
    // The two trace records logged during the firing must not become events. Only the PJSIP error
    // does.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find("PJSIP [ERROR]"), std::string::npos) << events[0];
}

TEST_F(LogEventTest, RecordsOfOtherThreadsFollowInOrderAndBelowWarnStayInTheFile)
{
    // Logged from the test thread rather than the loop. The info record stays below the warn
    // threshold, and the two errors fire in the order they were logged.
    HV_LOG_INFO("info only");
    HV_LOG_ERROR("first error");
    HV::Logger::pjLog(1, "pj error", 8);
    settle();
    const std::vector<std::string> events = m_sink->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_NE(events[0].find("global [ERROR]"), std::string::npos);
    EXPECT_NE(events[0].find(" - first error\n"), std::string::npos);
    EXPECT_NE(events[1].find("PJSIP [ERROR]"), std::string::npos);
}

TEST_F(LogEventTest, AWarningWhileFiringIsNotFiredAgain)
{
    // As when writing the event fails and the failure is logged.
    m_sink->onSend = [] { HV_LOG_ERROR("Error on write: probe"); };
    const std::string records = recordsOf([this] {
        HV_LOG_WARN("outer warning");
        settle();
    });
    const std::vector<std::string> events = m_sink->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find("outer warning"), std::string::npos);
    EXPECT_NE(records.find("Error on write: probe"), std::string::npos);
}

TEST_F(LogEventTest, ThresholdNoneOrNoRootObjectSendsNothing)
{
    // "none" stops even a fatal record from becoming an event.
    ASSERT_TRUE(HV::Logger::setEventLogLevel("none"));
    HV_LOG_FATAL("not an event");
    settle();
    EXPECT_TRUE(m_sink->events().empty());

    // With the root object gone, no event is sent even at the trace threshold, but the record
    // still reaches the file.
    HV::Softphone::destroy();
    settle();
    ASSERT_TRUE(HV::Logger::setEventLogLevel("trace"));
    const std::string records = recordsOf([this] {
        HV_LOG_ERROR("no root object");
        settle();
    });
    EXPECT_TRUE(m_sink->events().empty());
    EXPECT_NE(records.find("no root object"), std::string::npos);
}

// A secret the engine holds reaches neither its file nor its "log" events,
// whichever way a line comes (its own records, pjsip's whole and cut short,
// the extensions', the SDK's, a library's through log4cplus): each record is
// masked where it is made, once for both.
TEST_F(LogEventTest, NoHeldSecretReachesTheFileOrAnEvent)
{
    // The secret appears below in its plain form and spelled differently in the pjsip and
    // extension lines. One pjsip line is cut partway through it, with pjLog's last argument set to
    // true.
    HV::Secrets::hold("Ev-held-7c3e");
    const std::string cut = "Route: <sip:px:Ev-held-7";
    const std::string records = recordsOf([this, &cut] {
        HV_LOG_WARN("ours Ev-held-7c3e");
        HV::Logger::pjLog(2, "pj Ev-held\\u002d7c3e", 20);
        HV::Logger::pjLog(2, cut.c_str(), static_cast<int>(cut.size()), true);
        extended_pj_log("ext.c", 5, HVSUA_LOG_WARN, "ext %s", "Ev-held%2D7c3e");
        HV::Logger::cpLog(2, "f", "sdk.cpp", 1, "sdk Ev-held-7c3e");
        LOG4CPLUS_WARN(HV::SimpleLogger::logger(), "library Ev-held-7c3e");
        settle();
    });
    std::vector<std::string> texts = m_sink->events();
    // All six lines are at warn or above, so each becomes an event. The file text is appended so
    // that the same two checks run on it.
    ASSERT_EQ(texts.size(), 6u);
    texts.push_back(records);
    for (const std::string& text : texts) {
        EXPECT_EQ(text.find("Ev-held"), std::string::npos) << text;
        EXPECT_EQ(text.find("7c3e"), std::string::npos) << text;
    }
    // Each masked part shows up as a single asterisk. For example, "ours Ev-held-7c3e" is written
    // as "ours *", and the cut Route line as "Route: *".
    for (const char* masked : {" - ours *\n", " - pj *\n", " - Route: *\n", "ext *\n", " - sdk *\n", " - library *\n"})
        EXPECT_NE(records.find(masked), std::string::npos) << masked << " in " << records;
}

} // namespace
