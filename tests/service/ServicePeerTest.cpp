// The service program with real engines, started by a real parent (this
// test, which reads its status frames) and driven by a real WebSocket client
// on port 8083, in a network namespace of the test's own.

#include "HVAsyncLocalPipe.h"
#include "HVBuildTree.h"
#include "HVLogHead.h"
#include "HVPrivateNetwork.h"
#include "HVSoftphoneSession.h"
#include "HVServiceReplies.h"
#include "HVServiceTestSupport.h"
#include "HVTestEngineHarness.h"
#include "HVTestFiles.h"
#include "HVTestHttpsServer.h"
#include "HVTestTempDir.h"
#include "HVTestUser.h"
#include "HVWebSocketTestSupport.h"
#include "Linux/HVNamedPipe.h"
#include "HVTestWait.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using HV::Test::ClientOptions;
using HV::Test::EngineHarness;
using HV::Test::RawClient;
using namespace std::chrono_literals;

using HV::Test::expectNoPieceIn;
using HV::Test::g_privateNetwork;
using HV::Test::jsonText;
using HV::Test::kConnectedSuccess;
using HV::Test::logEventsOf;
using HV::Test::PageRequests;
using HV::Test::randomPasswords;
using HV::Test::responseOf;
using HV::Test::versionAnswer;

const std::string kDisconnected = R"({"communicationError":{"what":"native app disconnected"}})";

// The place in the code (a record's "at:" line) that wrote the most records
// of log after its first skipped lines, and how many it wrote.
std::pair<std::string, std::size_t> busiestLogSite(const std::string& log, std::size_t skipped)
{
    std::map<std::string, std::size_t> records;
    std::istringstream lines(log);
    std::size_t number = 0;
    for (std::string line; std::getline(lines, line); ++number) {
        const std::size_t site = line.find("^^^ at: ");
        if (number >= skipped && site != std::string::npos)
            ++records[line.substr(site + 8)];
    }
    const auto busiest = std::max_element(records.begin(), records.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; });
    if (busiest == records.end())
        return {};
    return {busiest->first, busiest->second};
}

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(g_privateNetwork) << "a network namespace of the test's own could not be made (it needs root)";
        for (const char* folder : {"run", "logs", "bin", "data", "home", "work"})
            m_root.makeFolder(folder);
        m_options.program = HV::Test::builtFile(HV_SERVICE_PROGRAM);
        m_options.environment = {{"XDG_RUNTIME_DIR", m_root.file("run")},
                                 {"HV_SOFTPHONE_LOG_DIR", m_root.file("logs")},
                                 {"__HV_PRODUCT_BIN_DIR", bin()},
                                 {"__HV_PRODUCT_INSTALLATION_DIR", m_root.file("work")},
                                 {"XDG_DATA_HOME", m_root.file("data")},
                                 {"HOME", m_root.file("home")},
                                 {"HV_SOFTPHONE_CI", "1"},
                                 {"HV_SOFTPHONE_ENGINE_IDLE_TIMEOUT", std::nullopt},
                                 {"HV_SOFTPHONE_WRITE_QUEUE_LIMIT", std::nullopt},
                                 {"HV_SOFTPHONE_CONNECTION_CHANNELS", std::nullopt}};
        // The service's engines inherit these.
        for (const auto& [name, value] : HV::Test::sanitizerEnvironment(m_root))
            m_options.environment[name] = value;
        m_options.workingDirectory = m_root.file("work");
        m_options.outputPath = m_root.file("output.txt");
    }

    void TearDown() override
    {
        m_pages.clear();
        if (m_service && m_service->pid() != 0) {
            // Stopped in order, so that leaks are reported at the exits.
            std::vector<pid_t> running;
            std::error_code ignored;
            for (const auto& folder : std::filesystem::directory_iterator(bin(), ignored)) {
                for (const char* name : {"HalvoSoftphone", "HalvoSoftphone.engine"}) {
                    for (pid_t pid : HV::Test::childProcesses(m_service->pid(), (folder.path() / name).string()))
                        running.push_back(pid);
                }
            }
            m_service->closeInput();
            EXPECT_TRUE(m_service->waitForExit(60s + HV::Test::leakCheckAllowance()).has_value()) << stuckService();
            for (pid_t pid : running)
                EXPECT_TRUE(HV::Test::waitFor([pid]() { return HV::Test::hasEnded(pid); }, 15s));
        }
        m_service.reset();
        EXPECT_EQ(HV::Test::sanitizerReports(m_root), "");
    }

    std::string stuckService() const
    {
        return HV::Test::stuckProgram(m_service->pid(), m_root.file("logs/HalvoSoftphoneService"));
    }

    std::string bin() const { return m_root.file("bin"); }
    std::string serviceLog() const { return HV::Test::readLogFolder(m_root.file("logs/HalvoSoftphoneService")); }
    // The warning and error lines of a log.
    static std::string warningsOf(const std::string& log)
    {
        std::istringstream lines(log);
        std::string found;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("[WARN", 0) == 0 || line.rfind("[ERROR", 0) == 0)
                found += line + "\n";
        }
        return found;
    }
    std::string engineIn(const std::string& version) const { return bin() + "/" + version + "/HalvoSoftphone"; }

    // The tray's side of the local pipe, made by the test as the tray makes
    // it (the service's pipe folder is this process's too, see
    // EngineHarness): the listener, and the service's connection to it.
    struct TrayPipe {
        HV::Pipe::Descriptor listener;
        HV::Pipe::Descriptor tray;
    };
    static ::testing::AssertionResult acceptTray(TrayPipe& pipe)
    {
        boost::system::error_code error;
        const std::string path = HV::Async::LocalPipe::localPipeName("tray", error).string();
        if (!error)
            pipe.listener = HV::Pipe::listenOn(path, error);
        if (!pipe.listener.isValid())
            return ::testing::AssertionFailure() << "no tray pipe: " << error.message();
        if (!HV::Test::waitFor([&]() { return (pipe.tray = HV::Pipe::acceptFrom(pipe.listener.get(), error)).isValid(); }, 10s))
            return ::testing::AssertionFailure() << "the service did not connect to the tray: " << error.message();
        return ::testing::AssertionSuccess();
    }

    // Starts the service and reads its first status.
    ::testing::AssertionResult startService()
    {
        m_service = std::make_unique<EngineHarness>();
        return HV::Test::startService(*m_service, m_options);
    }

    ::testing::AssertionResult expectStatus(const std::string& expected)
    {
        return HV::Test::expectStatus(*m_service, expected);
    }

    // Starts an HTTPS server on folder, whose root the engines trust, installs
    // the engine and starts the service.
    ::testing::AssertionResult startServiceWithDownloads(HV::Test::HttpsServer& server, const std::string& folder)
    {
        if (!server.start(folder))
            return ::testing::AssertionFailure() << "the HTTPS server did not start";
        m_options.environment["SSL_CERT_FILE"] = server.caFile();
        if (!HV::Test::installEngine(bin(), "12.5.4"))
            return ::testing::AssertionFailure() << "the engine was not installed";
        return startService();
    }

    // A page of the test extension on port 8083.
    static ClientOptions pageOptions()
    {
        ClientOptions options;
        options.port = 8083;
        options.origin = HV::Test::testExtensionOrigin();
        return options;
    }

    // Whether a page's connection opens (the service accepts it); closed again.
    static bool pageOpens()
    {
        RawClient page(pageOptions(), 10s);
        return bool(page.open());
    }

    RawClient& openPage(std::chrono::milliseconds timeout = 60s)
    {
        m_pages.push_back(std::make_unique<RawClient>(pageOptions(), timeout));
        EXPECT_TRUE(m_pages.back()->open());
        return *m_pages.back();
    }

    // Reads until a text holds `part`: that text; empty when none came.
    static std::string readHolding(RawClient& page, const std::string& part)
    {
        std::string text;
        const auto found = HV::Test::readUntilFound(
            page, [&part](const std::string& read) { return read.find(part) != std::string::npos; }, text);
        EXPECT_TRUE(found) << "no message holding " << part;
        return found ? text : std::string();
    }

    std::vector<pid_t> engines(const std::string& version = "12.5.4") const
    {
        return HV::Test::childProcesses(m_service->pid(), engineIn(version));
    }

    // Asks on the channels "abc" and "def" and gives abc's engine once both
    // have answered; 0 when one did not.
    pid_t engineOfAnsweredChannels(RawClient& page)
    {
        for (const char* channel : {"abc", "def"}) {
            if (!page.write(HV::Test::getRequest(channel, "0", "softphone", "version")) ||
                !page.readUntil(versionAnswer(channel, "0")))
                return 0;
        }
        return HV::Test::engineOfChannel(m_service->pid(), engineIn("12.5.4"), "abc-127.0.0.1");
    }

    HV::Test::TempDir m_root{"hv-service"};
    EngineHarness::Options m_options;
    std::unique_ptr<EngineHarness> m_service;
    std::vector<std::unique_ptr<RawClient>> m_pages;
};

TEST_F(ServiceTest, ARequestIsAnsweredOnItsChannelAndTheParentSeesEveryStatus)
{
    // The layout of the run command: the service and the engine of the build
    // as installed version 12.5.4.
    const auto installed = HV::Test::runCommand(
        {{"bash", HV::Test::sourceDir() + "/scripts/install-layout.sh", HV::Test::binaryDir(), bin()}, {}, {}, {}}, 60s);
    ASSERT_EQ(installed.exitStatus, std::optional<int>(0)) << installed.output;
    m_options.program = bin() + "/12.5.4/HalvoSoftphoneService";
    ASSERT_TRUE(startService());
    RawClient& page = openPage();
    EXPECT_TRUE(expectStatus(kConnectedSuccess));

    ASSERT_TRUE(page.write(HV::Test::getRequest("abc", "1", "softphone", "version")));
    ASSERT_TRUE(page.readUntil(R"(abc|{"event":{"data":["12.5.4"],"name":"ready","objectId":"softphone"}})"));
    ASSERT_TRUE(page.readUntil(versionAnswer("abc", "1")));
    const std::vector<pid_t> running = engines();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(HV::Test::environmentOf(running.front())["__HV_SOFTPHONE_IDENTIFIER"], "abc-127.0.0.1");
    EXPECT_EQ(HV::Test::environmentOf(running.front())["__HV_EXPECTED_SOFTPHONE_VERSION"], "12.5.4");
    // Its sanitizer reports, if any, go where TearDown reads them.
    EXPECT_EQ(HV::Test::environmentOf(running.front())["ASAN_OPTIONS"], *m_options.environment["ASAN_OPTIONS"]);

    page.close();
    EXPECT_TRUE(expectStatus(HV::Test::kServiceWaiting));
}

TEST_F(ServiceTest, TwoChannelsGetTwoEngines)
{
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    ASSERT_TRUE(startService());
    RawClient& page = openPage();
    ASSERT_TRUE(page.write(HV::Test::getRequest("abc", "1", "softphone", "version")));
    ASSERT_TRUE(page.write(HV::Test::getRequest("def", "2", "softphone", "version")));
    // The two engines start together: either may answer first.
    ASSERT_TRUE(page.readUntilEach({versionAnswer("abc", "1"), versionAnswer("def", "2")}));
    ASSERT_TRUE(page.write(HV::Test::getRequest("abc", "3", "softphone", "version")));
    ASSERT_TRUE(page.readUntil(versionAnswer("abc", "3")));

    std::vector<std::string> identifiers;
    for (pid_t pid : engines())
        identifiers.push_back(HV::Test::environmentOf(pid)["__HV_SOFTPHONE_IDENTIFIER"]);
    std::sort(identifiers.begin(), identifiers.end());
    EXPECT_EQ(identifiers, (std::vector<std::string>{"abc-127.0.0.1", "def-127.0.0.1"}));
}

// An engine that writes text that is not UTF-8 (one no real engine is: this
// one answers every request so) does not cut the page off: Python's websockets
// client, which ends the connection at a text frame that is not UTF-8 as a
// browser does, reads each answer with U+FFFD in place of the invalid bytes.
// The service tells it once for each engine, not for each message.
TEST_F(ServiceTest, AnEnginesTextThatIsNotUtf8ReachesThePageRepairedAndIsToldOncePerEngine)
{
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4", HV::Test::builtFile(HV_RAW_ANSWER_ENGINE_PROGRAM)));
    m_options.environment["HV_TEST_ENGINE_ANSWER"] = "{\"hostId\":\"h1\",\"id\":\"1\",\"response\":\"Caro\x9A\xFF\xC3(\"}";
    ASSERT_TRUE(startService());
    const auto outcome = HV::Test::runPythonClient(
        {"--url", "ws://127.0.0.1:8083/", "--origin", HV::Test::testExtensionOrigin(), "--timeout", "60", "--send",
         HV::Test::getRequest("abc", "1", "softphone", "version"), "--send",
         HV::Test::getRequest("abc", "2", "softphone", "version"), "--send",
         HV::Test::getRequest("def", "3", "softphone", "version")},
        120s);
    ASSERT_EQ(outcome.exitStatus, std::optional<int>(0)) << outcome.output << outcome.error;
    const std::string repaired = "|{\"hostId\":\"h1\",\"id\":\"1\",\"response\":\"Caro\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD(\"}";
    EXPECT_EQ(HV::Test::occurrences(outcome.output, "received: abc" + repaired + "\n"), 2u) << outcome.output;
    EXPECT_EQ(HV::Test::occurrences(outcome.output, "received: def" + repaired + "\n"), 1u) << outcome.output;

    std::string log;
    EXPECT_TRUE(HV::Test::waitFor([&] {
        log = serviceLog();
        return HV::Test::occurrences(log, "wrote text that is not UTF-8") >= 2;
    }));
    EXPECT_EQ(HV::Test::occurrences(log, "wrote text that is not UTF-8"), 2u) << log;
    EXPECT_EQ(HV::Test::occurrences(log, "Softphone for [abc, 127.0.0.1] wrote text that is not UTF-8"), 1u) << log;
}

// A page whose message is no channel message, or whose channel a newer
// connection takes, is closed by a close frame without a code (a browser
// reports 1005); the newer connection holds the channel.
TEST_F(ServiceTest, APageClosedForItsMessageOrItsChannelGetsACloseFrameWithoutACode)
{
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    ASSERT_TRUE(startService());
    struct Message {
        const char* name;
        std::string text;
        bool binary;
    };
    const Message messages[] = {
        {"binary", HV::Test::getRequest("abc", "1", "softphone", "version"), true},
        {"no separator", "abc", false},
        {"empty body", "abc|", false},
        {"empty", "", false},
    };
    for (const Message& message : messages) {
        SCOPED_TRACE(message.name);
        RawClient& page = openPage();
        ASSERT_TRUE(page.write(message.text, message.binary));
        EXPECT_TRUE(page.readUntilClosed()) << page.error().message();
        EXPECT_EQ(page.closeReason().code, boost::beast::websocket::close_code::none);
    }

    RawClient& older = openPage();
    ASSERT_TRUE(older.write(HV::Test::getRequest("taken", "2", "softphone", "version")));
    ASSERT_TRUE(older.readUntil(versionAnswer("taken", "2")));
    RawClient& newer = openPage();
    ASSERT_TRUE(newer.write(HV::Test::getRequest("taken", "3", "softphone", "version")));
    EXPECT_TRUE(older.readUntilClosed()) << older.error().message();
    EXPECT_EQ(older.closeReason().code, boost::beast::websocket::close_code::none);
    EXPECT_TRUE(newer.readUntil(versionAnswer("taken", "3")));
}

TEST_F(ServiceTest, AKilledEngineIsReportedAndTheNextMessageStartsAnother)
{
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    ASSERT_TRUE(startService());
    RawClient& page = openPage();
    ASSERT_TRUE(page.write(HV::Test::getRequest("abc", "1", "softphone", "version")));
    ASSERT_TRUE(page.readUntil(versionAnswer("abc", "1")));
    const std::vector<pid_t> first = engines();
    ASSERT_EQ(first.size(), 1u);

    ASSERT_EQ(::kill(first.front(), SIGKILL), 0);
    ASSERT_TRUE(page.readUntil("abc|" + kDisconnected));
    ASSERT_TRUE(page.write(HV::Test::getRequest("abc", "2", "softphone", "version")));
    ASSERT_TRUE(page.readUntil(versionAnswer("abc", "2")));
    const std::vector<pid_t> second = engines();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second.front(), first.front());
}

