// Engine sessions and their manager with the real engine program, started
// from version folders of a private bin folder.

#include "HVServiceTestSupport.h"
#include "HVSoftphoneSession.h"
#include "HVSoftphoneSessionManager.h"
#include "HVTestEngineHarness.h"
#include "HVTestFiles.h"
#include "HVTestTempDir.h"
#include "HVTestWait.h"

#include "../../libs/async-app-stream/tests/HVPipeTestSupport.h"
#include "../../libs/channel-message/tests/HVLogCapture.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using HV::ChannelMessage;
using HV::SoftphoneSession;
using HV::SoftphoneSessionManager;
using HV::Test::runFor;
using HV::Test::runUntil;
using HV::Test::runUntilEntered;
using Channel = std::list<std::string>;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const Channel kChannel{"abc", "127.0.0.1"};
using HV::Test::kEngineReady;

// Keeps what follows the first '|': "x|abc" gives "abc". Without a '|', find gives npos and npos +
// 1 wraps to 0, so the whole request comes back unchanged.
std::string body(const std::string& request)
{
    return request.substr(request.find('|') + 1);
}

// Callers pass "x|" plus a body, so the prefix is stripped and the message carries only the body.
std::shared_ptr<ChannelMessage> message(const Channel& channel, const std::string& request)
{
    return std::make_shared<ChannelMessage>(channel, body(request));
}

// Only the part after the request text's first '|' is kept. It is compared with what a session
// hands back as unsent, so it must match what was written byte for byte.
std::string versionRequest(const std::string& id)
{
    return body(HV::Test::getRequest("x", id, "softphone", "version"));
}

// The exact text the test engine sends for a version request. Tests compare whole messages, so the
// id must be the one of the request it answers.
std::string versionAnswer(const std::string& id)
{
    return R"({"hostId":"h1","id":")" + id + R"(","response":"12.5.4"})";
}

// The version goes in as a JSON string, so "12.5.5" is sent quoted.
std::string switchRequest(const std::string& id, const std::string& version)
{
    return body(HV::Test::postRequest("x", id, "switchTo", "\"" + version + "\""));
}

// The bin folder of this process: productBinDir() reads it once.
struct Folders {
    // root is declared before bin, so it exists when bin's initializer creates its folder inside
    // it.
    HV::Test::TempDir root{"hv-session"};
    std::string bin = root.makeFolder("bin");
    // The variables are overwritten (last argument 1), so values from the calling shell never
    // reach the engines. HOME and XDG_DATA_HOME point into root so that no engine writes outside
    // the temporary folder.
    Folders()
    {
        ::setenv("__HV_PRODUCT_BIN_DIR", bin.c_str(), 1);
        ::setenv("XDG_DATA_HOME", root.makeFolder("data").c_str(), 1);
        ::setenv("HOME", root.makeFolder("home").c_str(), 1);
        // The engines' sanitizer reports go to files under root (this
        // process read its own options at its start).
        for (const auto& [name, value] : HV::Test::sanitizerEnvironment(root))
            ::setenv(name.c_str(), value.c_str(), 1);
    }
};

// A function-local static: the folders and variables are set up on the first call only, and every
// later call returns the same instance.
Folders& folders()
{
    static Folders instance;
    return instance;
}

const std::string& bin()
{
    return folders().bin;
}

// Before anything reads the bin folder.
const bool g_foldersReady = !bin().empty();

// Parses the number after the first '-' in the name of the pipe's out end; stoi stops at the first
// non-digit. Throws if that text does not start with a number, so call it only while the session
// has a pipe.
pid_t pidOf(SoftphoneSession& session)
{
    const std::string& name = session.processPipe().out()->name();
    return static_cast<pid_t>(std::stoi(name.substr(name.find('-') + 1)));
}

// The program a non-gated engine of this version runs from. A gated engine runs
// HalvoSoftphone.engine instead.
std::string engineIn(const std::string& version)
{
    return (fs::path(bin()) / version / "HalvoSoftphone").string();
}

// The gates of engines installed with HV::Test::installGatedEngine.
const std::string& gates()
{
    // Created under root on the first call only; the fixture empties it before each test.
    static const std::string folder = folders().root.makeFolder("gates");
    return folder;
}

// The process of the gated engine of channel once it waits at its gate, else 0.
pid_t heldEngine(const std::string& identifier)
{
    // The gated engine writes its process id into "<identifier>.held". A missing or still empty
    // file reads as 0, meaning not yet held.
    std::string text;
    if (!HV::Test::readTextFile(gates() + "/" + identifier + ".held", text) || text.empty())
        return 0;
    // stol throws if the file holds something other than a number.
    return static_cast<pid_t>(std::stol(text));
}

void openGate(const std::string& identifier)
{
    // The gate is a file named after the identifier with content "go"; writing it lets a held
    // engine go on. Writing it before the engine starts lets that engine pass without waiting.
    EXPECT_TRUE(HV::Test::writeTextFile(gates() + "/" + identifier, "go"));
}

// Each test gets a running reactor, empty bin and gate folders, and a teardown that waits for
// every child process and fails on any sanitizer report.
class SoftphoneSessionTest : public ::testing::Test {
protected:
    // bin and gates are process-wide statics shared by every test, so leftovers of the last test
    // are removed first. The error_code overloads keep a missing folder from throwing.
    SoftphoneSessionTest()
    {
        std::error_code ignored;
        for (const std::string& folder : {bin(), gates()}) {
            for (const auto& entry : fs::directory_iterator(folder, ignored))
                fs::remove_all(entry.path(), ignored);
        }
        HV::Test::startReactor(m_io);
    }