TEST_F(ServiceTest, SwitchToRestartsTheEngineFromTheOtherInstalledVersion)
{
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.5"));
    ASSERT_TRUE(HV::Test::setLastWrite(bin() + "/12.5.5", -100));
    ASSERT_TRUE(startService());
    RawClient& page = openPage();
    ASSERT_TRUE(page.write(HV::Test::getRequest("abc", "1", "softphone", "version")));
    ASSERT_TRUE(page.readUntil(versionAnswer("abc", "1")));
    const std::vector<pid_t> first = engines("12.5.4");
    ASSERT_EQ(first.size(), 1u);

    ASSERT_TRUE(page.write(HV::Test::postRequest("abc", "2", "switchTo", R"("12.5.5")")));
    ASSERT_TRUE(HV::Test::waitFor([&]() { return engines("12.5.5").size() == 1; }, 15s));
    EXPECT_TRUE(HV::Test::waitFor([&]() { return engines("12.5.4").empty(); }, 15s));
    ASSERT_TRUE(page.write(HV::Test::getRequest("abc", "3", "softphone", "version")));
    std::vector<std::string> skipped;
    ASSERT_TRUE(page.readUntil(versionAnswer("abc", "3"), &skipped));
    // The page was not told of an end: the restart is not one.
    for (const std::string& text : skipped)
        EXPECT_EQ(text.find("communicationError"), std::string::npos) << text;
}

TEST_F(ServiceTest, APageDownloadsAVersionAndSwitchesToIt)
{
    const HV::Test::TempDir packages("hv-packages");
    std::string error;
    ASSERT_TRUE(HV::Test::makeUpdatePackage(packages.path(), error)) << error;
    HV::Test::HttpsServer server;
    ASSERT_TRUE(startServiceWithDownloads(server, packages.path()));
    // The package holds the whole build (sanitizer builds are large): on a
    // busy machine the download and its checks run long without an event.
    RawClient& page = openPage(2min);

    ASSERT_TRUE(page.write(HV::Test::postRequest(
        "abc", "1", "download", R"({"url":")" + server.url("/files") + R"(","version":"13.0.0"})")));
    ASSERT_TRUE(
        page.readUntil(R"(abc|{"event":{"data":["","13.0.0"],"name":"downloadFinished","objectId":"softphone"}})"));
    ASSERT_TRUE(page.write(HV::Test::postRequest("abc", "2", "switchTo", R"("13.0.0")")));
    ASSERT_TRUE(HV::Test::waitFor([&]() { return engines("13.0.0").size() == 1; }, 60s));
    ASSERT_TRUE(page.write(HV::Test::getRequest("abc", "3", "softphone", "version")));
    ASSERT_TRUE(page.readUntil(versionAnswer("abc", "3")));
}

// An engine that cannot make its log folder serves the page all the same:
// the notice it writes on its error pipe neither stops nor restarts it.
TEST_F(ServiceTest, AnEngineWithoutItsLogFolderServesThePage)
{
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    ASSERT_TRUE(HV::Test::writeTextFile(m_root.file("logs/HalvoSoftphone"), ""));
    ASSERT_TRUE(startService());
    RawClient& page = openPage();
    std::vector<std::string> skipped;
    ASSERT_TRUE(page.write(HV::Test::getRequest("abc", "1", "softphone", "version")));
    ASSERT_TRUE(page.readUntil(versionAnswer("abc", "1"), &skipped));
    const std::vector<pid_t> running = engines();
    ASSERT_EQ(running.size(), 1u);

    ASSERT_TRUE(page.write(HV::Test::getRequest("abc", "2", "softphone", "version")));
    ASSERT_TRUE(page.readUntil(versionAnswer("abc", "2"), &skipped));
    EXPECT_EQ(engines(), running);
    for (const std::string& text : skipped)
        EXPECT_EQ(text.find("communicationError"), std::string::npos) << text;

    // The service logs the notice once, as a warning with its reason, and
    // never takes it for a version to restart with.
    const std::string reason = "notes: no log file: ";
    EXPECT_TRUE(HV::Test::waitFor([&] { return HV::Test::occurrences(serviceLog(), reason) == 1; }, 30s))
        << serviceLog();
    const std::string log = serviceLog();
    const std::size_t line = log.rfind("\n[", log.find(reason));
    EXPECT_EQ(log.compare(line + 1, 6, "[WARN "), 0) << log.substr(line, 200);
    EXPECT_NE(log.find(m_root.file("logs/HalvoSoftphone"), line), std::string::npos);
    EXPECT_EQ(log.find("Restart of softphone"), std::string::npos);
}

TEST_F(ServiceTest, AnIdleEngineIsStoppedAfterTheTimeOut)
{
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    m_options.environment["HV_SOFTPHONE_ENGINE_IDLE_TIMEOUT"] = "2";
    ASSERT_TRUE(startService());
    RawClient& page = openPage();
    ASSERT_TRUE(page.write(HV::Test::getRequest("abc", "1", "softphone", "version")));
    ASSERT_TRUE(page.readUntil(versionAnswer("abc", "1")));
    const std::vector<pid_t> running = engines();
    ASSERT_EQ(running.size(), 1u);
    ASSERT_TRUE(page.readUntil("abc|" + kDisconnected));
    EXPECT_TRUE(HV::Test::waitFor([&]() { return HV::Test::hasEnded(running.front()); }));
}

TEST_F(ServiceTest, AMessageForWhichNoEngineStartsGetsAnError)
{
    ASSERT_TRUE(startService());
    RawClient& page = openPage();
    ASSERT_TRUE(page.write(HV::Test::getRequest("abc", "1", "softphone", "version")));
    ASSERT_TRUE(page.readUntil(
        R"(abc|{"communicationError":{"what":"native app disconnected","details":"unable to start softphone"}})"));
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    ASSERT_TRUE(page.write(HV::Test::getRequest("abc", "2", "softphone", "version")));
    ASSERT_TRUE(page.readUntil(versionAnswer("abc", "2")));
}

// A channel over the bound, whatever its shape, is refused as a message
// without "|" is: its page is closed, one line is logged, no engine starts,
// and the other pages are served on.
TEST_F(ServiceTest, AChannelOverTheBoundClosesItsPageAndStartsNoEngine)
{
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    ASSERT_TRUE(startService());
    RawClient& other = openPage();
    const std::vector<std::pair<std::string, std::string>> shapes = {
        {"a mebibyte of dashes", std::string(1 << 20, '-')},
        {"17 names", "a-b-c-d-e-f-g-h-i-j-k-l-m-n-o-p-q"},
        {"one long name", std::string(1025, 'a')},
    };
    int id = 0;
    for (const auto& [shape, channel] : shapes) {
        SCOPED_TRACE(shape);
        RawClient& page = openPage();
        ASSERT_TRUE(page.write(HV::Test::getRequest(channel, std::to_string(++id), "softphone", "version")));
        EXPECT_TRUE(page.readUntilClosed()) << page.error().message();
        ASSERT_TRUE(other.write(HV::Test::getRequest("abc", std::to_string(++id), "softphone", "version")));
        ASSERT_TRUE(other.readUntil(versionAnswer("abc", std::to_string(id))));
    }
    EXPECT_EQ(engines().size(), 1u);
    auto refusals = [&] {
        return HV::Test::occurrences(HV::Test::readLogFolder(m_root.file("logs")),
                                     "Cannot parse buffer as channel message: its channel of ");
    };
    EXPECT_TRUE(HV::Test::waitFor([&] { return refusals() == shapes.size(); }, 30s)) << refusals();
}

// A page that does not read is closed, with a close code, once more than the
// bound waits for it; the page that drives the engine is not held up. The
// answers go to every page on "Broadcast", each carrying its request's long
// id; the bound is lowered to 1 MiB (the kernel's buffers take a few MiB).
TEST_F(ServiceTest, APageThatDoesNotReadIsClosedAndHoldsNoOtherPageUp)
{
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    m_options.environment["HV_SOFTPHONE_WRITE_QUEUE_LIMIT"] = std::to_string(1 << 20);
    ASSERT_TRUE(startService());
    RawClient& reader = openPage();
    RawClient& idle = openPage();
    const std::string closing = ": its peer leaves ";
    // Counts the closings in what the live log files gained since the last
    // call: the log grows by every relayed message, too much to read whole
    // after each small batch.
    std::map<std::string, std::uintmax_t> readTo;
    std::size_t counted = 0;
    auto closings = [&] {
        std::error_code error;
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(m_root.file("logs/HalvoSoftphoneService"), error)) {
            if (!entry.is_regular_file(error) || entry.path().extension() == ".gz")
                continue;
            std::uintmax_t& from = readTo[entry.path().string()];
            // A closing line cut by the last read is read whole now.
            const std::uintmax_t start = from >= closing.size() ? from - (closing.size() - 1) : 0;
            std::ifstream file(entry.path(), std::ios::binary);
            file.seekg(static_cast<std::streamoff>(start));
            std::ostringstream read;
            read << file.rdbuf();
            const std::string added = read.str();
            from = start + added.size();
            counted += HV::Test::occurrences(added, closing);
        }
        return counted;
    };
    const std::string padding(3900, 'x');
    int request = 0;
    // After the first 200 requests, small batches: the idle page is read soon
    // after its close begins, well within the close's time bound, however
    // slow the machine.
    for (int batch = 0; batch < 400 && closings() == 0; ++batch) {
        for (int i = 0; i < (request < 200 ? 100 : 10); ++i)
            ASSERT_TRUE(reader.write(HV::Test::getRequest("Broadcast", std::to_string(++request) + padding,
                                                          "softphone", "version")));
        ASSERT_TRUE(reader.readUntil(versionAnswer("Broadcast", std::to_string(request) + padding))) << batch;
    }
    EXPECT_TRUE(idle.drainUntilClosed()) << idle.error().message();
    EXPECT_EQ(idle.closeReason().code, boost::beast::websocket::close_code::policy_error);
    EXPECT_EQ(closings(), 1u);
}

// Under the usual desktop limit of 1024 descriptors, one page that asks on
// many channels gets engines for as many as a connection holds (lowered to 4
// here) and, for the others, the error of an engine that cannot start;
// another page still gets its engine.
TEST_F(ServiceTest, OnePageOnManyChannelsLeavesEnginesForTheOthers)
{
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    const std::string limited = m_root.file("limited-service.sh");
    ASSERT_TRUE(HV::Test::writeTextFile(limited, "#!/bin/sh\nexec prlimit --nofile=1024:1024 -- " +
                                                     m_options.program + "\n"));
    ASSERT_EQ(::chmod(limited.c_str(), 0755), 0);
    m_options.program = limited;
    m_options.environment["HV_SOFTPHONE_CONNECTION_CHANNELS"] = "4";
    ASSERT_TRUE(startService());
    RawClient& greedy = openPage();
    const int channels = 300;
    for (int i = 0; i < channels; ++i)
        ASSERT_TRUE(greedy.write(HV::Test::getRequest("c" + std::to_string(i), "1", "softphone", "version")));
    std::set<std::string> answered;
    int refused = 0;
    for (int read = 0; read < 2 * channels && int(answered.size()) + refused < channels; ++read) {
        std::string text;
        ASSERT_TRUE(greedy.read(text)) << answered.size() << " answered, " << refused << " refused";
        if (text.find(R"("details":"unable to start softphone")") != std::string::npos)
            ++refused;
        else if (text.find(R"("response")") != std::string::npos)
            answered.insert(text.substr(0, text.find('|')));
    }
    EXPECT_EQ(answered, (std::set<std::string>{"c0", "c1", "c2", "c3"}));
    EXPECT_EQ(refused, channels - 4);

    RawClient& other = openPage();
    ASSERT_TRUE(other.write(HV::Test::getRequest("other", "1", "softphone", "version")));
    ASSERT_TRUE(other.readUntil(versionAnswer("other", "1")));
    EXPECT_EQ(engines().size(), 5u);
}

// Pages together get no more engines than the service runs (lowered to 3),
// and no more connections than it holds (lowered to 3): a further channel
// gets the error of an engine that cannot start, a further connection is
// closed at once, warned of at most once a second; what ends makes room.
TEST_F(ServiceTest, PagesTogetherGetNoMoreEnginesAndConnectionsThanTheServiceHolds)
{
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    m_options.environment["HV_SOFTPHONE_SERVICE_ENGINES"] = "3";
    m_options.environment["HV_SOFTPHONE_SERVICE_CONNECTIONS"] = "3";
    ASSERT_TRUE(startService());
    RawClient& first = openPage();
    RawClient& second = openPage();
    ASSERT_TRUE(first.write(HV::Test::getRequest("a", "1", "softphone", "version")));
    ASSERT_TRUE(first.write(HV::Test::getRequest("b", "2", "softphone", "version")));
    ASSERT_TRUE(first.readUntilEach({versionAnswer("a", "1"), versionAnswer("b", "2")}));
    ASSERT_TRUE(second.write(HV::Test::getRequest("c", "3", "softphone", "version")));
    ASSERT_TRUE(second.readUntil(versionAnswer("c", "3")));
    ASSERT_TRUE(second.write(HV::Test::getRequest("d", "4", "softphone", "version")));
    ASSERT_TRUE(second.readUntil(
        R"(d|{"communicationError":{"what":"native app disconnected","details":"unable to start softphone"}})"));
    EXPECT_EQ(engines().size(), 3u);

    // An engine that ends leaves room for the next channel.
    const pid_t engineOfA = [&] {
        for (pid_t pid : engines())
            if (HV::Test::environmentOf(pid)["__HV_SOFTPHONE_IDENTIFIER"] == "a-127.0.0.1")
                return pid;
        return pid_t(0);
    }();
    ASSERT_NE(engineOfA, 0);
    ASSERT_EQ(::kill(engineOfA, SIGKILL), 0);
    ASSERT_TRUE(first.readUntil("a|" + kDisconnected));
    ASSERT_TRUE(second.write(HV::Test::getRequest("d", "5", "softphone", "version")));
    ASSERT_TRUE(second.readUntil(versionAnswer("d", "5")));

    // The third connection is the last one held; a crowd past it is closed.
    RawClient& third = openPage();
    ClientOptions options;
    options.port = 8083;
    options.origin = HV::Test::testExtensionOrigin();
    const auto begin = std::chrono::steady_clock::now();
    constexpr int kCrowd = 200;
    for (int i = 0; i < kCrowd; ++i) {
        RawClient extra(options, 5s);
        ASSERT_FALSE(extra.open()) << i;
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin).count();
    const std::string logFolder = m_root.file("logs/HalvoSoftphoneService");
    ASSERT_TRUE(HV::Test::waitFor(
        [&] { return HV::Test::readLogFolder(logFolder).find("more connections closed in the last second") !=
                     std::string::npos; },
        30s));
    const std::size_t warnings = HV::Test::occurrences(HV::Test::readLogFolder(logFolder),
                                                       "closed at once: the service holds 3 connections");
    EXPECT_GE(warnings, 1u);
    EXPECT_LE(warnings, static_cast<std::size_t>(seconds) + 1) << "in " << seconds << " s";

    third.close();
    ASSERT_TRUE(HV::Test::waitFor([&] {
        RawClient next(options, 5s);
        std::string text;
        return next.open() && next.write(HV::Test::getRequest("c", "6", "softphone", "version")) &&
               next.read(text) && text == versionAnswer("c", "6");
    }));
}

// At the engine bound (lowered to 3) a new channel takes the place of the
// engine whose page has gone and that got its last message longest ago; only
// when every engine's channel is held by an open page is a new one refused.
TEST_F(ServiceTest, EnginesOfPagesThatHaveGoneMakeRoomForNewChannels)
{
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    m_options.environment["HV_SOFTPHONE_SERVICE_ENGINES"] = "3";
    ASSERT_TRUE(startService());
    const std::string unableToStart =
        R"({"communicationError":{"what":"native app disconnected","details":"unable to start softphone"}})";
    int id = 0;
    const auto refused = [&](const std::string& channel) {
        return serviceLog().find("No engine started for channel [" + channel + ",") != std::string::npos;
    };
    // A page that asks on channel and, unless kept, closes and waits for the service's close.
    auto ask = [&](const std::string& channel, bool keep = false) -> ::testing::AssertionResult {
        RawClient& page = openPage();
        std::string request, text;
        // An engine that outlasts its connect bound on a loaded machine is a
        // failed start, not a refusal: the page's next message tries again.
        for (int attempt = 0; attempt < 3; ++attempt) {
            request = std::to_string(++id);
            if (!page.write(HV::Test::getRequest(channel, request, "softphone", "version")))
                return ::testing::AssertionFailure() << "no write on " << channel;
            // The first answer after the new engine's events.
            do {
                if (!page.read(text))
                    return ::testing::AssertionFailure() << "no answer on " << channel;
            } while (text.find(R"({"event":)") != std::string::npos);
            if (text != channel + "|" + unableToStart || refused(channel))
                break;
        }
        if (text != versionAnswer(channel, request))
            return ::testing::AssertionFailure() << channel << " answered " << text;
        if (!keep) {
            page.close();
            page.readUntilClosed();
        }
        return ::testing::AssertionSuccess();
    };
    auto engineOf = [&](const std::string& channel) {
        for (pid_t pid : engines())
            if (HV::Test::environmentOf(pid)["__HV_SOFTPHONE_IDENTIFIER"] == channel + "-127.0.0.1")
                return pid;
        return pid_t(0);
    };
    auto settled = [&] { return HV::Test::waitFor([&] { return engines().size() == 3; }, 30s); };

    // A page that reloads with a fresh channel again and again is never locked out.
    for (int i = 0; i < 7; ++i)
        ASSERT_TRUE(ask("reload" + std::to_string(i))) << i;
    ASSERT_TRUE(settled()) << engines().size() << " engines";

    // b was asked on again after c: c's engine goes for d, b's stays.
    ASSERT_TRUE(ask("a", true));
    ASSERT_TRUE(ask("b"));
    ASSERT_TRUE(ask("c"));
    ASSERT_TRUE(ask("b"));
    const pid_t engineOfB = engineOf("b");
    const pid_t engineOfC = engineOf("c");
    ASSERT_NE(engineOfB, 0);
    ASSERT_NE(engineOfC, 0);
    ASSERT_TRUE(ask("d", true));
    EXPECT_TRUE(HV::Test::waitFor([&] { return HV::Test::hasEnded(engineOfC); }, 30s));
    EXPECT_EQ(engineOf("b"), engineOfB);

    // b goes for e; then every engine's channel is held by an open page.
    ASSERT_TRUE(ask("e", true));
    EXPECT_TRUE(HV::Test::waitFor([&] { return HV::Test::hasEnded(engineOfB); }, 30s));
    RawClient& last = openPage();
    ASSERT_TRUE(last.write(HV::Test::getRequest("f", "100", "softphone", "version")));
    ASSERT_TRUE(last.readUntil("f|" + unableToStart));
    ASSERT_TRUE(settled()) << engines().size() << " engines";
    EXPECT_NE(engineOf("a"), 0);
    EXPECT_NE(engineOf("d"), 0);
    EXPECT_NE(engineOf("e"), 0);

    // Once a page goes, its engine makes room.
    m_pages[m_pages.size() - 2]->close();
    ASSERT_TRUE(HV::Test::waitFor([&] {
        std::string text;
        return last.write(HV::Test::getRequest("f", "101", "softphone", "version")) && last.read(text) &&
               text == versionAnswer("f", "101");
    }, 30s));
    ASSERT_TRUE(settled()) << engines().size() << " engines";
    EXPECT_EQ(engineOf("e"), 0);
}

// Pages that reload fast, each asking once on a fresh channel and going at
// once, are never refused while the engines of gone pages end (engines
// lowered to 8, two pages held): a new channel's engine waits for one of
// them to end. The held pages are answered on, and so is a page after them.
TEST_F(ServiceTest, FastReloadsAreNotRefusedWhileEnginesOfGonePagesEnd)
{
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    m_options.environment["HV_SOFTPHONE_SERVICE_ENGINES"] = "8";
    ASSERT_TRUE(startService());
    RawClient& first = openPage();
    RawClient& second = openPage();
    ASSERT_TRUE(first.write(HV::Test::getRequest("held1", "1", "softphone", "version")));
    ASSERT_TRUE(first.readUntil(versionAnswer("held1", "1")));
    ASSERT_TRUE(second.write(HV::Test::getRequest("held2", "1", "softphone", "version")));
    ASSERT_TRUE(second.readUntil(versionAnswer("held2", "1")));

    ClientOptions options;
    options.port = 8083;
    options.origin = HV::Test::testExtensionOrigin();
    // Tabs reloading side by side, as fast as they can: with the held pages
    // fewer open pages than engines at any time.
    constexpr int kTabs = 4;
    constexpr int kReloads = 40;
    std::atomic<int> failed{0};
    std::vector<std::thread> tabs;
    for (int tab = 0; tab < kTabs; ++tab) {
        tabs.emplace_back([&, tab] {
            for (int i = 0; i < kReloads; ++i) {
                RawClient page(options, 60s);
                const std::string channel = "reload" + std::to_string(tab) + "_" + std::to_string(i);
                if (!page.open() || !page.write(HV::Test::getRequest(channel, "1", "softphone", "version"))) {
                    ++failed;
                    std::cout << channel << ": " << page.error().message() << std::endl;
                }
                page.close();
            }
        });
    }
    for (std::thread& tab : tabs)
        tab.join();
    EXPECT_EQ(failed, 0) << warningsOf(serviceLog());
    RawClient& last = openPage();
    ASSERT_TRUE(last.write(HV::Test::getRequest("last", "1", "softphone", "version")));
    std::vector<std::string> skipped;
    ASSERT_TRUE(last.readUntil(versionAnswer("last", "1"), &skipped));
    for (const std::string& text : skipped)
        EXPECT_EQ(text.find("communicationError"), std::string::npos) << text;
    for (auto [page, channel] : {std::pair{&first, "held1"}, std::pair{&second, "held2"}}) {
        ASSERT_TRUE(page->write(HV::Test::getRequest(channel, "2", "softphone", "version")));
        ASSERT_TRUE(page->readUntil(versionAnswer(channel, "2")));
    }
    const std::string log = serviceLog();
    EXPECT_EQ(HV::Test::occurrences(log, "No engine started for channel"), 0u)
        << log.substr(log.find("No engine started for channel"), 400);
    EXPECT_TRUE(HV::Test::waitFor([&] { return engines().size() <= 8; }, 30s)) << engines().size() << " engines";
}

// Another user floods the service with connections, each refused: the log
// grows by a few lines a second and one line a second counts the rest.
TEST_F(ServiceTest, AnotherUsersFloodOfConnectionsGrowsTheLogByABoundedNumberOfLines)
{
    ASSERT_EQ(::geteuid(), 0u) << "creating a user needs root";
    HV::Test::OtherUser user("hvflood");
    ASSERT_TRUE(user.isCreated()) << user.error();
    ASSERT_TRUE(startService());
    const std::string logFolder = m_root.file("logs/HalvoSoftphoneService");
    auto lines = [&] { return HV::Test::occurrences(HV::Test::readLogFolder(logFolder), "\n"); };
    // Counted once the whole start is in the log: its records reach the file
    // a little after the service listens.
    ASSERT_TRUE(HV::Test::waitFor(
        [&] { return HV::Test::readLogFolder(logFolder).find("HV::Service::runEventLoop()") != std::string::npos; },
        30s));
    const std::size_t before = lines();

    const auto begin = std::chrono::steady_clock::now();
    const long refused = HV::Test::floodConnections(
        m_root.file("flood.txt"), "127.0.0.1", "", 1000,
        {"setpriv", "--reuid=" + user.name(), "--regid=" + user.name(), "--clear-groups", "--"});
    ASSERT_GE(refused, 1000) << "too few connections to tell";

    // The service serves its own user's page all the same.
    RawClient& page = openPage();
    ASSERT_TRUE(page.write(HV::Test::getRequest("abc", "1", "softphone", "version")));
    ASSERT_TRUE(page.readUntil(
        R"(abc|{"communicationError":{"what":"native app disconnected","details":"unable to start softphone"}})"));
    EXPECT_TRUE(HV::Test::waitFor(
        [&] { return HV::Test::readLogFolder(logFolder).find("more peers refused in the last second") !=
                     std::string::npos; },
        30s));
    const std::string log = HV::Test::readLogFolder(logFolder);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_LE(HV::Test::occurrences(log, "Got alien local connection"), 5u * (seconds + 1)) << "in " << seconds << " s";
    // Whatever the flood's pace, no place in the code logs once per refused
    // peer: the busiest writes no more than the five a second of those lines.
    const auto [site, records] = busiestLogSite(log, before);
    std::cout << refused << " refused connections of another user in " << seconds
              << " s: " << HV::Test::occurrences(log, "\n") - before << " lines, at most " << records << " from "
              << site << std::endl;
    EXPECT_LE(records, 5u * (seconds + 1)) << site << ", " << refused << " refused";
}

// A web site in the user's own browser opens connection after connection
// with an Origin the service refuses: the log grows by a few lines a second
// and one line a second counts the rest, while a page of an allowed origin
// is served with every record of its handshake.
TEST_F(ServiceTest, AFloodOfRefusedOriginsGrowsTheLogByABoundedNumberOfLines)
{
    ASSERT_TRUE(startService());
    const std::string logFolder = m_root.file("logs/HalvoSoftphoneService");
    auto lines = [&] { return HV::Test::occurrences(HV::Test::readLogFolder(logFolder), "\n"); };
    const std::size_t before = lines();

    const auto begin = std::chrono::steady_clock::now();
    const long refused = HV::Test::floodConnections(
        m_root.file("flood.txt"), "127.0.0.1",
        "(b'GET / HTTP/1.1\\r\\nHost: 127.0.0.1:8083\\r\\nUpgrade: websocket\\r\\n'\n"
        " b'Connection: Upgrade\\r\\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\n'\n"
        " b'Sec-WebSocket-Version: 13\\r\\nOrigin: https://evil.example\\r\\n\\r\\n')",
        100);
    ASSERT_GE(refused, 100) << "too few connections to tell";

    // Every refusal is logged or counted, once the last count is written.
    std::size_t logged = 0;
    std::size_t counted = 0;
    EXPECT_TRUE(HV::Test::waitFor(
        [&] {
            const std::string log = HV::Test::readLogFolder(logFolder);
            logged = HV::Test::occurrences(log, "origin not allowed\n");
            counted = 0;
            static const std::regex count(R"(- (\d+) more peers refused in the last second\n)");
            for (auto it = std::sregex_iterator(log.begin(), log.end(), count); it != std::sregex_iterator(); ++it)
                counted += std::stoul((*it)[1]);
            return logged + counted == static_cast<std::size_t>(refused);
        },
        30s))
        << logged << " logged, " << counted << " counted of " << refused;
    const std::string flooded = HV::Test::readLogFolder(logFolder);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_GE(counted, 1u);
    EXPECT_LE(logged, 5u * (seconds + 1)) << "in " << seconds << " s";
    // No place in the code logs once per refused peer, whatever the pace.
    const auto [site, records] = busiestLogSite(flooded, before);
    std::cout << refused << " refused origins in " << seconds
              << " s: " << HV::Test::occurrences(flooded, "\n") - before << " lines, at most " << records
              << " from " << site << std::endl;
    EXPECT_LE(records, 5u * (seconds + 1)) << site << ", " << refused << " refused";

    RawClient& page = openPage();
    ASSERT_TRUE(page.write(HV::Test::getRequest("abc", "1", "softphone", "version")));
    ASSERT_TRUE(page.readUntil(
        R"(abc|{"communicationError":{"what":"native app disconnected","details":"unable to start softphone"}})"));
    std::ostringstream identifier;
    identifier << page.localEndpoint();
    std::string log;
    EXPECT_TRUE(HV::Test::waitFor(
        [&] {
            log = HV::Test::readLogFolder(logFolder);
            return log.find("Accepted web socket session " + identifier.str()) != std::string::npos;
        },
        30s));

    // The page's handshake is logged once it has succeeded, in order, its
    // trace entries included.
    const std::size_t traced = log.find("m_identifier = " + identifier.str() + ", error = system:0");
    const std::size_t got = log.find("Got local connection: " + identifier.str());
    const std::size_t request = log.find("Got HTTP request from \"" + HV::Test::testExtensionOrigin() + "\"", got);
    const std::size_t accepted = log.find("Accepted web socket session " + identifier.str());
    ASSERT_NE(got, std::string::npos) << identifier.str();
    ASSERT_NE(traced, std::string::npos);
    ASSERT_NE(request, std::string::npos);
    ASSERT_NE(accepted, std::string::npos);
    EXPECT_LT(traced, got);
    EXPECT_LT(request, accepted);
}