    // Sessions and the manager go first so their pipes close and the engines end. The loop then
    // keeps running so that their watchers can reap them.
    ~SoftphoneSessionTest() override
    {
        m_sessions.clear();
        m_manager.reset();
        // Engines whose pipes closed end by themselves (and report leaks
        // then) and are reaped by their watchers on this loop: no child
        // outlives its test, not even unreaped. An engine in the midst of
        // ending, or a gated one still in its script, is no longer known by
        // its program, so every child counts.
        const auto noChild = [] { return HV::Test::childProcesses(::getpid()).empty(); };
        // After 30 s the remaining children are killed and given 10 s more, so one stuck engine
        // fails this test rather than hanging the run.
        if (!runUntil(m_io, noChild, 30s)) {
            for (pid_t pid : HV::Test::childProcesses(::getpid()))
                ::kill(pid, SIGKILL);
            EXPECT_TRUE(runUntil(m_io, noChild, 10s)) << HV::Test::childProcesses(::getpid()).size() << " children left";
        }
        EXPECT_EQ(takeSanitizerReports(), "");
    }

    // The engines' sanitizer reports so far; the files are removed.
    static std::string takeSanitizerReports()
    {
        // Read before the removal, so the reports of one test are not counted again in the next.
        const std::string reports = HV::Test::sanitizerReports(folders().root);
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(folders().root.path(), ignored)) {
            // rfind with position 0 tests only for a name that starts with "sanitizer".
            if (entry.path().filename().string().rfind("sanitizer", 0) == 0)
                fs::remove(entry.path(), ignored);
        }
        return reports;
    }

    // Every engine this process runs now.
    std::vector<pid_t> engines() const
    {
        // Children of this process are matched by program path, one version folder at a time. An
        // engine whose program lies elsewhere is not counted.
        std::vector<pid_t> all;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(bin(), ignored)) {
            // A gated engine runs as HalvoSoftphone.engine.
            for (const char* name : {"HalvoSoftphone", "HalvoSoftphone.engine"}) {
                const auto some = HV::Test::childProcesses(::getpid(), (entry.path() / name).string());
                all.insert(all.end(), some.begin(), some.end());
            }
        }
        return all;
    }

    std::shared_ptr<SoftphoneSession> makeSession(
        const Channel& channel = kChannel,
        boost::posix_time::time_duration timeout = SoftphoneSession::kDefaultInactivityTimeout)
    {
        // The session is kept in m_sessions, so it lives until the test clears that list or the
        // fixture ends.
        auto session = std::make_shared<SoftphoneSession>(m_io, channel, timeout);
        // m_stopped counts stop notifications, so tests can check that a session reports its end
        // exactly once, or not at all.
        session->onStopped([this]() { ++m_stopped; });
        m_sessions.push_back(session);
        return session;
    }

    void readForever(const std::shared_ptr<SoftphoneSession>& session)
    {
        // Every message from the engine is kept in arrival order; receive and countReceived search
        // this list.
        session->asyncReadForever([this](std::shared_ptr<ChannelMessage> message) { m_received.push_back(message); });
    }

    // Starts the session's engine and waits for the outcome: whether it
    // started, with what was written meanwhile and not sent.
    struct StartOutcome {
        // Empty until the start handler runs, so a test can tell "not decided yet" from "failed".
        std::optional<bool> started;
        // The messages written during the start and never sent to an engine, in the order they
        // were written.
        SoftphoneSession::Messages unsent;
    };
    // The outcome is shared with the handler because the handler runs on the loop after this
    // function has returned. The check inside it fails the test if the handler runs a second time.
    std::shared_ptr<StartOutcome> startSession(const std::shared_ptr<SoftphoneSession>& session,
                                               const std::string& version = "")
    {
        auto outcome = std::make_shared<StartOutcome>();
        session->start(version, [outcome](bool started, SoftphoneSession::Messages unsent) {
            EXPECT_FALSE(outcome->started.has_value()) << "a second outcome";
            outcome->started = started;
            outcome->unsent = std::move(unsent);
        });
        return outcome;
    }

    // Gives false both when the start fails and when no outcome comes within 30 s; the EXPECT
    // tells the two apart in the log.
    bool start(const std::shared_ptr<SoftphoneSession>& session, const std::string& version = "")
    {
        const auto outcome = startSession(session, version);
        EXPECT_TRUE(runUntil(m_io, [&]() { return outcome->started.has_value(); }, 30s));
        return outcome->started.value_or(false);
    }

    // A session on kChannel whose engine runs and is read.
    std::shared_ptr<SoftphoneSession> runningSession(
        boost::posix_time::time_duration timeout = SoftphoneSession::kDefaultInactivityTimeout)
    {
        // Reading begins only after the start has succeeded; tests that must read during the start
        // call readForever themselves.
        auto session = makeSession(kChannel, timeout);
        EXPECT_TRUE(start(session));
        readForever(session);
        return session;
    }

    // 12.5.4, and another version written earlier, so that 12.5.4 starts.
    ::testing::AssertionResult installWithOlder(const std::string& version, bool broken = false)
    {
        // The other version gets a write time 100 s in the past, so 12.5.4 is the version written
        // last and is the one a plain start picks. The other version is reached only through a
        // switch.
        if (!HV::Test::installEngine(bin(), "12.5.4"))
            return ::testing::AssertionFailure() << "cannot install 12.5.4";
        if (!(broken ? HV::Test::installBrokenEngine(bin(), version) : HV::Test::installEngine(bin(), version)))
            return ::testing::AssertionFailure() << "cannot install " << version;
        if (!HV::Test::setLastWrite(bin() + "/" + version, -100))
            return ::testing::AssertionFailure() << "cannot date " << version;
        return ::testing::AssertionSuccess();
    }

    // Waits for a message with this body on channel.
    ::testing::AssertionResult receive(const std::string& expected, const Channel& channel = kChannel,
                                       std::chrono::milliseconds timeout = 60s)
    {
        // Polls the loop until a message matches both body and channel. Messages on other channels
        // with the same body do not count.
        const bool found = runUntil(m_io, [&]() {
            for (const auto& message : m_received) {
                if (message->message() == expected && message->channel() == channel)
                    return true;
            }
            return false;
        }, timeout);
        // A failure that names the missing body, printed by the calling ASSERT or EXPECT.
        if (!found)
            return ::testing::AssertionFailure() << "no message " << expected << " on its channel";
        return ::testing::AssertionSuccess();
    }

    // Counts by body only, on any channel.
    std::size_t countReceived(const std::string& expected) const
    {
        std::size_t count = 0;
        for (const auto& message : m_received)
            count += message->message() == expected ? 1 : 0;
        return count;
    }

    // Captures the log, so tests can look for the errors and debug lines the sessions write.
    HV::Test::LogCapture m_log;
    // A private runtime folder whose pipes() folder must be empty once a failed start has cleaned
    // up.
    HV::Test::PrivateRuntimeDir m_runtime;
    // Declared before the sessions and the manager, so it is destroyed after them.
    boost::asio::io_context m_io;
    std::vector<std::shared_ptr<SoftphoneSession>> m_sessions;
    std::shared_ptr<SoftphoneSessionManager> m_manager;
    std::vector<std::shared_ptr<ChannelMessage>> m_received;
    // Reset by the looping tests before each case, since one fixture serves every case.
    int m_stopped = 0;
};