// Each refused page's request gets one line that names its cause and the
// Origin it named: masked, and cut to a bounded head.
TEST_F(ServiceTest, ARefusedPageGetsOneLineThatNamesItsOriginAndCause)
{
    ASSERT_TRUE(startService());
    const std::string logFolder = m_root.file("logs/HalvoSoftphoneService");
    const std::string longOrigin = "https://" + std::string(6000, 'o') + ".example";
    struct Case {
        const char* name;
        std::string origin;
        std::string expected; // in the line, after the peer
        const char* absent;
    };
    const std::vector<Case> cases = {
        {"a web site", "https://evil.example",
         R"(, origin "https://evil.example": upgrade request: origin not allowed)", nullptr},
        {"a web site with a password in its origin", "https://pagesecret:Pw9secret@evil.example",
         ": upgrade request: origin not allowed", "Pw9secret"},
        {"an origin too long for a line", longOrigin,
         "... (" + std::to_string(longOrigin.size()) + " bytes in all)\": upgrade request: origin not allowed",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientOptions options;
        options.port = 8083;
        options.origin = c.origin;
        RawClient refused(options, 10s);
        EXPECT_FALSE(refused.open());
        std::ostringstream identifier;
        identifier << refused.localEndpoint();
        const std::string head = "Refused local connection " + identifier.str() + " from ";
        std::string line;
        EXPECT_TRUE(HV::Test::waitFor(
            [&] {
                const std::string log = HV::Test::readLogFolder(logFolder);
                const std::size_t at = log.find(head);
                if (at == std::string::npos)
                    return false;
                line = log.substr(at, log.find('\n', at) - at);
                return true;
            },
            10s));
        EXPECT_NE(line.find(c.expected), std::string::npos) << line;
        EXPECT_LT(line.size(), 1024u);
        if (c.absent) {
            EXPECT_EQ(line.find(c.absent), std::string::npos) << line;
            EXPECT_EQ(HV::Test::readLogFolder(logFolder).find(c.absent), std::string::npos);
        }
    }
}

// While another program holds the port, the service tries it again each
// second; its log grows by a line and a count a minute, not by a line each
// second.
TEST_F(ServiceTest, APortHeldByAnotherProgramIsLoggedAtABoundedRate)
{
    HV::Test::ChildProcess holder;
    HV::Test::ChildOptions options;
    options.argv = {"/usr/bin/python3", "-c",
                    "import socket, time\n"
                    "s = socket.socket()\n"
                    "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                    "s.bind(('0.0.0.0', 8083))\n"
                    "s.listen(1)\n"
                    "print('holding', flush=True)\n"
                    "time.sleep(600)\n"};
    options.outputPath = m_root.file("holder.txt");
    ASSERT_TRUE(holder.start(options));
    ASSERT_TRUE(holder.waitForOutput("holding", 10s));
    m_service = std::make_unique<EngineHarness>();
    ASSERT_TRUE(
        HV::Test::startService(*m_service, m_options, "ServiceStatus|ConnectionState:Waiting,ErrorCode:Socket"));

    // Each retry starts the endpoint anew, and each start is traced.
    const std::string logFolder = m_root.file("logs/HalvoSoftphoneService");
    constexpr std::size_t kRetries = 6;
    EXPECT_TRUE(HV::Test::waitFor(
        [&] {
            const std::string log = HV::Test::readLogFolder(logFolder);
            return HV::Test::occurrences(log, "m_endpoint = 0.0.0.0:8083, isListening() = 0)") >= kRetries;
        },
        60s));
    const std::string log = HV::Test::readLogFolder(logFolder);
    EXPECT_EQ(HV::Test::occurrences(log, "cannot bind 0.0.0.0:8083"), 1u);
    EXPECT_LE(HV::Test::occurrences(log, "opened 0.0.0.0:8083"), 1u);
    EXPECT_TRUE(holder.stop());
}

// While the service runs, a plain program of its user binds port 8083 with
// SO_REUSEADDR and SO_REUSEPORT, on every address and on loopback ones: each
// bind is refused, and every page reaches the service.
TEST_F(ServiceTest, AProgramOfTheUserCannotJoinThePortAndEveryPageReachesTheService)
{
    ASSERT_TRUE(startService());
    // Whatever it binds takes pages and closes them unanswered.
    HV::Test::ChildProcess joiner;
    HV::Test::ChildOptions options;
    options.argv = {"/usr/bin/python3", "-c",
                    "import errno, select, socket, time\n"
                    "held = []\n"
                    "for address in ('0.0.0.0', '127.0.0.1', '127.0.0.2'):\n"
                    "    s = socket.socket()\n"
                    "    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                    "    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)\n"
                    "    try:\n"
                    "        s.bind((address, 8083))\n"
                    "        s.listen(64)\n"
                    "        held.append(s)\n"
                    "        print(address, 'joined', flush=True)\n"
                    "    except OSError as e:\n"
                    "        print(address, errno.errorcode[e.errno], flush=True)\n"
                    "print('tried', flush=True)\n"
                    "while held:\n"
                    "    for s in select.select(held, [], [])[0]:\n"
                    "        s.accept()[0].close()\n"
                    "time.sleep(600)\n"};
    options.outputPath = m_root.file("joiner.txt");
    ASSERT_TRUE(joiner.start(options));
    ASSERT_TRUE(joiner.waitForOutput("tried", 10s));
    EXPECT_EQ(joiner.output(), "0.0.0.0 EADDRINUSE\n127.0.0.1 EADDRINUSE\n127.0.0.2 EADDRINUSE\ntried\n");

    constexpr std::size_t kPages = 40;
    const std::size_t before = HV::Test::occurrences(serviceLog(), "Got local connection: ");
    std::size_t opened = 0;
    for (std::size_t page = 0; page < kPages; ++page)
        opened += pageOpens();
    EXPECT_EQ(opened, kPages);
    EXPECT_TRUE(HV::Test::waitFor(
        [&] { return HV::Test::occurrences(serviceLog(), "Got local connection: ") == before + kPages; }, 30s));
    EXPECT_TRUE(joiner.stop());
}

// Two services start together, again and again: each time exactly one holds
// the port and serves, the other says so (its status) and takes the port
// over once the first has stopped.
TEST_F(ServiceTest, OfTwoServicesStartedTogetherOneHoldsThePortAndTheOtherTakesItOver)
{
    const std::string kBusy = "ServiceStatus|ConnectionState:Waiting,ErrorCode:Socket";
    // Each its own log folder.
    EngineHarness::Options options[2] = {m_options, m_options};
    options[1].environment["HV_SOFTPHONE_LOG_DIR"] = m_root.makeFolder("second-logs");
    options[1].outputPath = m_root.file("second-output.txt");
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EngineHarness services[2];
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(services[i].spawn(options[i]));
        std::string statuses[2];
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(services[i].connect());
            ASSERT_TRUE(services[i].readFrame(statuses[i]));
        }
        const int holder = statuses[0] == HV::Test::kServiceWaiting ? 0 : 1;
        const int other = 1 - holder;
        EXPECT_EQ(statuses[holder], HV::Test::kServiceWaiting) << statuses[other];
        EXPECT_EQ(statuses[other], kBusy) << statuses[holder];
        EXPECT_TRUE(pageOpens());

        services[holder].closeInput();
        EXPECT_TRUE(services[holder].waitForExit(60s + HV::Test::leakCheckAllowance()).has_value());
        std::string taken;
        EXPECT_TRUE(services[other].readFrame(taken));
        EXPECT_EQ(taken, HV::Test::kServiceWaiting);
        EXPECT_TRUE(pageOpens());
        services[other].closeInput();
        EXPECT_TRUE(services[other].waitForExit(60s + HV::Test::leakCheckAllowance()).has_value());
        if (::testing::Test::HasFailure())
            break;
    }
}

// Engines installed with HV::Test::installGatedEngine wait at a gate per channel.
class GatedEngineServiceTest : public ServiceTest {
protected:
    std::string gate(const std::string& channel) const { return m_gates + "/" + channel + "-127.0.0.1"; }
    void openGate(const std::string& channel) { ASSERT_TRUE(HV::Test::writeTextFile(gate(channel), "go")); }

    // The process of channel's engine once it waits at its gate.
    pid_t heldEngine(const std::string& channel)
    {
        std::string text;
        EXPECT_TRUE(HV::Test::waitFor(
            [&]() { return HV::Test::readTextFile(gate(channel) + ".held", text) && !text.empty(); }, 10s));
        return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
    }

    // The answers of channel in skipped, in order.
    static std::vector<std::string> answersOf(const std::string& channel, const std::vector<std::string>& skipped)
    {
        std::vector<std::string> answers;
        for (const std::string& text : skipped) {
            if (text.rfind(channel + "|", 0) == 0 && text.find("\"response\"") != std::string::npos)
                answers.push_back(text);
        }
        return answers;
    }

    std::string m_gates = m_root.makeFolder("gates");
};

TEST_F(GatedEngineServiceTest, AnEngineStillStartingHoldsUpNoOtherChannel)
{
    ASSERT_TRUE(HV::Test::installGatedEngine(bin(), "12.5.4", m_gates));
    openGate("abc");
    ASSERT_TRUE(startService());
    RawClient& first = openPage();
    RawClient& second = openPage();
    ASSERT_TRUE(first.write(HV::Test::getRequest("abc", "1", "softphone", "version")));
    ASSERT_TRUE(first.readUntil(versionAnswer("abc", "1")));

    for (const char* id : {"2", "3", "4"})
        ASSERT_TRUE(second.write(HV::Test::getRequest("def", id, "softphone", "version")));
    const pid_t held = heldEngine("def");
    ASSERT_NE(held, 0);
    // While that engine waits at its gate, the service answers the other channel.
    ASSERT_TRUE(first.write(HV::Test::getRequest("abc", "5", "softphone", "version")));
    ASSERT_TRUE(first.readUntil(versionAnswer("abc", "5")));
    EXPECT_FALSE(HV::Test::hasEnded(held));

    openGate("def");
    std::vector<std::string> skipped;
    ASSERT_TRUE(second.readUntil(versionAnswer("def", "4"), &skipped));
    EXPECT_EQ(answersOf("def", skipped), (std::vector<std::string>{versionAnswer("def", "2"), versionAnswer("def", "3")}));
    for (const std::string& text : skipped)
        EXPECT_EQ(text.find("communicationError"), std::string::npos) << text;
    // The engine that waited is the channel's only one.
    EXPECT_EQ(HV::Test::childProcesses(m_service->pid(), bin() + "/12.5.4/HalvoSoftphone.engine").size(), 2u);
    EXPECT_EQ(HV::Test::programOf(held), bin() + "/12.5.4/HalvoSoftphone.engine");
}

TEST_F(GatedEngineServiceTest, ChannelsStartedTogetherEachGetTheirOwnEngineWhicheverConnectsFirst)
{
    ASSERT_TRUE(HV::Test::installGatedEngine(bin(), "12.5.4", m_gates));
    ASSERT_TRUE(startService());
    RawClient& page = openPage();
    const std::vector<std::string> channels{"abc", "def", "ghi"};
    for (std::size_t i = 0; i < channels.size(); ++i)
        ASSERT_TRUE(page.write(HV::Test::getRequest(channels[i], std::to_string(i + 1), "softphone", "version")));
    // Each engine holds at the gate of the identifier it was given.
    std::vector<pid_t> held;
    for (const std::string& channel : channels) {
        held.push_back(heldEngine(channel));
        ASSERT_NE(held.back(), 0) << channel;
        auto environment = HV::Test::environmentOf(held.back());
        EXPECT_EQ(environment["__HV_SOFTPHONE_IDENTIFIER"], channel + "-127.0.0.1");
        EXPECT_EQ(environment["__HV_EXPECTED_SOFTPHONE_VERSION"], "12.5.4");
    }
    EXPECT_EQ(std::set<pid_t>(held.begin(), held.end()).size(), channels.size());

    // Released last started first. Each engine's pipes must connect within
    // the service's connect bound from its start, and under load one takes
    // seconds from its gate to its connect: the next gate opens once the one
    // before has connected or after a second, so on a quiet machine they
    // connect in the reverse of their start and on a loaded one interleaved.
    for (std::size_t i = channels.size(); i-- > 0;) {
        openGate(channels[i]);
        const std::string connected = "Opened pipe to process " + std::to_string(held[i]) + "\n";
        HV::Test::waitFor([&] { return HV::Test::occurrences(serviceLog(), connected) == 1; }, 1s);
    }
    // Each channel is answered, each by its own engine.
    std::vector<std::string> answers, skipped;
    for (std::size_t i = 0; i < channels.size(); ++i)
        answers.push_back(versionAnswer(channels[i], std::to_string(i + 1)));
    ASSERT_TRUE(page.readUntilEach(answers, &skipped));
    for (std::size_t i = 0; i < channels.size(); ++i)
        EXPECT_EQ(HV::Test::programOf(held[i]), bin() + "/12.5.4/HalvoSoftphone.engine") << channels[i];
    for (const std::string& text : skipped) {
        EXPECT_EQ(text.find("\"response\""), std::string::npos) << text;
        EXPECT_EQ(text.find("communicationError"), std::string::npos) << text;
    }
    EXPECT_EQ(HV::Test::childProcesses(m_service->pid(), bin() + "/12.5.4/HalvoSoftphone.engine").size(),
              channels.size());
}

TEST_F(GatedEngineServiceTest, EveryMessageForAnEngineThatDoesNotStartGetsAnErrorAndTheServiceServesOn)
{
    const std::string kUnableToStart =
        R"({"communicationError":{"what":"native app disconnected","details":"unable to start softphone"}})";
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    ASSERT_TRUE(startService());
    RawClient& first = openPage();
    // The connect time-out of 10 s bounds an engine that never connects.
    RawClient& second = openPage(30s);
    ASSERT_TRUE(first.write(HV::Test::getRequest("abc", "1", "softphone", "version")));
    ASSERT_TRUE(first.readUntil(versionAnswer("abc", "1")));

    int request = 1;
    for (const bool neverConnects : {false, true}) {
        SCOPED_TRACE(neverConnects ? "never connects" : "ends before it connects");
        // The newest version is the one that fails.
        const std::string version = neverConnects ? "12.5.6" : "12.5.5";
        ASSERT_TRUE(neverConnects ? HV::Test::installGatedEngine(bin(), version, m_gates)
                                  : HV::Test::installBrokenEngine(bin(), version));
        for (const char* older : {"12.5.4", "12.5.5"})
            ASSERT_TRUE(older == version || HV::Test::setLastWrite(bin() + "/" + older, -100));
        const std::string channel = neverConnects ? "ghi" : "def";
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(second.write(HV::Test::getRequest(channel, std::to_string(++request), "softphone", "version")));
        const pid_t held = neverConnects ? heldEngine(channel) : 0;
        // Meanwhile the running engine answers.
        ASSERT_TRUE(first.write(HV::Test::getRequest("abc", std::to_string(++request), "softphone", "version")));
        ASSERT_TRUE(first.readUntil(versionAnswer("abc", std::to_string(request))));
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(second.readUntil(channel + "|" + kUnableToStart)) << i;
        if (held != 0) {
            EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(held)));
            std::error_code ignored;
            for (const auto& entry : std::filesystem::directory_iterator(m_root.file("run") + "/halvophone", ignored))
                EXPECT_EQ(entry.path().filename().string().find(std::to_string(held)), std::string::npos)
                    << entry.path();
        }
    }
    EXPECT_EQ(engines().size(), 1u);
    ASSERT_TRUE(first.write(HV::Test::getRequest("abc", "99", "softphone", "version")));
    ASSERT_TRUE(first.readUntil(versionAnswer("abc", "99")));
}

TEST_F(ServiceTest, TheEndOfTheParentStopsTheServiceInOrderAndNoPasswordIsLogged)
{
    const std::string password = "Pw-7a1c3e9b-never-logged";
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    ASSERT_TRUE(startService());
    RawClient& page = openPage();
    const std::string account =
        R"({"username":"alice","password":")" + password + R"(","domain":"sip.halvo.test","proxy":"127.0.0.1"})";
    ASSERT_TRUE(page.write(R"(abc|{"id":"1","hostId":"h1","request":{"objectId":"softphone","attrName":"createPhone","verb":"post","args":{"type":"pjsip"}}})"));
    ASSERT_TRUE(page.write(R"(abc|{"id":"2","hostId":"h1","request":{"objectId":"phone-1","attrName":"createAccount","verb":"post","args":)" +
                           account + "}}"));
    // Not JSON the engine can read: it is logged as an error.
    ASSERT_TRUE(page.write(R"(abc|{"id":"3","password":")" + password + R"(",)"));
    ASSERT_TRUE(page.write(HV::Test::getRequest("abc", "4", "softphone", "version")));
    ASSERT_TRUE(page.readUntil(versionAnswer("abc", "4")));
    const std::vector<pid_t> running = engines();
    ASSERT_EQ(running.size(), 1u);

    // In order: by itself, with its last record. How soon is the parent's
    // forced close's to judge (TheServiceEndsAfterItsEngines).
    m_service->closeInput();
    EXPECT_EQ(m_service->waitForExit(60s + HV::Test::leakCheckAllowance()), std::optional<int>(0));
    EXPECT_TRUE(HV::Test::waitFor([&]() { return HV::Test::hasEnded(running.front()); }));

    const std::string logs = HV::Test::readLogFolder(m_root.file("logs"));
    EXPECT_NE(logs.find("parent process has stopped"), std::string::npos);
    EXPECT_NE(logs.find("WEB SOCKET MESSAGE"), std::string::npos);
    EXPECT_NE(logs.find(R"("password":"*")"), std::string::npos);
    EXPECT_EQ(logs.find(password), std::string::npos);

    // "service has been stopped" is the service's last record.
    const std::string serviceLog = HV::Test::readLogFolder(m_root.file("logs") + "/HalvoSoftphoneService");
    const std::size_t last = serviceLog.rfind("\n[");
    ASSERT_NE(last, std::string::npos);
    EXPECT_NE(serviceLog.find("service has been stopped", last), std::string::npos) << serviceLog.substr(last);
}

// Account requests as Debian's Python writes them with its json module, in its
// default form (a blank after each colon) and indented, with a quote escaped
// in the password, with a number for a password and with the key itself
// escaped; and a download from a real HTTPS server whose URL carries a user
// and a token: the engine reads each one, and no log of the service or the
// engine holds any of the secrets.
TEST_F(ServiceTest, NoPasswordWrittenByAJsonLibraryReachesALog)
{
    const HV::Test::TempDir packages("hv-packages");
    HV::Test::HttpsServer server;
    ASSERT_TRUE(startServiceWithDownloads(server, packages.path()));
    RawClient& page = openPage();
    ASSERT_TRUE(page.write(R"(abc|{"id":"1","hostId":"h1","request":{"objectId":"softphone","attrName":"createPhone","verb":"post","args":{"contextId":"page-1","version":"12.5.4","engine":"pjsip"}}})"));
    std::string phone;
    for (int i = 0; i < 100 && phone.empty(); ++i) {
        std::string text;
        ASSERT_TRUE(page.read(text));
        const std::string answer = R"(abc|{"hostId":"h1","id":"1","response":")";
        if (text.rfind(answer, 0) == 0)
            phone = text.substr(answer.size(), text.find('"', answer.size()) - answer.size());
    }
    ASSERT_EQ(phone.rfind("phone-", 0), 0u) << phone;

    const char* const script = R"(
import json, sys
def request(n, password):
    return {"id": str(n), "hostId": "h1", "request": {"objectId": sys.argv[1], "attrName": "account",
            "verb": "post", "args": {"username": "alice", "password": password, "domain": "sip.halvo.test",
                                     "proxy": "127.0.0.1", "protocol": "udp"}}}
texts = [json.dumps(request(10, "Pw-plain-7a1c")), json.dumps(request(11, "Pw-pretty-9b2d"), indent=2),
         json.dumps(request(12, 'Pw-quote"-Qx4e6fTail')), json.dumps(request(13, 'Pw-quote"-pretty-Zy8c0aTail'), indent=2),
         json.dumps(request(14, 73925184)), json.dumps(request(15, 61830427), indent=2),
         json.dumps(request(16, "Pw-escaped-key-4d7e")).replace('"password"', '"pass\\u0077ord"')]