// A folder is kept only if it holds a valid engine. The rest are removed, other files stay, and
// the valid ones are listed oldest write first.
TEST_F(SoftphoneSessionTest, ChoosesValidVersionsByLastWriteAndRemovesTheRest)
{
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.10.0"));
    ASSERT_TRUE(HV::Test::installEngine(bin(), "1.2.3"));
    // Truncated to 10 bytes, the program no longer counts as installed, so this version's folder
    // must be removed.
    fs::resize_file(fs::path(bin()) / "1.2.3" / "HalvoSoftphone", 10);
    // A folder whose name is not a version goes too, contents and all.
    fs::create_directories(fs::path(bin()) / "not-a-version" / "inside");
    ASSERT_TRUE(HV::Test::writeTextFile(bin() + "/readme.txt", "stays"));
    // 12.10.0 (200 s ago) is older than 12.5.4 (100 s ago), so it comes first. The order goes by
    // write time, not by version number.
    ASSERT_TRUE(HV::Test::setLastWrite(bin() + "/12.5.4", -100));
    ASSERT_TRUE(HV::Test::setLastWrite(bin() + "/12.10.0", -200));

    EXPECT_EQ(HV::installedApplicationsByLastWrite(bin()), (std::list<std::string>{"12.10.0", "12.5.4"}));
    EXPECT_FALSE(fs::exists(fs::path(bin()) / "1.2.3"));
    EXPECT_FALSE(fs::exists(fs::path(bin()) / "not-a-version"));
    EXPECT_TRUE(fs::exists(fs::path(bin()) / "readme.txt"));

    // Equal times keep the listing order.
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.5"));
    // Every version folder gets the same time. With no time to tell them apart, the listing must
    // match the plain directory order.
    const std::time_t same = std::time(nullptr) - 50;
    std::list<std::string> listed;
    for (const auto& entry : fs::directory_iterator(bin())) {
        if (entry.is_directory()) {
            boost::filesystem::last_write_time(entry.path().string(), same);
            listed.push_back(entry.path().filename().string());
        }
    }
    EXPECT_EQ(HV::installedApplicationsByLastWrite(bin()), listed);
}

// No engine counts as installed, so the start fails and the variable keeps its value from before.
TEST_F(SoftphoneSessionTest, WithoutAValidVersionNothingStartsAndTheEnvironmentStays)
{
    ::setenv("__HV_EXPECTED_SOFTPHONE_VERSION", "before", 1);
    ASSERT_TRUE(HV::Test::installBrokenEngine(bin(), "12.5.4"));
    // With filelist.txt emptied, the broken engine does not count as an installed version either.
    fs::resize_file(fs::path(bin()) / "12.5.4" / "filelist.txt", 0);
    const auto session = makeSession();
    EXPECT_FALSE(start(session));
    EXPECT_FALSE(session->isRunning());
    EXPECT_STREQ(std::getenv("__HV_EXPECTED_SOFTPHONE_VERSION"), "before");
    EXPECT_TRUE(HV::Test::contains(m_log.messages(log4cplus::ERROR_LOG_LEVEL),
                                   "unable to find installed applications in \"" + bin() + "\""));
    // A session that never ran sends no stop notification, even when stopped.
    session->stop();
    runFor(m_io, 100ms);
    EXPECT_EQ(m_stopped, 0);
}

// 12.5.3 was written 10 s ago and 12.5.4 100 s ago, so 12.5.3 starts even though its number is
// lower.
TEST_F(SoftphoneSessionTest, StartsTheVersionWrittenLastWithItsVersionAndChannelInTheEnvironment)
{
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.3"));
    ASSERT_TRUE(HV::Test::setLastWrite(bin() + "/12.5.4", -100));
    ASSERT_TRUE(HV::Test::setLastWrite(bin() + "/12.5.3", -10));

    const auto session = makeSession();
    ASSERT_TRUE(start(session));
    readForever(session);
    const pid_t pid = pidOf(*session);
    EXPECT_EQ(HV::Test::programOf(pid), engineIn("12.5.3"));
    auto environment = HV::Test::environmentOf(pid);
    EXPECT_EQ(environment["__HV_EXPECTED_SOFTPHONE_VERSION"], "12.5.3");
    EXPECT_EQ(environment["__HV_SOFTPHONE_IDENTIFIER"], "abc-127.0.0.1");
    // Its sanitizer reports, if any, go where the fixture reads them.
    EXPECT_NE(environment["ASAN_OPTIONS"].find("log_path=" + folders().root.file("sanitizer")), std::string::npos);
    // The expected version is also set in this process's own environment.
    EXPECT_STREQ(std::getenv("__HV_EXPECTED_SOFTPHONE_VERSION"), "12.5.3");
    // Starting a version renews its folder's write time to within a few seconds of now.
    EXPECT_LE(std::abs(boost::filesystem::last_write_time(bin() + "/12.5.3") - std::time(nullptr)), 5);

    // A running session starts nothing more.
    EXPECT_TRUE(start(session, "12.5.4"));
    EXPECT_EQ(pidOf(*session), pid);

    EXPECT_TRUE(receive(kEngineReady));
    session->asyncWrite(message(kChannel, "x|" + versionRequest("1")));
    EXPECT_TRUE(receive(versionAnswer("1")));
    // Exactly one engine runs, the first one.
    EXPECT_EQ(engines(), std::vector<pid_t>{pid});
}

// A switchTo request from the page restarts the engine from the named version. Messages written
// while the old engine ends are held back and reach the new one.
TEST_F(SoftphoneSessionTest, SwitchToRestartsTheEngineFromTheOtherVersionAndKeepsWhatIsWrittenMeanwhile)
{
    // 12.5.5 is dated older, so the session starts 12.5.4 and the switch moves it to 12.5.5.
    ASSERT_TRUE(installWithOlder("12.5.5"));
    const auto session = runningSession();
    const pid_t first = pidOf(*session);
    ASSERT_EQ(HV::Test::programOf(first), engineIn("12.5.4"));

    session->asyncWrite(message(kChannel, "x|" + switchRequest("1", "12.5.5")));
    // The old engine ends as soon as its input closes.
    ASSERT_TRUE(runUntilEntered(m_io, [&]() { return session->processPipe().isClosing(); }, 30s));
    // Written while the old engine ends: the new one answers.
    session->asyncWrite(message(kChannel, "x|" + versionRequest("2")));
    // Answered by the new engine, since the old one's input has closed.
    EXPECT_TRUE(receive(versionAnswer("2"), kChannel, 30s));
    const pid_t second = pidOf(*session);
    EXPECT_NE(second, first);
    EXPECT_EQ(HV::Test::programOf(second), engineIn("12.5.5"));
    EXPECT_EQ(HV::Test::environmentOf(second)["__HV_EXPECTED_SOFTPHONE_VERSION"], "12.5.5");
    EXPECT_TRUE(runUntil(m_io, [&]() { return HV::Test::hasEnded(first); }, 30s));
    // A restart is not a stop, so the session never reports one.
    EXPECT_EQ(m_stopped, 0);
    EXPECT_TRUE(HV::Test::contains(m_log.messages(log4cplus::DEBUG_LOG_LEVEL),
                                   "restarting softphone for [abc, 127.0.0.1] to version: 12.5.5"));

    // The new engine can ask once more.
    session->asyncWrite(message(kChannel, "x|" + switchRequest("3", "12.5.4")));
    // The switch back happens through the running 12.5.5 engine; the loop runs until the session's
    // engine is the 12.5.4 program again.
    ASSERT_TRUE(runUntil(m_io, [&]() { return HV::Test::programOf(pidOf(*session)) == engineIn("12.5.4"); }, 30s));
    session->asyncWrite(message(kChannel, "x|" + versionRequest("4")));
    EXPECT_TRUE(receive(versionAnswer("4")));
    EXPECT_EQ(m_stopped, 0);
}

// Each target here is an unknown version, a path that leads out of a version folder, an empty name
// or a partial version. None may close the running engine's pipe.
TEST_F(SoftphoneSessionTest, ARestartToAnythingButAValidInstalledVersionLeavesTheEngineRunning)
{
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    const auto session = runningSession();
    const pid_t pid = pidOf(*session);
    // The loop copies each literal into a string, so every case is passed as a std::string.
    for (const std::string version : {"9.9.9", "../12.5.4", "12.5.4/../12.5.4", "", "12.5"}) {
        session->restart(version);
        runFor(m_io, 50ms);
        EXPECT_FALSE(session->processPipe().isClosing()) << version;
    }
    session->asyncWrite(message(kChannel, "x|" + versionRequest("1")));
    EXPECT_TRUE(receive(versionAnswer("1")));
    // Still the first engine: no restart went through.
    EXPECT_EQ(pidOf(*session), pid);
    EXPECT_EQ(m_stopped, 0);
}

// 12.5.6 is broken and dated older, so the session starts on 12.5.4 and the switch is the only way
// to reach 12.5.6.
TEST_F(SoftphoneSessionTest, ARestartWhoseEngineCannotStartEndsTheSessionAndIsNotChosenAgain)
{
    ASSERT_TRUE(installWithOlder("12.5.6", true));
    const auto session = runningSession();

    session->asyncWrite(message(kChannel, "x|" + switchRequest("1", "12.5.6")));
    // The failed switch ends the session once, with an error logged.
    ASSERT_TRUE(runUntil(m_io, [&]() { return m_stopped == 1; }, 30s));
    EXPECT_FALSE(session->isRunning());
    EXPECT_TRUE(HV::Test::contains(m_log.messages(log4cplus::ERROR_LOG_LEVEL), "Failed start of"));

    // A new session still gets 12.5.4, not the broken version.
    const auto next = makeSession();
    ASSERT_TRUE(start(next));
    EXPECT_EQ(HV::Test::programOf(pidOf(*next)), engineIn("12.5.4"));
    runFor(m_io, 100ms);
    // Only the first session has stopped; the second has sent no notification.
    EXPECT_EQ(m_stopped, 1);
}

// The time-out is 1 s. One write starts it; after that only reads happen, and the session still
// stops.
TEST_F(SoftphoneSessionTest, AnEngineWrittenNothingForTheTimeOutIsStopped)
{
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    const auto session = runningSession(boost::posix_time::seconds(1));
    const pid_t pid = pidOf(*session);
    // Messages read from the engine do not count as activity.
    session->asyncWrite(message(kChannel, "x|" + body(HV::Test::postRequest("x", "1", "setLogLevel",
                                                                            R"({"event":"trace"})"))));
    ASSERT_TRUE(runUntil(m_io, [&]() { return m_stopped == 1; }, 30s));
    EXPECT_TRUE(runUntil(m_io, [&]() { return HV::Test::hasEnded(pid); }, 30s));
    // Waits past another full time-out, so a second stop notification would show up.
    runFor(m_io, 1500ms);
    EXPECT_EQ(m_stopped, 1);
}