sys.stdout.write("\0".join(texts))
)";
    const auto written = HV::Test::runCommand({{"/usr/bin/python3", "-c", script, phone}, {}, {}, {}});
    ASSERT_EQ(written.exitStatus, std::optional<int>(0)) << written.output << written.error;
    std::vector<std::string> requests;
    for (std::size_t from = 0; from <= written.output.size();) {
        const std::size_t end = std::min(written.output.find('\0', from), written.output.size());
        requests.push_back(written.output.substr(from, end - from));
        from = end + 1;
    }
    ASSERT_EQ(requests.size(), 7u) << written.output;
    ASSERT_NE(requests[1].find("\"password\": \"Pw-pretty-9b2d\",\n"), std::string::npos) << requests[1];
    ASSERT_NE(requests[6].find(R"("pass\u0077ord": "Pw-escaped-key-4d7e")"), std::string::npos) << requests[6];
    for (const std::string& request : requests)
        ASSERT_TRUE(page.write("abc|" + request));
    const std::string files = server.url("/files");
    const std::string withToken = "https://alice:Tok-url-8c2f@" + files.substr(std::string("https://").size());
    ASSERT_TRUE(page.write(HV::Test::postRequest("abc", "17", "download",
                                                 R"({"url":")" + withToken + R"(","version":"13.0.0"})")));
    // Each one is answered (the engine has read them all), and the download
    // has reached the server, which has no such file.
    std::vector<std::string> answers;
    bool downloaded = false;
    for (int i = 0; i < 1000 && (answers.size() < requests.size() + 1 || !downloaded); ++i) {
        std::string text;
        ASSERT_TRUE(page.read(text));
        if (text.find(R"("hostId":"h1","id":"1)") != std::string::npos && text.find(R"("id":"1")") == std::string::npos)
            answers.push_back(text);
        if (text.find(R"("name":"downloadFinished")") != std::string::npos) {
            EXPECT_NE(text.find("404"), std::string::npos) << text;
            downloaded = true;
        }
    }
    EXPECT_EQ(answers.size(), requests.size() + 1);
    EXPECT_TRUE(downloaded);

    m_service->closeInput();
    EXPECT_EQ(m_service->waitForExit(60s + HV::Test::leakCheckAllowance()), std::optional<int>(0));
    const std::string logs = HV::Test::readLogFolder(m_root.file("logs"));
    EXPECT_NE(logs.find("WEB SOCKET MESSAGE"), std::string::npos);
    EXPECT_NE(logs.find(R"("password": "*")"), std::string::npos);
    EXPECT_NE(logs.find(R"("pass\u0077ord": "*")"), std::string::npos);
    EXPECT_NE(logs.find("downloading of " + files + "/"), std::string::npos);
    for (const char* secret : {"Pw-plain-7a1c", "Pw-pretty-9b2d", "Pw-quote", "Qx4e6fTail", "Zy8c0aTail", "73925184",
                               "61830427", "Pw-escaped-key-4d7e", "Tok-url-8c2f"})
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}

// Passwords in the user information of domains, proxies and download URLs,
// JSON-escaped or raw (blank, tab, DEL, quote, backslash, '#', '?', '/', '@',
// an '@' followed by any of them, non-ASCII; the kinds first and last too,
// and after an empty user name) or %-escaped, set through a page (proxies
// that are SIP addresses read back, registered and dialled on both engines,
// the counterpath one through its SIP agent), downloaded from a real HTTPS
// server, and in the Origin of a refused page: no piece of one reaches a
// log of the service, an engine or the SIP agent, gzip parts included, nor a
// "log" event.
TEST_F(ServiceTest, NoPasswordInAnySpellingReachesALog)
{
    const HV::Test::TempDir packages("hv-packages");
    HV::Test::HttpsServer server;
    ASSERT_TRUE(startServiceWithDownloads(server, packages.path()));
    RawClient& page = openPage();
    std::string received; // every text the page received
    int nextId = 1;
    // Sends a request; its answer ("" when none came, or none was awaited:
    // the engine drops a message that is no JSON without an answer).
    const auto ask = [&](const std::string& objectId, const std::string& attrName, const std::string& verb,
                         const std::string& args, bool answered = true) {
        const std::string id = std::to_string(nextId++);
        std::string body = R"({"id":")" + id + R"(","hostId":"h1","request":{"objectId":")" + objectId +
                           R"(","attrName":")" + attrName + R"(","verb":")" + verb + "\"";
        if (!args.empty())
            body += R"(,"args":)" + args;
        body += "}}";
        EXPECT_TRUE(page.write("abc|" + body));
        if (!answered)
            return std::string();
        const std::string answer = R"("hostId":"h1","id":")" + id + "\"";
        std::string text;
        while (page.read(text)) {
            received += text + "\n";
            if (text.find(answer) != std::string::npos)
                return text;
        }
        ADD_FAILURE() << "no answer to " << body;
        return std::string();
    };
    const auto response = [](const std::string& answer) {
        const std::string key = R"("response":")";
        const std::size_t at = answer.find(key);
        if (at == std::string::npos)
            return std::string();
        const std::size_t begin = at + key.size();
        return answer.substr(begin, answer.find('"', begin) - begin);
    };

    // domain, proxy: JSON text as the page writes it, and the secret in it
    // (and what follows an '@' in it); a raw tab makes it no JSON.
    struct Spelling {
        std::string domain;
        std::string proxy;
        const char* secret;
        bool json = true;
        const char* tail = nullptr;
    };
    const std::vector<Spelling> spellings = {
        {"dx:Kd01@sip.halvo.test", "127.0.0.1:9", "Kd01"},
        {R"(dx:Kd02\"q@sip.halvo.test)", "127.0.0.1:9", "Kd02"},
        {"dx:Kd03 b@sip.halvo.test", "127.0.0.1:9", "Kd03"},
        {"sip.halvo.test", R"(px:Kr02\u0020x@127.0.0.1:9)", "Kr02"},
        {"sip.halvo.test", "px:Kp06 sp@127.0.0.1:9", "Kp06"},
        {"sip.halvo.test", "px:Kp07\x7f" "d@127.0.0.1:9", "Kp07"},
        {"sip.halvo.test", "px:Kp08\tt@127.0.0.1:9", "Kp08", false},
        {"sip.halvo.test", R"(px:Kp01\"q@127.0.0.1:9)", "Kp01"},
        {"sip.halvo.test", R"(px:Kp09\\b@127.0.0.1:9)", "Kp09"},
        {"sip.halvo.test", "px:Kp10#h?q/s@127.0.0.1:9", "Kp10"},
        {"sip.halvo.test", R"(px:Kp11@a\/b@127.0.0.1:9)", "Kp11"},
        {"sip.halvo.test", "px:Kp12\xc3\xa9\\u00e9\\u0009@127.0.0.1:9", "Kp12"},
        // An '@' in the password, followed by what ends a token elsewhere.
        {"sip.halvo.test", "px:Qa@7 wK93@127.0.0.1:9", "Qa@7", true, "wK93"},
        {"sip.halvo.test", R"(px:Qb@7\"wK94@127.0.0.1:9)", "Qb@7", true, "wK94"},
        {"sip.halvo.test", R"(px:Qe@7\u0020wK97@127.0.0.1:9)", "Qe@7", true, "wK97"},
        {"dx:Qc@7 wK95@sip.halvo.test", "127.0.0.1:9", "Qc@7", true, "wK95"},
        {"sip.halvo.test", R"(sip:px:Qf@\t@#wK98@127.0.0.1:9;transport=UDP)", "Qf@", true, "wK98"},
        {"sip.halvo.test", "px:Qg@\x7f@/wK99@127.0.0.1:9", "Qg@", true, "wK99"},
        {"sip.halvo.test", R"(<sip:px:Qh@\\\"@ wK9a@127.0.0.1:9;lr>)", "Qh@", true, "wK9a"},
        {"dx:Qi@#@\u0020wK9b@sip.halvo.test", "127.0.0.1:9", "Qi@", true, "wK9b"},
        {"sip.halvo.test", R"(px:Qj@/ @\"wK9c@127.0.0.1:9)", "Qj@", true, "wK9c"},
        // The password's quote, blank and '@' %-escaped by the page.
        {"sip.halvo.test", "px:Kp13%22q%20b@127.0.0.1:9", "Kp13"},
        {"sip.halvo.test", "px:Ql%407%20wK9e@127.0.0.1:9", "Ql%407", true, "wK9e"},
        // Each kind of piece first in the password, then last; an empty user
        // name (refused, but logged as the page wrote it).
        {"sip.halvo.test", "px:/Pa@ss wL01@127.0.0.1:9", "Pa@ss", true, "wL01"},
        {"sip.halvo.test", R"(px:\\Pb@ss wL02@127.0.0.1:9)", "Pb@ss", true, "wL02"},
        {"sip.halvo.test", "px::Pc@ss wL03@127.0.0.1:9", "Pc@ss", true, "wL03"},
        {"sip.halvo.test", "px: Pd@ss wL04@127.0.0.1:9", "Pd@ss", true, "wL04"},
        {"sip.halvo.test", R"(px:\"Pe@ss wL05@127.0.0.1:9)", "Pe@ss", true, "wL05"},
        {"sip.halvo.test", "px:@Pf@ss wL06@127.0.0.1:9", "Pf@ss", true, "wL06"},
        {"sip.halvo.test", ":Pg@ss wL07@127.0.0.1:9", "Pg@ss", true, "wL07"},
        {"dx:/Po@ss wL15@sip.halvo.test", "127.0.0.1:9", "Po@ss", true, "wL15"},
        {"sip.halvo.test", "sip::Ph@ss wL08@127.0.0.1:9", "Ph@ss", true, "wL08"},
        {"sip.halvo.test", "px:Pi@ss wL09/@127.0.0.1:9", "Pi@ss", true, "wL09"},
        {"sip.halvo.test", R"(px:Pj@ss wL10\\@127.0.0.1:9)", "Pj@ss", true, "wL10"},
        {"sip.halvo.test", "px:Pk@ss wL11:@127.0.0.1:9", "Pk@ss", true, "wL11"},
        {"sip.halvo.test", "px:Pl@ss wL12 @127.0.0.1:9", "Pl@ss", true, "wL12"},
        {"sip.halvo.test", R"(px:Pm@ss wL13\"@127.0.0.1:9)", "Pm@ss", true, "wL13"},
        {"sip.halvo.test", "px:Pn@ss wL14@@127.0.0.1:9", "Pn@ss", true, "wL14"},
    };
    const std::string password = "Pw-acct-5c1d";
    std::size_t made = 0;
    for (const char* engine : {"pjsip", "counterpath"}) {
        SCOPED_TRACE(engine);
        const std::string phone = response(ask("softphone", "createPhone", "post",
                                               std::string(R"({"contextId":"page-)") + engine +
                                                   R"(","version":"12.5.4","engine":")" + engine + R"("})"));
        ASSERT_EQ(phone.rfind("phone-", 0), 0u) << phone;
        for (const Spelling& spelling : spellings) {
            SCOPED_TRACE(spelling.secret);
            const std::string account =
                response(ask(phone, "account", "post",
                             R"({"username":"alice","password":")" + password + R"(","domain":")" + spelling.domain +
                                 R"(","proxy":")" + spelling.proxy + R"(","protocol":"udp"})",
                             spelling.json));
            // A domain outside the accepted ones, or a proxy that is no
            // page's SIP address, is refused: its request was logged all the
            // same.
            if (account.empty())
                continue;
            ++made;
            EXPECT_NE(ask(account, "proxy", "get", "").find(R"("response":)"), std::string::npos);
            EXPECT_NE(ask(account, "domain", "get", "").find(R"("response":)"), std::string::npos);
            ask(account, "register", "post", "{}");
            ask(account, "dial", "post", R"({"username":"bob"})");
        }
    }
    // The page's SIP addresses, on each engine: all but those with a
    // control character (DEL, tab), a scheme, a '<' or an empty user name,
    // and the domains with user information.
    EXPECT_EQ(made, 2u * 24u);
    std::string text;

    // Downloads whose token holds a '#', and an '@' and a blank, also after a
    // first '/'.
    const std::string files = server.url("/p");
    std::size_t downloads = 0;
    for (const char* token : {"du:Ku12#x@", "du:Qd@7 wK96@", "du:/Qk@7 wL16@"}) {
        const std::string withToken = "https://" + std::string(token) + files.substr(std::string("https://").size());
        ask("softphone", "download", "post", R"({"url":")" + withToken + R"(","version":"13.0.0"})");
        ++downloads;
        while (HV::Test::occurrences(received, R"("name":"downloadFinished")") < downloads && page.read(text))
            received += text + "\n";
    }
    EXPECT_EQ(HV::Test::occurrences(received, R"("name":"downloadFinished")"), downloads);

    // Refused pages whose Origin holds a quote, a blank or a tab in a password.
    for (const char* origin : {"https://ou:Ko07\"q@evil.example", "https://ou:Ko08 b@evil.example",
                               "https://ou:Ko09\tt@evil.example"}) {
        ClientOptions options;
        options.port = 8083;
        options.origin = origin;
        RawClient refused(options, 10s);
        EXPECT_FALSE(refused.open());
    }
    EXPECT_TRUE(HV::Test::waitFor(
        [&] { return HV::Test::occurrences(serviceLog(), "upgrade request: origin not allowed") >= 3; }, 30s));

    m_pages.clear();
    m_service->closeInput();
    EXPECT_EQ(m_service->waitForExit(30s + HV::Test::leakCheckAllowance()), std::optional<int>(0));
    const std::string logs = HV::Test::readLogFolder(m_root.file("logs"));
    for (const char* program : {"HalvoSoftphoneService", "HalvoSoftphone", "HalvoSoftphoneSipAgent"})
        EXPECT_NE(logs.find(std::string(program) + ", version"), std::string::npos) << program;
    EXPECT_NE(logs.find("downloading of "), std::string::npos);
    std::vector<std::string> secrets = {password, "Ku12", "Ko07", "Ko08", "Ko09", "Qd@7", "wK96", "Qk@7", "wL16"};
    for (const Spelling& spelling : spellings) {
        secrets.emplace_back(spelling.secret);
        if (spelling.tail)
            secrets.emplace_back(spelling.tail);
    }
    // The answers to "proxy" and "domain" hold what the page set; the "log"
    // events hold nothing of it.
    std::string events;
    std::istringstream lines(received);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(R"("name":"log")") != std::string::npos)
            events += line + "\n";
    }
    for (const std::string& secret : secrets) {
        const std::size_t at = logs.find(secret);
        EXPECT_EQ(at, std::string::npos) << secret << " in " << logs.substr(at - std::min<std::size_t>(at, 300), 600);
        EXPECT_EQ(events.find(secret), std::string::npos) << secret;
    }
}

// Random passwords in every text of a page's that reaches a log: in
// createPhone's "browser" and "date" (after a URL's user name, after "sip:"
// with an empty user name, inside other text), in frames that are not JSON
// (a raw quote within a proxy's password, a string or an object left open, a
// frame without a channel), in proxies with the schemes "sip:" and "sips:"
// (refused), on both engines, whose every record is relayed to the page and
// logged by the service, in a channel's name, and in a message that never
// arrives whole (cut by the page's end or a close frame at many offsets, sent
// as binary, over the bound), which is logged by its opcode and size alone:
// no piece of 4 bytes of any password is in any log (gzip parts read whole)
// or "log" event.
TEST_F(ServiceTest, NoPieceOfAPasswordInAPagesTextsReachesALog)
{
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    ASSERT_TRUE(startService());
    RawClient& page = openPage();
    const std::vector<std::string> passwords = randomPasswords(24, 79);
    std::size_t next = 0;
    const auto password = [&] { return passwords[next++ % passwords.size()]; };
    PageRequests requests(page);
    const auto ask = [&](const std::string& objectId, const std::string& attrName, const std::string& args) {
        return requests.ask(objectId, attrName, args);
    };
    const std::string& received = requests.received();

    EXPECT_NE(ask("softphone", "setLogLevel", R"({"file":"trace","event":"debug"})").find(R"("response":true)"),
              std::string::npos);
    for (const char* engine : {"pjsip", "counterpath"}) {
        SCOPED_TRACE(engine);
        const std::string browsers[] = {"https://u:" + password() + "@browser.example/x",
                                        "Mozilla/5.0 (X11; Linux x86_64) sip::" + password() + "@h.example",
                                        "sip:u:" + password() + "@h.example Chrome/120"};
        for (const std::string& browser : browsers) {
            const std::string date = "Thu Dec 17 2026 10:11:12 GMT+0100 https://d:" + password() + "@h.example";
            const std::string phone =
                responseOf(ask("softphone", "createPhone",
                            std::string(R"({"contextId":"page-)") + engine + R"(","version":"12.5.4","engine":")" +
                                engine + R"(","browser":")" + jsonText(browser) + R"(","date":")" + jsonText(date) +
                                "\"}"),
                           "phone-");
            ASSERT_EQ(phone.rfind("phone-", 0), 0u) << received;
            // The last one's "Secret1" is a user name after a scheme.
            for (const std::string& proxy :
                 {"sip:px:" + password() + "@127.0.0.1:9", "sips::" + password() + "@127.0.0.1:9",
                  "SIP:u:" + password() + "@h", std::string("sip:Secret1@127.0.0.1:5060")}) {
                const std::string answer = ask(phone, "account",
                                               R"({"username":"alice","password":"pw-Qz","domain":"sip.halvo.test",)"
                                               R"("proxy":")" + jsonText(proxy) + R"(","protocol":"udp"})");
                EXPECT_NE(answer.find(R"("response":null)"), std::string::npos) << answer;
            }
        }
    }
    // Frames that are not JSON (a raw quote in a string, a string or an
    // object left open, no JSON at all): the engine answers none, and the
    // service serves on. Then one without a channel, which closes its page.
    const std::string head = R"({"id":"x","hostId":"h1","request":{"objectId":"phone-1","attrName":"account",)"
                             R"("verb":"post","args":{"proxy":"px:)";
    for (const std::string& frame :
         {"abc|" + head + password() + "\"" + jsonText(password()) + R"(@127.0.0.1:9"}}})",
          "abc|" + head + jsonText(password()) + "@127.0.0.1:9", "abc|" + head + jsonText(password()) + "@h\"}}",
          "abc|proxy=px:" + password() + "@127.0.0.1:9"})
        EXPECT_TRUE(page.write(frame));
    EXPECT_NE(ask("softphone", "setLogLevel", R"({"file":"debug","event":"warn"})").find(R"("response":true)"),
              std::string::npos);
    // A channel that names a password: the service and its engine name it
    // in their lines, the engine its working folder too.
    const std::string channel = "ch:" + password() + "@h";
    EXPECT_TRUE(page.write(HV::Test::getRequest(channel, "v", "softphone", "version")));
    EXPECT_FALSE(readHolding(page, R"("id":"v","response":"12.5.4")").empty());
    EXPECT_TRUE(openPage().write(head + password() + "\"" + jsonText(password()) + R"(@127.0.0.1:9"}}})"));
    EXPECT_TRUE(HV::Test::waitFor(
        [&] { return HV::Test::occurrences(serviceLog(), "(a text that is not JSON, ") >= 5; }, 30s))
        << serviceLog();

    // An account request that never arrives whole, cut from the beginning of
    // its password to past its proxy's '@'.
    const std::string failedRead = "Error on reading from web socket ";
    const std::size_t failedBefore = HV::Test::occurrences(serviceLog(), failedRead);
    for (const char* scheme : {"px:", "sip:"}) {
        const std::string secret = jsonText(password());
        const std::string unfinished =
            R"(abc|{"id":"u","hostId":"h1","request":{"objectId":"phone-1","attrName":"account","verb":"post",)"
            R"("args":{"username":"alice","password":")" + secret + R"(","domain":"sip.halvo.test","proxy":")" +
            scheme + jsonText(password()) + R"(@127.0.0.1:5999","protocol":"udp"}}})";
        std::vector<std::size_t> offsets{0, unfinished.size() - 1};
        for (std::size_t at = unfinished.find(secret) - 1; at < unfinished.find("@127.0.0.1:5999") + 2; at += 2)
            offsets.push_back(at);
        const std::size_t made = HV::Test::sendUnfinished(pageOptions(), unfinished, offsets);
        EXPECT_TRUE(HV::Test::waitFor(
            [&] {
                const std::string log = serviceLog();
                return HV::Test::occurrences(log, failedRead) >= failedBefore + made &&
                       log.find("opCode = 2, length = " + std::to_string(unfinished.size())) != std::string::npos;
            },
            60s))
            << HV::Test::occurrences(serviceLog(), failedRead) << " failed reads";
    }

    m_pages.clear();
    m_service->closeInput();
    EXPECT_EQ(m_service->waitForExit(30s + HV::Test::leakCheckAllowance()), std::optional<int>(0));
    const std::string logs = HV::Test::readLogFolder(m_root.file("logs"));
    for (const char* line : {"Browser: ", "SOFTPHONE MESSAGE", "WEB SOCKET MESSAGE"})
        EXPECT_NE(logs.find(line), std::string::npos) << line;
    const std::string events = logEventsOf(received);
    EXPECT_NE(events.find("Browser: "), std::string::npos);
    // Each piece as it is and as a working folder's name spells it.
    const auto folderSpelling = [](const std::string& text) {
        std::string spelled;
        for (const char c : text) {
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')
                spelled += c;
            else
                spelled += "%" + std::string(1, "0123456789ABCDEF"[(c >> 4) & 0x0F]) + "0123456789ABCDEF"[c & 0x0F];
        }
        return spelled;
    };
    expectNoPieceIn(logs, events, passwords, next, folderSpelling);
}

// A page's messages in every shape: an account request dressed as an
// engine's log record (it begins and ends as one), passwords written with
// "\"", "\\", "\/" and "\u0022", proxies whose password stands after a
// scheme ("sip:P@h", "sips:P@h", "SIP:P@h", "sip:u:P@h", refused), and an
// account made with a proxy that registers through it, on both engines: no
// piece of 4 bytes of any password is in any log (gzip parts read whole) or
// "log" event. A proxy of dotted octets with a leading zero is refused.
TEST_F(ServiceTest, NoShapeOfAPagesMessagePutsAPieceOfAPasswordInALog)
{
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    ASSERT_TRUE(startService());
    RawClient& page = openPage();
    const std::vector<std::string> passwords = randomPasswords(40, 86);
    std::size_t next = 0;
    const auto password = [&] { return passwords[next++ % passwords.size()]; };
    PageRequests requests(page);
    const auto ask = [&](auto&&... args) { return requests.ask(args...); };
    const std::string& received = requests.received();
    // The text as JSON may spell it: every '/' and '"' escaped as "\/" and "\u0022".
    const auto escapedText = [](const std::string& text) {
        std::string json;
        for (const char c : text)
            json += c == '/' ? "\\/" : c == '"' ? "\\u0022" : c == '\\' ? "\\\\" : std::string(1, c);
        return json;
    };
    const auto account = [&](const std::string& phone, const std::string& secret, const std::string& proxy,
                             const std::string& before = "{", const std::string& after = "}") {
        return ask(phone, "account",
                   R"({"username":"alice","password":")" + secret + R"(","domain":"sip.halvo.test","proxy":")" +
                       proxy + R"(","protocol":"udp"})",
                   before, after);
    };

    EXPECT_NE(ask("softphone", "setLogLevel", R"({"file":"trace","event":"debug"})").find(R"("response":true)"),
              std::string::npos);
    for (const char* engine : {"pjsip", "counterpath"}) {
        SCOPED_TRACE(engine);
        const std::string phone = responseOf(ask("softphone", "createPhone",
                                                 std::string(R"({"contextId":"page-)") + engine +
                                                     R"(","version":"12.5.4","engine":")" + engine + R"("})"),
                                             "phone-");
        ASSERT_FALSE(phone.empty()) << received;
        // Dressed as an engine's log record: it is made, and registers
        // through its proxy.
        const std::string dressed = responseOf(
            account(phone, jsonText(password()), "px:" + jsonText(password()) + "@127.0.0.1:5999",
                    R"({"event":{"data":["global [INFO ] 2026-12-16 10:11:12,123.456 - x"]},)",
                    R"(,"z":{"name":"log","objectId":"softphone"}})"),
            "account-");
        ASSERT_FALSE(dressed.empty()) << received;
        ask(dressed, "register", "{}");
        // Every password and proxy spelled with JSON's escapes.
        const std::string spelled = responseOf(
            account(phone, escapedText(password()), "px:" + escapedText(password()) + "@127.0.0.1:5999"), "account-");
        ASSERT_FALSE(spelled.empty()) << received;
        ask(spelled, "register", "{}");
        // A proxy whose password stands after a scheme is refused.
        for (const std::string& proxy : {"sip:" + password() + "@127.0.0.1:5999", "sips:" + password() + "@h.example",
                                         "SIP:" + password() + "@h.example", "sip:u:" + password() + "@h.example"})
            EXPECT_NE(account(phone, "pw-Qz", jsonText(proxy)).find(R"("response":null)"), std::string::npos)
                << proxy;
        // Dotted octets with a leading zero are no IPv4 address.
        for (const char* proxy : {"010.1.1.1", "127.000.000.001", "px:pw@010.1.1.1:5999"})
            EXPECT_NE(account(phone, "pw-Qz", proxy).find(R"("response":null)"), std::string::npos) << proxy;
        EXPECT_FALSE(responseOf(account(phone, "pw-Qz", "10.1.1.1"), "account-").empty()) << received;
    }
    EXPECT_NE(ask("softphone", "setLogLevel", R"({"file":"debug","event":"warn"})").find(R"("response":true)"),
              std::string::npos);

    m_pages.clear();
    m_service->closeInput();
    EXPECT_EQ(m_service->waitForExit(30s + HV::Test::leakCheckAllowance()), std::optional<int>(0));
    const std::string logs = HV::Test::readLogFolder(m_root.file("logs"));
    for (const char* line : {"SOFTPHONE MESSAGE", "WEB SOCKET MESSAGE", "REGISTER sip:"})
        EXPECT_NE(logs.find(line), std::string::npos) << line;
    const std::string events = logEventsOf(received);
    EXPECT_NE(events.find("REGISTER sip:"), std::string::npos);
    expectNoPieceIn(logs, events, passwords, next, [](const std::string& piece) { return piece; });
}

// A download URL's user name without a password is no secret: the engine
// does not mask it in later lines, where the same word stands in a path.
TEST_F(ServiceTest, AUserNameWithoutAPasswordIsNotMaskedInLaterLines)
{
    const HV::Test::TempDir packages("hv-packages");
    HV::Test::HttpsServer server;
    ASSERT_TRUE(startServiceWithDownloads(server, packages.path()));
    RawClient& page = openPage();
    const std::string host = server.url("").substr(std::string("https://").size());
    const std::string urls[] = {"https://deploy@" + host + "/deploy/p", "https://" + host + "/deploy/q"};
    int id = 1;
    for (const std::string& url : urls) {
        ASSERT_TRUE(page.write(HV::Test::postRequest("abc", std::to_string(id++), "download",
                                                     R"({"url":")" + url + R"(","version":"13.0.0"})")));
        readHolding(page, R"("name":"downloadFinished")");
    }
    m_service->closeInput();
    EXPECT_EQ(m_service->waitForExit(60s + HV::Test::leakCheckAllowance()), std::optional<int>(0));
    const std::string logs = HV::Test::readLogFolder(m_root.file("logs"));
    for (const char* path : {"/deploy/p/HalvoSoftphone-Win.zip", "/deploy/q/HalvoSoftphone-Win.zip"})
        EXPECT_NE(logs.find("downloading of https://" + host + path), std::string::npos) << path;
    const std::size_t starred = logs.find("/*/");
    EXPECT_EQ(starred, std::string::npos) << logs.substr(starred - std::min<std::size_t>(starred, 300), 600);
}