// Each write moves the time-out on: an engine written to more often than the
// time-out runs past it, and stops a time-out after the last write, not sooner.
TEST_F(SoftphoneSessionTest, EachWriteMovesTheTimeOutOn)
{
    // Writes every 300 ms for 4 s, longer than the 3 s time-out. The session must survive, and
    // then stop no sooner than 3 s after the last write.
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    // Writes come ten times as often as the time-out: a loaded machine may
    // delay one by much, not by a whole time-out.
    const auto timeout = 3s;
    const auto session = runningSession(boost::posix_time::seconds(timeout.count()));
    const std::string write = "x|" + body(HV::Test::postRequest("x", "1", "setLogLevel", R"({"event":"trace"})"));
    const auto firstWrite = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - firstWrite < timeout + 1s) {
        session->asyncWrite(message(kChannel, write));
        runFor(m_io, 300ms);
    }
    EXPECT_EQ(m_stopped, 0);
    session->asyncWrite(message(kChannel, write));
    const auto lastWrite = std::chrono::steady_clock::now();
    ASSERT_TRUE(runUntil(m_io, [&]() { return m_stopped == 1; }, 30s));
    EXPECT_GE(std::chrono::steady_clock::now() - lastWrite, timeout);
}

// The engine is killed from outside after it says it is ready. The session stops exactly once and
// leaves no engine behind.
TEST_F(SoftphoneSessionTest, AnEngineThatEndsStopsTheSessionOnce)
{
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    const auto session = runningSession();
    ASSERT_TRUE(receive(kEngineReady));
    ::kill(pidOf(*session), SIGKILL);
    ASSERT_TRUE(runUntil(m_io, [&]() { return m_stopped == 1; }, 30s));
    runFor(m_io, 300ms);
    EXPECT_EQ(m_stopped, 1);
    EXPECT_FALSE(session->isRunning());
    EXPECT_TRUE(engines().empty());
}

// A stop at any moment of a restart calls it off; each moment is caught in
// the handler that reaches it.
TEST_F(SoftphoneSessionTest, AStopWhileARestartWaitsCallsTheRestartOff)
{
    // The three moments of a switch at which a stop is sent.
    enum class Moment { OldEngineEnds, OldEngineEnded, NewEngineConnects };
    struct Case {
        const char* name;
        Moment moment;
    };
    // Each case runs in the same fixture, so the folders, m_stopped and the sessions are reset per
    // case.
    const Case cases[] = {
        {"while the old engine ends", Moment::OldEngineEnds},
        {"once the old engine has ended, before the new one starts", Moment::OldEngineEnded},
        {"while the new engine connects", Moment::NewEngineConnects},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        for (const std::string& folder : {bin(), gates()}) {
            for (const auto& entry : fs::directory_iterator(folder, ignored))
                fs::remove_all(entry.path(), ignored);
        }
        ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
        // Only the last case gates 12.5.5, so its new engine is held at the gate and the stop
        // lands while it connects.
        ASSERT_TRUE(c.moment == Moment::NewEngineConnects ? HV::Test::installGatedEngine(bin(), "12.5.5", gates())
                                                          : HV::Test::installEngine(bin(), "12.5.5"));
        // 12.5.5 is dated older, so the session first starts 12.5.4.
        ASSERT_TRUE(HV::Test::setLastWrite(bin() + "/12.5.5", -100));
        m_stopped = 0;
        const auto session = runningSession();
        const pid_t first = pidOf(*session);
        session->asyncWrite(message(kChannel, "x|" + switchRequest("1", "12.5.5")));
        ASSERT_TRUE(runUntilEntered(m_io, [&]() { return session->processPipe().isClosing(); }, 30s));
        pid_t held = 0;
        // Runs until closing has ended: the old engine's end is handled, and the session is
        // neither running nor starting.
        if (c.moment == Moment::OldEngineEnded) {
            // The old engine's end is handled; the new one's start is queued.
            ASSERT_TRUE(runUntilEntered(m_io, [&]() { return !session->processPipe().isClosing(); }, 30s));
            EXPECT_FALSE(session->isRunning());
            EXPECT_FALSE(session->isStarting());
        } else if (c.moment == Moment::NewEngineConnects) {
            // Also keeps the held engine's process id, so the test can check later that it ended
            // too.
            ASSERT_TRUE(runUntil(m_io, [&]() { return (held = heldEngine("abc-127.0.0.1")) != 0; }, 30s));
        }
        session->stop();
        // The old engine's end, a sanitizer's leak check and all.
        const auto ending = 30s + HV::Test::leakCheckAllowance();
        ASSERT_TRUE(runUntil(m_io, [&]() { return m_stopped == 1; }, ending));
        EXPECT_TRUE(runUntil(m_io, [&]() { return HV::Test::hasEnded(first); }, ending));
        // Only the gated case has a held engine that must end as well.
        if (held != 0) {
            EXPECT_TRUE(runUntil(m_io, [&]() { return HV::Test::hasEnded(held); }, ending));
        }
        // Time for a restart that was not called off to start its engine.
        runFor(m_io, 300ms);
        EXPECT_EQ(m_stopped, 1);
        EXPECT_FALSE(session->isRunning());
        EXPECT_FALSE(session->isStarting());
        EXPECT_TRUE(engines().empty());
        // Drops this case's session before the next case starts its own.
        m_sessions.clear();
    }
}