// The engine's record of an object id that holds a SIP address with a user
// part ("Timeout: sip:alice@host.example") keeps its logger, level and time
// in its "log" event and in the service's line of that event, also while the
// engine holds a secret that is the record's year; the masking starts after
// the head.
TEST_F(ServiceTest, ARelayedEngineRecordKeepsItsHeadInTheServicesLog)
{
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    ASSERT_TRUE(startService());
    RawClient& page = openPage();
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    const std::string year = std::to_string(1900 + parts.tm_year);
    // A password held for the rest of the engine's run.
    ASSERT_TRUE(page.write(HV::Test::postRequest(
        "abc", "1", "download", R"({"url":"https://du:)" + year + R"(@127.0.0.1:1/p","version":"13.0.0"})")));
    readHolding(page, R"("name":"downloadFinished")");
    ASSERT_TRUE(page.write(HV::Test::getRequest("abc", "2", "Timeout: sip:alice@host.example", "state")));
    const std::regex head(R"(global \[ERROR\] [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3}\.[0-9]{3} - Object )");
    const std::string event = readHolding(page, "is not found");
    EXPECT_NE(event.find(R"("name":"log")"), std::string::npos) << event;
    EXPECT_TRUE(std::regex_search(event, head)) << event;
    // The page's object id is logged as a value, without its user
    // information ("Timeout" and " sip:alice").
    EXPECT_NE(event.find("Object (host.example) is not found"), std::string::npos) << event;

    std::string line;
    EXPECT_TRUE(HV::Test::waitFor(
        [&] {
            std::istringstream lines(serviceLog());
            for (std::string next; std::getline(lines, next);) {
                if (next.find("SOFTPHONE MESSAGE") != std::string::npos && next.find("is not found") != std::string::npos)
                    line = next;
            }
            return !line.empty();
        },
        30s));
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(SOFTPHONE MESSAGE \([^)]*\): \{"event":\{"data":\["global )")))
        << line;
    EXPECT_TRUE(std::regex_search(line, head)) << line;
}

// A real browser: headless Chromium with the test extension, whose background
// worker talks to the service on its own channel and logs what it receives.
TEST_F(ServiceTest, TheTestExtensionInChromiumGetsItsAnswer)
{
    ASSERT_EQ(::access("/usr/bin/chromium", X_OK), 0) << "Debian's chromium is missing";
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    ASSERT_TRUE(startService());

    HV::Test::ChildProcess browser;
    HV::Test::ChildOptions options;
    options.argv = {"/usr/bin/chromium",
                    "--headless=new",
                    "--no-sandbox",
                    "--disable-gpu",
                    "--no-first-run",
                    "--disable-background-networking",
                    "--disable-component-update",
                    "--disable-sync",
                    "--user-data-dir=" + m_root.makeFolder("chromium"),
                    "--disable-features=DisableLoadExtensionCommandLineSwitch",
                    "--load-extension=" + HV::Test::testsSourceDir() + "/extension",
                    "--enable-logging=stderr",
                    "--v=0",
                    "about:blank"};
    options.environment = {{"HOME", m_root.file("home")}, {"XDG_CONFIG_HOME", m_root.file("home")}};
    options.outputPath = m_root.file("chromium.txt");
    ASSERT_TRUE(browser.start(options));
    const std::string answer = "hv-extension: received: " + versionAnswer("extension", "1");
    EXPECT_TRUE(browser.waitForOutput(answer, 60s)) << browser.outputTail();
    EXPECT_TRUE(expectStatus(kConnectedSuccess));
    // The extension's page is the one on the channel.
    const std::vector<pid_t> running = engines();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(HV::Test::environmentOf(running.front())["__HV_SOFTPHONE_IDENTIFIER"], "extension-127.0.0.1");
    EXPECT_TRUE(browser.stop());
}

// The resident memory of a process in KiB; 0 when it cannot be read.
long residentKiB(pid_t pid)
{
    std::string status;
    if (!HV::Test::readTextFile("/proc/" + std::to_string(pid) + "/status", status))
        return 0;
    const std::size_t at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::stol(status.substr(at + 6));
}

// Keeps a process stopped by SIGSTOP for the scope; lets it go on at its end.
class StoppedProcess {
public:
    explicit StoppedProcess(pid_t pid)
        : m_pid(pid)
        , m_isStopped(::kill(pid, SIGSTOP) == 0)
    {
    }
    ~StoppedProcess() { resume(); }
    StoppedProcess(const StoppedProcess&) = delete;
    StoppedProcess& operator=(const StoppedProcess&) = delete;

    bool isStopped() const { return m_isStopped; }
    void resume()
    {
        if (m_isStopped)
            ::kill(m_pid, SIGCONT);
        m_isStopped = false;
    }

private:
    pid_t m_pid;
    bool m_isStopped;
};

// One connection with two channels, one of whose engines (stopped by SIGSTOP)
// takes nothing: once what waits for it passes its bound, each further
// message of that channel is answered at once with an error and dropped,
// while the connection is still read: the other channel is answered and a
// ping gets its pong. The service's memory stays within the bound and a
// margin (for what the service reads while the engine's pipe and the bound
// fill, a sanitizer's quarantine included). Once the engine goes on, what it
// was given is answered in order, every message got its answer or its error,
// the channel is relayed again, and the log tells the hold once and the
// release with the count of the dropped messages.
TEST_F(ServiceTest, AChannelWhoseEngineTakesNothingIsHeldAloneAndEachDroppedMessageGetsItsError)
{
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    ASSERT_TRUE(startService());
    RawClient& page = openPage(60s);
    const pid_t engine = engineOfAnsweredChannels(page);
    ASSERT_NE(engine, 0);
    StoppedProcess stopped(engine);
    ASSERT_TRUE(stopped.isStopped());

    // Three times the bound, all taken from the page: nothing stalls it.
    const int requests = 3 * static_cast<int>(HV::SoftphoneSession::kBacklogLimit / 4096);
    const long before = residentKiB(m_service->pid());
    long peak = before;
    for (int id = 1; id <= requests; ++id) {
        ASSERT_TRUE(page.write(HV::Test::paddedVersionRequest("abc", id))) << "request " << id;
        if (id % 64 == 0)
            peak = std::max(peak, residentKiB(m_service->pid()));
    }
    ASSERT_TRUE(page.ping());
    ASSERT_TRUE(page.write(HV::Test::getRequest("def", "1", "softphone", "version")));
    HV::Test::ChannelReplies replies;
    const std::string otherAnswer = versionAnswer("def", "1");
    ASSERT_TRUE(HV::Test::readReplies(page, "abc", replies, [&](const HV::Test::ChannelReplies& got) {
        return std::find(got.others.begin(), got.others.end(), otherAnswer) != got.others.end();
    }));
    peak = std::max(peak, residentKiB(m_service->pid()));
    EXPECT_EQ(page.pongs(), 1);
    EXPECT_TRUE(replies.answered.empty());
    EXPECT_GT(replies.busy, 0);
    EXPECT_EQ(replies.others, std::vector<std::string>{otherAnswer});
    const long boundKiB = static_cast<long>(HV::SoftphoneSession::kBacklogLimit / 1024);
    EXPECT_LT(peak - before, boundKiB + 32 * 1024);

    stopped.resume();
    replies.others.clear();
    ASSERT_TRUE(HV::Test::readReplies(page, "abc", replies, [&](const HV::Test::ChannelReplies& got) {
        return static_cast<int>(got.answered.size()) + got.busy >= requests;
    }));
    EXPECT_EQ(static_cast<int>(replies.answered.size()) + replies.busy, requests);
    EXPECT_TRUE(std::is_sorted(replies.answered.begin(), replies.answered.end()));
    EXPECT_EQ(std::adjacent_find(replies.answered.begin(), replies.answered.end()), replies.answered.end());
    EXPECT_TRUE(replies.others.empty());
    // Relayed again.
    const int dropped = replies.busy;
    ASSERT_TRUE(page.write(HV::Test::getRequest("abc", std::to_string(requests + 1), "softphone", "version")));
    ASSERT_TRUE(HV::Test::readReplies(page, "abc", replies, [&](const HV::Test::ChannelReplies& got) {
        return !got.answered.empty() && got.answered.back() == requests + 1;
    }));
    EXPECT_EQ(replies.busy, dropped);

    const std::string released = "[abc, 127.0.0.1] has taken half of its backlog: its channel is relayed again, " +
                                 std::to_string(dropped) + " messages were dropped meanwhile";
    EXPECT_TRUE(HV::Test::waitFor(
        [&] { return HV::Test::readLogFolder(m_root.file("logs")).find(released) != std::string::npos; }, 10s))
        << released;
    const std::string logs = HV::Test::readLogFolder(m_root.file("logs"));
    EXPECT_EQ(HV::Test::occurrences(logs, "messages or 4194304 bytes: its channel's further messages are answered"),
              1u);
    EXPECT_EQ(HV::Test::occurrences(logs, "its channel is relayed again"), 1u);
}

// An engine that ends while its channel is held frees the channel: a page
// whose channel is held gets its close answered at once, a page that takes
// the channel over gets the error at once while the engine still holds it,
// then hears of the engine's end, and its next message starts an engine that
// answers. Flooded with small messages, the bound counts them.
TEST_F(ServiceTest, AnEngineThatEndsWhileItsChannelIsHeldFreesIt)
{
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    ASSERT_TRUE(startService());
    RawClient& first = openPage(60s);
    ASSERT_TRUE(first.write(HV::Test::getRequest("abc", "0", "softphone", "version")));
    ASSERT_TRUE(first.readUntil(versionAnswer("abc", "0")));
    const pid_t engine = HV::Test::engineOfChannel(m_service->pid(), engineIn("12.5.4"), "abc-127.0.0.1");
    ASSERT_NE(engine, 0);
    StoppedProcess stopped(engine);
    ASSERT_TRUE(stopped.isStopped());

    // Far more messages than the bound counts, of few bytes each.
    const int requests = 2 * static_cast<int>(HV::SoftphoneSession::kBacklogCountLimit);
    for (int id = 1; id <= requests; ++id)
        ASSERT_TRUE(first.write(HV::Test::getRequest("abc", std::to_string(id), "softphone", "version")));
    HV::Test::ChannelReplies replies;
    ASSERT_TRUE(HV::Test::readReplies(first, "abc", replies,
                                      [](const HV::Test::ChannelReplies& got) { return got.busy > 0; }));
    first.close();
    EXPECT_FALSE(first.error()) << first.error().message();

    RawClient& second = openPage(60s);
    ASSERT_TRUE(second.write(HV::Test::getRequest("abc", "1", "softphone", "version")));
    replies = {};
    ASSERT_TRUE(HV::Test::readReplies(second, "abc", replies,
                                      [](const HV::Test::ChannelReplies& got) { return got.busy > 0; }));
    EXPECT_EQ(replies.busy, 1);
    ASSERT_EQ(::kill(engine, SIGKILL), 0);
    ASSERT_TRUE(second.readUntil("abc|" + kDisconnected));
    ASSERT_TRUE(second.write(HV::Test::getRequest("abc", "2", "softphone", "version")));
    ASSERT_TRUE(second.readUntil(versionAnswer("abc", "2")));
    const std::regex released(
        R"(\[abc, 127\.0\.0\.1\] has ended: its channel is relayed again, [1-9][0-9]* messages were dropped meanwhile)");
    EXPECT_TRUE(HV::Test::waitFor(
        [&] {
            return HV::Test::hasLineMatching(HV::Test::readLogFolder(m_root.file("logs")), "] has ended: ", released);
        },
        10s))
        << [&] {
               std::istringstream logs(HV::Test::readLogFolder(m_root.file("logs")));
               std::string line, found;
               while (std::getline(logs, line))
                   if (line.find("oftphone for") != std::string::npos || line.find("stopped softphone") != std::string::npos)
                       found += line + "\n";
               return found;
           }();
}

// An engine the service has let go says nothing more to a page. With room
// for two engines, the engine of a page on channel "back" hangs (SIGSTOP)
// while the page sends ten requests; the page goes, two new pages make the
// service stop that engine, and the page comes back on "back" to a new one.
// Once the old engine runs again, nothing it writes (its answers to the ten,
// what it writes as it ends) reaches the page, and the line of its end counts
// what was dropped.
TEST_F(ServiceTest, NothingAnEngineWritesOnceLetGoReachesAPage)
{
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    m_options.environment["HV_SOFTPHONE_SERVICE_ENGINES"] = "2";
    ASSERT_TRUE(startService());
    RawClient& first = openPage();
    ASSERT_TRUE(first.write(HV::Test::getRequest("back", "1", "softphone", "version")));
    ASSERT_TRUE(first.readUntil(versionAnswer("back", "1")));
    const pid_t old = HV::Test::engineOfChannel(m_service->pid(), engineIn("12.5.4"), "back-127.0.0.1");
    ASSERT_NE(old, 0);
    StoppedProcess stopped(old);
    ASSERT_TRUE(stopped.isStopped());
    for (int id = 1; id <= 10; ++id)
        ASSERT_TRUE(first.write(HV::Test::getRequest("back", "gone-" + std::to_string(id), "softphone", "version")));
    first.close();

    for (const char* channel : {"x", "y"}) {
        RawClient& page = openPage();
        ASSERT_TRUE(page.write(HV::Test::getRequest(channel, "1", "softphone", "version")));
        ASSERT_TRUE(page.readUntil(versionAnswer(channel, "1")));
        page.close();
    }
    ASSERT_TRUE(HV::Test::waitFor(
        [&] { return serviceLog().find("Stopping the softphone of [back, 127.0.0.1]") != std::string::npos; }, 30s));

    RawClient& back = openPage();
    std::vector<std::string> read;
    ASSERT_TRUE(back.write(HV::Test::getRequest("back", "2", "softphone", "version")));
    ASSERT_TRUE(back.readUntil(versionAnswer("back", "2"), &read));
    stopped.resume();
    EXPECT_TRUE(HV::Test::waitFor([&] { return HV::Test::hasEnded(old); }, 30s));
    std::vector<std::string> more;
    ASSERT_TRUE(back.write(HV::Test::getRequest("back", "3", "softphone", "version")));
    ASSERT_TRUE(back.readUntil(versionAnswer("back", "3"), &more));
    read.insert(read.end(), more.begin(), more.end());
    for (const std::string& text : read) {
        EXPECT_EQ(text.find("gone-"), std::string::npos) << text;
        EXPECT_EQ(text.find("communicationError"), std::string::npos) << text;
    }
    const std::regex ended(R"(Softphone for \[back, 127\.0\.0\.1\] has ended.*; [0-9]+ messages it wrote once the )"
                           R"(service had let it go were dropped)");
    EXPECT_TRUE(HV::Test::waitFor(
        [&] { return HV::Test::hasLineMatching(serviceLog(), "Softphone for [back, 127.0.0.1] has ended", ended); },
        30s));
}

// The replies on one channel whose engine hangs and is stopped, judged in the
// order they come, whenever each comes: busy errors while its messages are
// held, then the error of an ending engine, then the engine's end (once),
// then what a new engine says.
class StoppingEngineReplies {
public:
    static constexpr const char* kEndingError = R"({"communicationError":{"what":"native app disconnected",)"
                                                R"("details":"softphone ending, message dropped"}})";

    explicit StoppingEngineReplies(const std::string& channel)
        : m_busyText(HV::Test::busyError(channel))
        , m_endingText(channel + "|" + kEndingError)
        , m_endText(channel + "|" + kDisconnected)
    {
    }

    ::testing::AssertionResult take(const std::string& text)
    {
        const bool isBusy = text == m_busyText;
        const bool isEnding = text == m_endingText;
        const bool isEnd = text == m_endText;
        if (m_hasEnded ? isBusy || isEnding || isEnd : !isBusy && !isEnding && !isEnd)
            return ::testing::AssertionFailure() << text << (m_hasEnded ? " after" : " before") << " the engine's end"
                                                 << " (" << m_busy << " busy, " << m_ending << " ending errors)";
        if (isBusy && m_ending > 0)
            return ::testing::AssertionFailure() << "a busy error after " << m_ending << " ending errors";
        m_busy += isBusy;
        m_ending += isEnding;
        m_hasEnded = m_hasEnded || isEnd;
        return ::testing::AssertionSuccess();
    }
    bool hasEnded() const { return m_hasEnded; }
    int busy() const { return m_busy; }
    int ending() const { return m_ending; }

private:
    std::string m_busyText;
    std::string m_endingText;
    std::string m_endText;
    int m_busy = 0;
    int m_ending = 0;
    bool m_hasEnded = false;
};

// A held channel whose engine hangs is let go by the idle stop, and its
// forced close takes a while: the page floods it with twice what may wait
// for the engine, then writes one message at a time until after the
// engine's end. Each gets the busy error while the channel is held, then the
// error of an ending engine at once; then comes "native app disconnected",
// and the next message is answered by a new engine. How far the flood gets
// before the stop or the end is the machine's pace: each reply is judged by
// that order alone. The other channel goes on meanwhile. The line that the
// channel is relayed again comes with the engine's end and counts every
// error.
TEST_F(ServiceTest, EveryMessageForAnEngineBeingStoppedGetsItsErrorAtOnce)
{
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    // Counted from the last message the engine was given: the flood's last
    // one before it is held.
    m_options.environment["HV_SOFTPHONE_ENGINE_IDLE_TIMEOUT"] = "10";
    // A third channel is refused at once, whatever any engine does: its
    // error comes after every error the flood got.
    m_options.environment["HV_SOFTPHONE_CONNECTION_CHANNELS"] = "2";
    ASSERT_TRUE(startService());
    RawClient& page = openPage(60s);
    // The other channel's engine starts first: no start is counted as idle
    // time of the engine that hangs.
    for (const char* channel : {"def", "abc"}) {
        ASSERT_TRUE(page.write(HV::Test::getRequest(channel, "0", "softphone", "version")));
        ASSERT_TRUE(page.readUntil(versionAnswer(channel, "0")));
    }
    const pid_t engine = HV::Test::engineOfChannel(m_service->pid(), engineIn("12.5.4"), "abc-127.0.0.1");
    ASSERT_NE(engine, 0);
    StoppedProcess stopped(engine);
    ASSERT_TRUE(stopped.isStopped());

    const int flood = 2 * static_cast<int>(HV::SoftphoneSession::kBacklogLimit / 4096);
    for (int id = 1; id <= flood; ++id)
        ASSERT_TRUE(page.write(HV::Test::paddedVersionRequest("abc", id))) << "request " << id;
    ASSERT_TRUE(page.write(HV::Test::getRequest("def", "1", "softphone", "version")));
    const std::string refused =
        R"(ghi|{"communicationError":{"what":"native app disconnected","details":"unable to start softphone"}})";
    ASSERT_TRUE(page.write(HV::Test::getRequest("ghi", "1", "softphone", "version")));

    StoppingEngineReplies replies("abc");
    // The other channel's reply: its answer or, when its engine is stopped
    // as idle on a slow machine, the error of that engine or its end.
    const auto isOtherReply = [](const std::string& read) {
        return read == versionAnswer("def", "1") || read == std::string("def|") + StoppingEngineReplies::kEndingError ||
               read == "def|" + kDisconnected;
    };
    bool otherReplied = false;
    std::string text;
    // Reads until found(text), judging each reply of "abc" on the way.
    const auto readUntil = [&](const std::function<bool(const std::string&)>& found) -> ::testing::AssertionResult {
        for (;;) {
            if (auto read = page.read(text); !read)
                return read << " (" << replies.busy() << " busy, " << replies.ending() << " ending errors)";
            if (found(text))
                return ::testing::AssertionSuccess();
            if (text.rfind("def|", 0) == 0)
                otherReplied = otherReplied || isOtherReply(text);
            else if (auto taken = replies.take(text); !taken)
                return taken;
        }
    };
    ASSERT_TRUE(readUntil([&](const std::string& read) { return read == refused; }));

    // One message at a time, each read back, until the engine has ended.
    int sent = 0;
    const auto deadline = HV::Test::deadlineAfter(5min);
    while (!replies.hasEnded()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the engine did not end";
        ASSERT_TRUE(page.write(HV::Test::getRequest("abc", std::to_string(flood + ++sent), "softphone", "version")));
        ASSERT_TRUE(readUntil([](const std::string& read) { return read.rfind("abc|", 0) == 0; }));
        ASSERT_TRUE(replies.take(text));
        // A page's pace, not a wait for anything.
        std::this_thread::sleep_for(20ms);
    }
    // A new engine answers the next message.
    ASSERT_TRUE(page.write(HV::Test::getRequest("abc", std::to_string(flood + ++sent), "softphone", "version")));
    const std::string answer = versionAnswer("abc", std::to_string(flood + sent));
    ASSERT_TRUE(readUntil([&](const std::string& read) { return read == answer; }));
    if (!otherReplied) {
        ASSERT_TRUE(readUntil(isOtherReply));
    }
    EXPECT_GT(replies.busy(), 0);
    EXPECT_GT(replies.ending(), 0);
    EXPECT_TRUE(HV::Test::hasEnded(engine));
    // Every error was given before the engine's end, and counted by it.
    const std::string idleStop = "No message for softphone of [abc, 127.0.0.1]";
    const std::string released = "[abc, 127.0.0.1] has ended: its channel is relayed again, " +
                                 std::to_string(replies.busy() + replies.ending()) + " messages were dropped meanwhile";
    EXPECT_TRUE(HV::Test::waitFor(
        [&] {
            const std::string log = serviceLog();
            return log.find(idleStop) != std::string::npos && log.find(released) != std::string::npos;
        },
        30s))
        << released;
}

// Stopped the supervisor's way (its pipes closed) or by a signal, the
// service ends only after its engines, within its parent's forced close: none
// is left running or as a zombie, none wrote into a pipe the service had
// already let go, and one that does not end by itself (stopped by SIGSTOP) is
// ended by the service.
TEST_F(ServiceTest, TheServiceEndsAfterItsEngines)
{
    struct Case {
        const char* name;
        int signal; // 0: the pipes closed
        bool engineStopped;
    };
    const Case cases[] = {
        {"pipes closed", 0, false},
        {"SIGTERM", SIGTERM, false},
        {"SIGINT", SIGINT, false},
        {"pipes closed, an engine stopped", 0, true},
    };
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        ASSERT_TRUE(startService());
        RawClient& page = openPage();
        ASSERT_TRUE(page.write(HV::Test::getRequest("abc", "1", "softphone", "version")));
        ASSERT_TRUE(page.write(HV::Test::getRequest("def", "2", "softphone", "version")));
        ASSERT_TRUE(page.readUntilEach({versionAnswer("abc", "1"), versionAnswer("def", "2")}));
        const std::vector<pid_t> running = engines();
        ASSERT_EQ(running.size(), 2u);
        if (test.engineStopped) {
            ASSERT_EQ(::kill(running.front(), SIGSTOP), 0);
        }
        if (test.signal == 0) {
            m_service->closeInput();
        } else {
            ASSERT_EQ(::kill(m_service->pid(), test.signal), 0);
        }
        // Within its parent's forced close; a sanitizer-built service runs
        // its leak check after its stop (the regular build judges the bound).
        const auto parentsForcedClose =
            std::chrono::milliseconds(HV::Async::ProcessPipe::kForcedCloseDelay.total_milliseconds());
        const std::optional<int> exit = m_service->waitForExit(parentsForcedClose + HV::Test::leakCheckAllowance());
        EXPECT_EQ(exit, std::optional<int>(0)) << (exit ? std::string() : stuckService());
        for (pid_t pid : running)
            EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)))
                << pid << "\n" << HV::Test::processSnapshot(pid);

        for (pid_t pid : running) {
            if (!HV::Test::waitFor([pid] { return HV::Test::hasEnded(pid); }, 15s))
                ::kill(pid, SIGKILL);
        }
        // Each engine that ran on saw its input end (its way to stop) and
        // wrote nothing into a closed pipe.
        const std::string logs = HV::Test::readLogFolder(m_root.file("logs/HalvoSoftphone"));
        EXPECT_EQ(HV::Test::occurrences(logs, "Caught IO exception"), test.engineStopped ? 1u : 2u) << logs;
        EXPECT_EQ(logs.find("Error on write"), std::string::npos) << logs;
        m_pages.clear();
        m_service.reset();
        std::filesystem::remove_all(m_root.file("logs/HalvoSoftphone"));
    }
}

// A tray that reads nothing ends, its statuses unread, once the service
// stops, which an engine that does not end at once holds up: the reset of its
// pipe is the normal end it is, no error.
TEST_F(ServiceTest, ATrayThatEndsWithStatusesUnreadAtTheStopIsNoError)
{
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    ASSERT_TRUE(startService());
    TrayPipe pipe;
    ASSERT_TRUE(acceptTray(pipe));
    HV::Pipe::Descriptor& tray = pipe.tray;
    // What waits in the tray's pipe, left there.
    const auto unread = [&tray]() {
        char buffer[4096];
        const ssize_t got = ::recv(tray.get(), buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
        return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
    };
    RawClient& page = openPage();
    ASSERT_TRUE(page.write(HV::Test::getRequest("abc", "1", "softphone", "version")));
    ASSERT_TRUE(page.readUntil(versionAnswer("abc", "1")));
    const std::string connected = "ConnectionState:Connected,ErrorCode:Success";
    ASSERT_TRUE(HV::Test::waitFor([&]() { return unread().find(connected) != std::string::npos; }, 10s)) << unread();
    const std::vector<pid_t> running = engines();
    ASSERT_EQ(running.size(), 1u);
    ASSERT_EQ(::kill(running.front(), SIGSTOP), 0);

    ASSERT_EQ(::kill(m_service->pid(), SIGINT), 0);
    ASSERT_TRUE(HV::Test::waitFor([&]() { return serviceLog().find("Stopping on signal") != std::string::npos; }, 10s));
    tray.reset();
    const auto parentsForcedClose =
        std::chrono::milliseconds(HV::Async::ProcessPipe::kForcedCloseDelay.total_milliseconds());
    EXPECT_EQ(m_service->waitForExit(parentsForcedClose + HV::Test::leakCheckAllowance()), std::optional<int>(0));
    ::kill(running.front(), SIGKILL);

    const std::string log = serviceLog();
    EXPECT_EQ(HV::Test::occurrences(log, " - Error in tray"), 1u) << "the tray's end came after the service's:\n" << log;
    for (const std::string& record : HV::Test::warningRecords(log))
        EXPECT_EQ(record.find(" in tray"), std::string::npos) << record;
}

// Whether the main thread of pid is stopped (by SIGSTOP), its state "T".
bool isStopped(pid_t pid)
{
    std::string stat;
    if (!HV::Test::readTextFile("/proc/" + std::to_string(pid) + "/stat", stat))
        return false;
    const std::size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T';
}

// A tray's end of the service's pipe, held by a program of its own in a
// process group that the test names: it ends on a terminal's signals as a
// tray does, its end closing with what it had not read.
class TrayHolder {
public:
    TrayHolder(int descriptor, pid_t group)
    {
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_adddup2(&actions, descriptor, 3);
        sigset_t none;
        sigemptyset(&none);
        sigset_t stops;
        sigemptyset(&stops);
        for (int signal : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&stops, signal);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &stops);
        posix_spawnattr_setpgroup(&attributes, group);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
        char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
        if (::posix_spawnp(&m_pid, "sleep", &actions, &attributes, argv, environ) != 0)
            m_pid = 0;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~TrayHolder() { end(SIGKILL); }
    TrayHolder(const TrayHolder&) = delete;
    TrayHolder& operator=(const TrayHolder&) = delete;

    pid_t pid() const { return m_pid; }
    // Sends signal unless it has ended, then waits for its end, which closes
    // its end of the pipe.
    bool end(int signal)
    {
        if (m_pid != 0 && !hasEnded())
            ::kill(m_pid, signal);
        return awaitEnd();
    }
    // Waits for its end by a signal sent to its group.
    bool awaitEnd()
    {
        if (m_pid == 0 || HV::Test::waitFor([this]() { return hasEnded(); }, 10s)) {
            m_pid = 0;
            return true;
        }
        return false;
    }

private:
    // Reaped here, or by the test's reaper of the service's group.
    bool hasEnded() const
    {
        const pid_t reaped = ::waitpid(m_pid, nullptr, WNOHANG);
        return reaped == m_pid || (reaped < 0 && errno == ECHILD);
    }

    pid_t m_pid = 0;
};

// A stop that reaches the tray and the service together (a terminal's Ctrl-C
// to their process group, the end of a desktop session, the parent's end),
// while the service is not scheduled, as on a loaded core: the tray ends with
// a status unread, and the service's loop meets the tray's end and the stop
// at once, in either order. The tray's end is no fault whichever it hears
// first; a tray that ends alone while the service runs on is one.
TEST_F(ServiceTest, ATrayThatEndsWithTheStopIsNoErrorWhicheverTheServiceHearsFirst)
{
    enum class Step { TrayEnds, GroupSigint, GroupSigterm, ParentCloses };
    const struct {
        const char* name;
        std::vector<Step> steps;
        bool isStop;
    } cases[] = {
        {"a Ctrl-C to the group, which ends the tray", {Step::GroupSigint}, true},
        {"the tray's end, then SIGTERM to the group", {Step::TrayEnds, Step::GroupSigterm}, true},
        {"the tray's end, then the parent's", {Step::TrayEnds, Step::ParentCloses}, true},
        {"the parent's end, then the tray's", {Step::ParentCloses, Step::TrayEnds}, true},
        {"the tray's end alone", {Step::TrayEnds}, false},
    };
    const auto parentsForcedClose =
        std::chrono::milliseconds(HV::Async::ProcessPipe::kForcedCloseDelay.total_milliseconds());
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        ASSERT_TRUE(startService());
        TrayPipe pipe;
        ASSERT_TRUE(acceptTray(pipe));
        HV::Pipe::Descriptor& tray = pipe.tray;
        // The service's first status, left unread.
        ASSERT_TRUE(HV::Test::waitFor([&]() {
            char byte = 0;
            return ::recv(tray.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
        }, 10s));
        const pid_t service = m_service->pid();
        TrayHolder holder(tray.get(), service);
        ASSERT_NE(holder.pid(), 0);
        tray.reset();

        StoppedProcess paused(service);
        ASSERT_TRUE(paused.isStopped());
        ASSERT_TRUE(HV::Test::waitFor([&]() { return isStopped(service); }, 10s));
        for (const Step step : test.steps) {
            switch (step) {
            case Step::TrayEnds:
                ASSERT_TRUE(holder.end(SIGTERM));
                break;
            case Step::GroupSigint:
            case Step::GroupSigterm:
                ASSERT_EQ(::kill(-service, step == Step::GroupSigint ? SIGINT : SIGTERM), 0);
                break;
            case Step::ParentCloses:
                m_service->closeInput();
                break;
            }
        }
        ASSERT_TRUE(holder.awaitEnd());
        paused.resume();

        const std::string ended = " - Error in tray";
        if (!test.isStop) {
            EXPECT_TRUE(HV::Test::waitFor([&]() { return serviceLog().find(ended) != std::string::npos; }, 10s));
            m_service->closeInput();
        }
        const std::optional<int> exit = m_service->waitForExit(parentsForcedClose + HV::Test::leakCheckAllowance());
        EXPECT_EQ(exit, std::optional<int>(0)) << (exit ? std::string() : stuckService());

        // A service whose stop comes first may end before it reads the tray's end.
        const std::string log = serviceLog();
        const std::size_t ends = HV::Test::occurrences(log, ended);
        EXPECT_TRUE(test.isStop ? ends <= 1 : ends == 1) << log;
        // A fault is logged as the failed read's record and the stream's.
        std::size_t trayRecords = 0;
        for (const std::string& record : HV::Test::warningRecords(log))
            trayRecords += record.find(" in tray") != std::string::npos ? 1 : 0;
        EXPECT_EQ(trayRecords, test.isStop ? 0u : 2u) << log;
        m_service.reset();
        std::filesystem::remove_all(m_root.file("logs/HalvoSoftphoneService"));
    }
}

// The user's session, as logind would report it, read from a file by the
// service program built for this test.
class ServiceSessionTest : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        m_options.program = HV::Test::builtFile(HV_SESSION_SEAM_SERVICE_PROGRAM);
        m_options.environment["HV_SOFTPHONE_CI"] = std::nullopt;
        m_options.environment["HV_TEST_SESSION_STATE_FILE"] = m_root.file("session-state");
    }

    void setSessionState(const std::string& state)
    {
        ASSERT_TRUE(HV::Test::writeTextFile(m_root.file("session-state"), state + "\n"));
    }

    bool canConnect()
    {
        ClientOptions options;
        options.port = 8083;
        options.origin = HV::Test::testExtensionOrigin();
        RawClient client(options, 2s);
        return static_cast<bool>(client.open());
    }
};

TEST_F(ServiceSessionTest, TheEndpointFollowsTheUsersSession)
{
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    setSessionState("online");
    ASSERT_TRUE(startService());
    // Opened at start, closed by the first check about a second later.
    EXPECT_TRUE(HV::Test::waitFor([&]() { return !canConnect(); }, 30s));

    setSessionState("active");
    ASSERT_TRUE(HV::Test::waitFor([&]() { return canConnect(); }, 30s));
    RawClient& page = openPage();
    ASSERT_TRUE(page.write(HV::Test::getRequest("abc", "1", "softphone", "version")));
    ASSERT_TRUE(page.readUntil(versionAnswer("abc", "1")));

    // A session that can no longer be read counts as inactive: the page goes.
    ASSERT_EQ(::unlink(m_root.file("session-state").c_str()), 0);
    page.readUntilClosed();
    EXPECT_NE(page.error(), boost::asio::error::timed_out);
    EXPECT_TRUE(HV::Test::waitFor([&]() { return !canConnect(); }, 30s));

    // The parent's end still stops it in order.
    m_service->closeInput();
    EXPECT_EQ(m_service->waitForExit(60s + HV::Test::leakCheckAllowance()), std::optional<int>(0));
}

// What a page may send is bounded: a message at the bound reaches the engine
// (which answers that the body is too big for it), one a byte over closes its
// page with the code 1009 while another page is answered, and the log line of
// a large message holds a masked head and its size, not the whole.
TEST_F(ServiceTest, AMessageOverTheBoundClosesItsPageAndALargeOneIsLoggedByItsHead)
{
    ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    ASSERT_TRUE(startService());
    RawClient& other = openPage();
    const std::string password = "Pw-4d2f-never-logged";
    const std::string start = R"({"id":"1","password":")" + password + R"(","padding":")";
    const std::string body = start + std::string(HV::WebSocket::kPageMessageLimit - 4 - start.size() - 2, 'p') + "\"}";
    ASSERT_EQ(("abc|" + body).size(), HV::WebSocket::kPageMessageLimit);
    RawClient& page = openPage(30s);
    ASSERT_TRUE(page.write("abc|" + body));
    ASSERT_TRUE(page.readUntil(R"(abc|{"error":"Message too big, length = )" + std::to_string(body.size()) +
                               R"(","hostId":"","id":""})"));

    RawClient& over = openPage(30s);
    ASSERT_TRUE(over.write("def|" + body + "p"));
    ASSERT_TRUE(other.write(HV::Test::getRequest("xyz", "2", "softphone", "version")));
    ASSERT_TRUE(other.readUntil(versionAnswer("xyz", "2")));
    // The close frame comes first; the end of the TCP connection may then find
    // the rest of the message unread and reset it.
    over.readUntilClosed();
    EXPECT_EQ(over.closeReason().code, boost::beast::websocket::close_code::too_big) << over.error().message();
    // The page at the bound is served on.
    ASSERT_TRUE(page.write(HV::Test::getRequest("abc", "3", "softphone", "version")));
    ASSERT_TRUE(page.readUntil(versionAnswer("abc", "3")));

    const std::string logs = HV::Test::readLogFolder(m_root.file("logs/HalvoSoftphoneService"));
    const std::string head = "WEB SOCKET MESSAGE";
    const std::string size = "... (" + std::to_string(body.size()) + " bytes in all)";
    const std::size_t line = logs.find(size);
    ASSERT_NE(line, std::string::npos);
    const std::size_t lineStart = logs.rfind('\n', line) + 1;
    const std::string record = logs.substr(lineStart, logs.find('\n', line) - lineStart);
    EXPECT_NE(record.find(head), std::string::npos) << record.substr(0, 200);
    EXPECT_NE(record.find(R"({"id":"1","password":"*","padding":"ppp)"), std::string::npos) << record.substr(0, 200);
    EXPECT_LT(record.size(), HV::LogHead::kLimit + 200);
    EXPECT_EQ(logs.find(password), std::string::npos);
    EXPECT_EQ(logs.find(std::string(HV::LogHead::kLimit, 'p')), std::string::npos);
}

} // namespace