// The engine is held at its gate. The three writes are queued meanwhile and must arrive in order
// once the gate opens.
TEST_F(SoftphoneSessionTest, WhatIsWrittenWhileTheEngineStartsReachesItInOrder)
{
    ASSERT_TRUE(HV::Test::installGatedEngine(bin(), "12.5.4", gates()));
    const auto session = makeSession();
    const auto outcome = startSession(session);
    EXPECT_TRUE(session->isStarting());
    EXPECT_FALSE(session->isRunning());
    // Read from before the engine runs.
    readForever(session);
    ASSERT_TRUE(runUntil(m_io, [&]() { return heldEngine("abc-127.0.0.1") != 0; }, 30s));
    for (const char* id : {"1", "2", "3"})
        session->asyncWrite(message(kChannel, "x|" + versionRequest(id)));
    // A second start joins the first.
    const auto second = startSession(session);
    runFor(m_io, 50ms);
    // While the gate is shut, neither start has decided.
    EXPECT_FALSE(outcome->started.has_value());
    EXPECT_FALSE(second->started.has_value());

    openGate("abc-127.0.0.1");
    ASSERT_TRUE(runUntil(m_io, [&]() { return outcome->started.has_value() && second->started.has_value(); }, 30s));
    EXPECT_TRUE(*outcome->started);
    EXPECT_TRUE(*second->started);
    // The queued writes went to the engine, so nothing comes back unsent.
    EXPECT_TRUE(outcome->unsent.empty());
    EXPECT_TRUE(session->isRunning());
    EXPECT_FALSE(session->isStarting());
    ASSERT_TRUE(receive(versionAnswer("3")));
    std::vector<std::string> answers;
    for (const auto& received : m_received) {
        if (received->message().find("\"response\"") != std::string::npos)
            answers.push_back(received->message());
    }
    EXPECT_EQ(answers, (std::vector<std::string>{versionAnswer("1"), versionAnswer("2"), versionAnswer("3")}));
    // The running engine is the gated one, started from HalvoSoftphone.engine.
    EXPECT_EQ(HV::Test::programOf(pidOf(*session)), bin() + "/12.5.4/HalvoSoftphone.engine");
    EXPECT_EQ(pidOf(*session), heldEngine("abc-127.0.0.1"));
    session->stop();
    ASSERT_TRUE(runUntil(m_io, [&]() { return m_stopped == 1; }, 30s));
}

// Three ways a start can fail. In each, the writes made during the start come back in order and no
// child, pipe or descriptor is left.
TEST_F(SoftphoneSessionTest, AStartThatDoesNotCompleteHandsBackWhatWasWrittenAndLeavesNothingBehind)
{
    enum class Engine { EndsAtOnce, NeverConnects, StoppedWhileConnecting };
    struct Case {
        const char* name;
        Engine engine;
        // Only a start ended by a stop notifies a stop; a failed start alone does not.
        int stopped; // stopped callbacks
    };
    const Case cases[] = {
        {"ends before it connects", Engine::EndsAtOnce, 0},
        {"does not connect within the time-out", Engine::NeverConnects, 0},
        {"is stopped while it connects", Engine::StoppedWhileConnecting, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Each case installs its own 12.5.4, so the last one and a stale held file are removed
        // first.
        fs::remove_all(fs::path(bin()) / "12.5.4", ignored);
        fs::remove(fs::path(gates()) / "abc-127.0.0.1.held", ignored);
        ASSERT_TRUE(c.engine == Engine::EndsAtOnce ? HV::Test::installBrokenEngine(bin(), "12.5.4")
                                                   : HV::Test::installGatedEngine(bin(), "12.5.4", gates()));
        m_stopped = 0;
        // Counted before the session exists; the same count must hold after the failed start.
        const std::size_t descriptors = HV::Test::openDescriptorCount();
        const auto session = makeSession();
        // Only an engine that never connects waits for the time-out; the others
        // end or are stopped first, however long their start takes.
        session->processPipe().setConnectTimeout(boost::posix_time::seconds(c.engine == Engine::NeverConnects ? 1 : 300));
        // The session starts and reads at once; the three writes below land while the engine is
        // still starting.
        const auto outcome = startSession(session);
        readForever(session);
        std::vector<std::string> written;
        for (const char* id : {"1", "2", "3"}) {
            written.push_back(versionRequest(id));
            session->asyncWrite(message(kChannel, "x|" + written.back()));
        }
        pid_t held = 0;
        if (c.engine == Engine::StoppedWhileConnecting) {
            ASSERT_TRUE(runUntil(m_io, [&]() { return (held = heldEngine("abc-127.0.0.1")) != 0; }, 30s));
            session->stop();
        }
        ASSERT_TRUE(runUntil(m_io, [&]() { return outcome->started.has_value(); }, 30s));
        EXPECT_FALSE(*outcome->started);
        std::vector<std::string> unsent;
        for (const auto& entry : outcome->unsent) {
            EXPECT_EQ(entry->channel(), kChannel);
            unsent.push_back(entry->message());
        }
        // Handed back exactly as written, in order, each on kChannel.
        EXPECT_EQ(unsent, written);
        // The child was stopped and reaped before the outcome.
        EXPECT_EQ(HV::Test::childProcesses(::getpid()), std::vector<pid_t>{});
        if (held != 0) {
            // The held engine's /proc entry is gone, so it has ended and been reaped.
            EXPECT_FALSE(fs::exists("/proc/" + std::to_string(held)));
        }
        // The failed start removed its named pipes from the runtime folder.
        EXPECT_TRUE(boost::filesystem::is_empty(m_runtime.pipes()));
        EXPECT_FALSE(session->isRunning());
        EXPECT_FALSE(session->isStarting());
        runFor(m_io, 100ms);
        EXPECT_EQ(m_stopped, c.stopped);
        EXPECT_EQ(HV::Test::openDescriptorCount(), descriptors);
        // Drops the session so that the next case begins with none.
        m_sessions.clear();
    }
}

// The manager: one engine per channel, the pages told when one ends.
class SoftphoneSessionManagerTest : public SoftphoneSessionTest {
protected:
    // Replaces any earlier manager. Every message from any engine goes into m_received with its
    // channel.
    void makeManager(SoftphoneSessionManager::Options options = SoftphoneSessionManager::Options())
    {
        m_manager = std::make_shared<SoftphoneSessionManager>(m_io, options);
        m_manager->onMessageFromSoftphone(
            [this](std::shared_ptr<ChannelMessage> message) { m_received.push_back(message); });
    }

    // The body goes to the manager unchanged, with no "x|" prefix.
    void send(const Channel& channel, const std::string& body)
    {
        m_manager->sendMessageToSoftphone(std::make_shared<ChannelMessage>(channel, body));
    }
};

// What a channel is sent when its engine ends or is stopped.
const std::string kDisconnected = R"({"communicationError":{"what":"native app disconnected"}})";
// What a message is answered with when no engine can be started for it.
const std::string kUnableToStart =
    R"({"communicationError":{"what":"native app disconnected","details":"unable to start softphone"}})";

// Channels that differ in any part get their own engines: kChannel and other share "abc" but not
// the address. Two messages to one channel share one engine, so there are 3 sessions and 3
// engines.
TEST_F(SoftphoneSessionManagerTest, StartsOneEnginePerWholeChannel)
{
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    makeManager();
    const Channel other{"abc", "127.0.0.2"};
    const Channel broadcast{"Broadcast"};
    send(kChannel, versionRequest("1"));
    send(kChannel, versionRequest("2"));
    send(other, versionRequest("3"));
    send(broadcast, versionRequest("4"));
    EXPECT_TRUE(receive(versionAnswer("1")));
    EXPECT_TRUE(receive(versionAnswer("2")));
    EXPECT_TRUE(receive(versionAnswer("3"), other));
    EXPECT_TRUE(receive(versionAnswer("4"), broadcast));
    EXPECT_EQ(m_manager->sessionCount(), 3u);
    EXPECT_EQ(engines().size(), 3u);
}

// With no engine installed, the message gets the error and no session is kept, so the next message
// tries a fresh start.
TEST_F(SoftphoneSessionManagerTest, AMessageNoEngineCanTakeIsAnsweredWithAnErrorAndTriedAgainNextTime)
{
    makeManager();
    send(kChannel, versionRequest("1"));
    EXPECT_TRUE(receive(kUnableToStart));
    EXPECT_EQ(m_manager->sessionCount(), 0u);

    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    send(kChannel, versionRequest("2"));
    EXPECT_TRUE(receive(versionAnswer("2")));
    EXPECT_EQ(m_manager->sessionCount(), 1u);
}

TEST_F(SoftphoneSessionManagerTest, AnEngineThatEndsIsReportedOnceAndReplacedByTheNextMessage)
{
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    makeManager();
    send(kChannel, versionRequest("1"));
    ASSERT_TRUE(receive(versionAnswer("1")));
    // The engine of kChannel is killed from outside; the page is told once and the session is
    // dropped.
    const pid_t first = pidOf(*m_manager->findSessionByChannel(kChannel));
    ::kill(first, SIGKILL);
    ASSERT_TRUE(receive(kDisconnected));
    runFor(m_io, 300ms);
    EXPECT_EQ(countReceived(kDisconnected), 1u);
    EXPECT_EQ(m_manager->sessionCount(), 0u);

    // The next message on the channel starts a new engine with a new process id.
    send(kChannel, versionRequest("2"));
    ASSERT_TRUE(receive(versionAnswer("2")));
    EXPECT_NE(pidOf(*m_manager->findSessionByChannel(kChannel)), first);
}

// A stop with no sessions does nothing that stops later messages from starting engines. A stop
// with two sessions ends both and tells each channel exactly once.
TEST_F(SoftphoneSessionManagerTest, StopEndsEverySessionAndTellsEachChannel)
{
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    makeManager();
    m_manager->stop();
    const Channel other{"def", "127.0.0.1"};
    send(kChannel, versionRequest("1"));
    send(other, versionRequest("2"));
    ASSERT_TRUE(receive(versionAnswer("1")));
    ASSERT_TRUE(receive(versionAnswer("2"), other));
    m_manager->stop();
    ASSERT_TRUE(runUntil(m_io, [&]() { return m_manager->sessionCount() == 0; }, 30s));
    EXPECT_TRUE(receive(kDisconnected, kChannel));
    EXPECT_TRUE(receive(kDisconnected, other));
    EXPECT_EQ(countReceived(kDisconnected), 2u);
    EXPECT_TRUE(runUntil(m_io, [&]() { return engines().empty(); }, 30s));
}

TEST_F(SoftphoneSessionManagerTest, TheInactivityTimeOutComesFromTheOptions)
{
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    // The time-out runs from the engine's start: the engine must answer
    // within it, so it is scaled like a wait on a slow machine. The stop
    // must still come long before the default time-out's.
    const auto timeout = HV::Test::scaled(1s);
    // inactivityTimeout is in milliseconds, so the scaled value carries over without rounding to
    // whole seconds.
    SoftphoneSessionManager::Options options;
    options.inactivityTimeout = boost::posix_time::milliseconds(timeout.count());
    makeManager(options);
    send(kChannel, versionRequest("1"));
    ASSERT_TRUE(receive(versionAnswer("1")));
    // The wait is the time-out plus 30 s, so a slow machine still sees the stop, and it still
    // comes long before the default time-out's.
    EXPECT_TRUE(receive(kDisconnected, kChannel, timeout + 30s));
    EXPECT_EQ(m_manager->sessionCount(), 0u);
}

// Both channels use the gated engine. other's gate is opened before its engine starts, so only
// kChannel's engine is held.
TEST_F(SoftphoneSessionManagerTest, MessagesWaitForTheirChannelsStartingEngineWhileOtherChannelsAreServed)
{
    ASSERT_TRUE(HV::Test::installGatedEngine(bin(), "12.5.4", gates()));
    makeManager();
    const Channel other{"def", "127.0.0.1"};
    openGate("def-127.0.0.1");
    send(other, versionRequest("1"));
    ASSERT_TRUE(receive(versionAnswer("1"), other));

    send(kChannel, versionRequest("2"));
    send(kChannel, versionRequest("3"));
    // Messages 2 and 3 are queued before kChannel's engine is held and 4 after. other's answer 5
    // must come through meanwhile.
    ASSERT_TRUE(runUntil(m_io, [&]() { return heldEngine("abc-127.0.0.1") != 0; }, 30s));
    send(kChannel, versionRequest("4"));
    send(other, versionRequest("5"));
    ASSERT_TRUE(receive(versionAnswer("5"), other));
    // The starting session is counted and can be found, but is not running yet.
    EXPECT_EQ(m_manager->sessionCount(), 2u);
    EXPECT_FALSE(m_manager->findSessionByChannel(kChannel)->isRunning());

    openGate("abc-127.0.0.1");
    ASSERT_TRUE(receive(versionAnswer("4")));
    std::vector<std::string> answers;
    for (const auto& received : m_received) {
        if (received->channel() == kChannel && received->message().find("\"response\"") != std::string::npos)
            answers.push_back(received->message());
    }
    // Only kChannel's answers are kept, in the order they arrived; they must be 2, 3, 4.
    EXPECT_EQ(answers, (std::vector<std::string>{versionAnswer("2"), versionAnswer("3"), versionAnswer("4")}));
    // One engine for the channel: the one that waited.
    EXPECT_EQ(pidOf(*m_manager->findSessionByChannel(kChannel)), heldEngine("abc-127.0.0.1"));
    // Two engines in all: the one of other and the one that waited.
    EXPECT_EQ(engines().size(), 2u);
}

// Two failing starts: a broken engine, and a gated one whose manager stops while it is held. In
// both, each of the three queued messages gets kUnableToStart.
TEST_F(SoftphoneSessionManagerTest, EveryMessageForAnEngineThatDoesNotStartGetsTheUnableToStartAnswer)
{
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "the manager stops while the engine connects" : "the engine ends before it connects");
        std::error_code ignored;
        fs::remove_all(fs::path(bin()) / "12.5.4", ignored);
        fs::remove(fs::path(gates()) / "abc-127.0.0.1.held", ignored);
        ASSERT_TRUE(stopped ? HV::Test::installGatedEngine(bin(), "12.5.4", gates())
                            : HV::Test::installBrokenEngine(bin(), "12.5.4"));
        // Each case builds its own manager and counts only its own answers, so the earlier case's
        // are dropped.
        m_received.clear();
        makeManager();
        for (const char* id : {"1", "2", "3"})
            send(kChannel, versionRequest(id));
        if (stopped) {
            ASSERT_TRUE(runUntil(m_io, [&]() { return heldEngine("abc-127.0.0.1") != 0; }, 30s));
            m_manager->stop();
        }
        ASSERT_TRUE(runUntil(m_io, [&]() { return countReceived(kUnableToStart) == 3; }, 30s));
        runFor(m_io, 100ms);
        // Exactly the three error answers, nothing else, and all on kChannel.
        EXPECT_EQ(m_received.size(), 3u);
        for (const auto& received : m_received)
            EXPECT_EQ(received->channel(), kChannel);
        EXPECT_EQ(m_manager->sessionCount(), 0u);
        // Every engine is reaped, also where its answers came before its end
        // (a loaded machine may take a while to end a process).
        EXPECT_TRUE(runUntil(m_io, [] { return HV::Test::childProcesses(::getpid()).empty(); }, 30s))
            << HV::Test::childProcesses(::getpid()).size() << " children left";
        EXPECT_TRUE(boost::filesystem::is_empty(m_runtime.pipes()));
    }

    // The next message starts a working engine.
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.5"));
    ASSERT_TRUE(HV::Test::setLastWrite(bin() + "/12.5.4", -100));
    send(kChannel, versionRequest("4"));
    EXPECT_TRUE(receive(versionAnswer("4")));
}

// At the engine bound (2) a new channel stops the engine of the unconnected
// channel written to longest ago, without a word to that channel; when every
// engine's channel is connected, the new channel is refused.
TEST_F(SoftphoneSessionManagerTest, AtTheBoundTheIdlestUnconnectedEngineMakesRoom)
{
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    SoftphoneSessionManager::Options options;
    // At most 2 engines run at once.
    options.engineLimit = 2;
    makeManager(options);
    std::set<Channel> connected;
    // The set is captured by reference, so the changes below are seen by later calls of the
    // callback.
    m_manager->onIsChannelConnected([&connected](const Channel& channel) { return connected.count(channel) != 0; });
    const Channel older{"older", "127.0.0.1"};
    const Channel newer{"newer", "127.0.0.1"};
    const Channel third{"third", "127.0.0.1"};
    send(older, versionRequest("1"));
    send(newer, versionRequest("2"));
    ASSERT_TRUE(receive(versionAnswer("1"), older));
    ASSERT_TRUE(receive(versionAnswer("2"), newer));
    // Written to again, the older channel's engine is the newer one now.
    send(older, versionRequest("3"));
    ASSERT_TRUE(receive(versionAnswer("3"), older));
    const pid_t engineOfOlder = pidOf(*m_manager->findSessionByChannel(older));
    const pid_t engineOfNewer = pidOf(*m_manager->findSessionByChannel(newer));

    // third needs room: newer's engine is the idlest and unconnected, so it ends. Its session
    // goes, older's engine stays, and no disconnect message is sent.
    send(third, versionRequest("4"));
    ASSERT_TRUE(receive(versionAnswer("4"), third));
    EXPECT_TRUE(runUntil(m_io, [&]() { return HV::Test::hasEnded(engineOfNewer); }, 15s));
    EXPECT_EQ(pidOf(*m_manager->findSessionByChannel(older)), engineOfOlder);
    EXPECT_EQ(m_manager->findSessionByChannel(newer), nullptr);
    EXPECT_TRUE(runUntil(m_io, [&]() { return m_manager->sessionCount() == 2; }, 15s));
    runFor(m_io, 100ms);
    EXPECT_EQ(countReceived(kDisconnected), 0u);

    // Every engine's channel connected: refused, and nothing stopped.
    connected = {older, third};
    send(newer, versionRequest("5"));
    ASSERT_TRUE(receive(kUnableToStart, newer));
    EXPECT_EQ(engines().size(), 2u);

    // The stop waits for an engine that makes room and is still ending.
    connected = {older};
    bool stopped = false;
    send(newer, versionRequest("6"));
    m_manager->stop([&stopped]() { stopped = true; });
    // The ending engine's forced close bounds the stop; the wait is long
    // enough for a loaded machine.
    ASSERT_TRUE(runUntil(m_io, [&]() { return stopped; }, 60s));
    EXPECT_TRUE(engines().empty());
}

} // namespace
