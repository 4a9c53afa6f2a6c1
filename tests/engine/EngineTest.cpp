// The engine program driven over its three pipes by a real parent.

#include "HVBuildTree.h"
#include "HVTestEngineHarness.h"
#include "HVTestFiles.h"
#include "HVTestTempDir.h"
#include "Linux/HVDescriptor.h"
#include "HVTestWait.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using HV::Test::EngineHarness;
using HV::Test::engineGet;
using HV::Test::enginePost;
using HV::Test::parseJson;

namespace {

using HV::Test::kEngineReady;

// The single record text of a "log" event, empty for any other frame.
std::string logRecord(const std::string& frame)
{
    const boost::property_tree::ptree tree = parseJson(frame);
    if (tree.get("event.name", "") != "log" || tree.get("event.objectId", "") != "softphone")
        return {};
    const auto& data = tree.get_child("event.data");
    return data.size() == 1 ? data.front().second.data() : std::string();
}

// The body of an engine request calling objectId's method attrName with args.
std::string objectPost(const std::string& id, const std::string& objectId, const std::string& attrName,
                       const std::string& args)
{
    return R"({"id":")" + id + R"(","hostId":"h1","request":{"objectId":")" + objectId + R"(","attrName":")" +
           attrName + R"(","verb":"post","args":)" + args + "}}";
}

// A UDP socket bound to a free port of 127.0.0.1: a SIP peer that never answers.
class UdpListener {
public:
    UdpListener()
        : m_socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(m_socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(m_socket.get(), reinterpret_cast<sockaddr*>(&address), &size) == 0)
            m_port = ntohs(address.sin_port);
    }

    std::uint16_t port() const { return m_port; }

    // The next datagram; empty when none comes within the time.
    std::string receive(std::chrono::milliseconds time)
    {
        pollfd ready{m_socket.get(), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(time.count())) != 1)
            return {};
        std::string datagram(65536, '\0');
        const ssize_t size = ::recv(m_socket.get(), datagram.data(), datagram.size(), 0);
        datagram.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
        return datagram;
    }

private:
    HV::Descriptor m_socket;
    std::uint16_t m_port = 0;
};

class EngineTest : public ::testing::Test {
protected:
    EngineTest()
        : m_options(HV::Test::sandboxOptions(m_root, HV::Test::builtFile(HV_ENGINE_PROGRAM), "test-channel"))
    {
    }

    void TearDown() override { EXPECT_EQ(HV::Test::sanitizerReports(m_root), ""); }

    // Starts the engine and reads its first frame, which must be "ready".
    ::testing::AssertionResult startEngine() { return HV::Test::startEngine(m_engine, m_options, kEngineReady); }

    std::string answer(const std::string& request, std::vector<std::string>* events = nullptr)
    {
        return HV::Test::answer(m_engine, request, events);
    }

    std::string outputFile() const
    {
        std::string text;
        HV::Test::readTextFile(m_options.outputPath, text);
        return text;
    }

    std::string nextId() { return std::to_string(++m_lastId); }

    // The "response" of an answer, or a text that says there was none.
    static std::string responseOf(const std::string& answer)
    {
        return parseJson(answer).get("response", std::string("(none: ") + answer + ")");
    }

    // A new phone of the engine kind; its id, or what answered instead.
    std::string offlinePhone(const std::string& engine)
    {
        return responseOf(answer(
            enginePost(nextId(), "createPhone", R"({"contextId":"c","version":"12.5.4","engine":")" + engine + R"("})")));
    }

    // A new account of the phone in the test domain; its id, or what answered instead.
    std::string offlineAccount(const std::string& phone, const std::string& protocol, const std::string& proxy)
    {
        return responseOf(answer(objectPost(nextId(), phone, "account",
                                            R"({"username":"alice","password":"Pw-unres-7","domain":"sip.halvo.test",)"
                                            R"("proxy":")" + proxy + R"(","protocol":")" + protocol + R"("})")));
    }

    // Registers an account whose REGISTER fails as it is sent: the answer is
    // false, and the account's "registering" and "unregistered" and the
    // error logged about it came before it.
    void expectRegisterFailedAsSent(const std::string& account)
    {
        std::vector<std::string> events;
        EXPECT_EQ(responseOf(answer(objectPost(nextId(), account, "register", "{}"), &events)), "false");
        std::vector<std::string> states;
        bool failureLogged = false;
        for (const std::string& frame : events) {
            const boost::property_tree::ptree tree = parseJson(frame);
            if (tree.get("event.objectId", "") == account && tree.get("event.name", "") == "stateChanged")
                states.push_back(tree.get("event.data..", ""));
            const std::string record = logRecord(frame);
            failureLogged = failureLogged || (record.rfind("global [ERROR] ", 0) == 0 &&
                                              record.find(" - Failed registration of alice@") != std::string::npos);
        }
        EXPECT_EQ(states, (std::vector<std::string>{"registering", "unregistered"}));
        EXPECT_TRUE(failureLogged) << events.size() << " events before the answer";
    }

    HV::Test::TempDir m_root{"hv-engine"};
    EngineHarness::Options m_options;
    EngineHarness m_engine;
    int m_lastId = 0;
};

TEST_F(EngineTest, RequestsGetTheirExactAnswers)
{
    ASSERT_TRUE(m_engine.start(m_options));
    // A request already waiting during start-up is read after "ready".
    ASSERT_TRUE(m_engine.send(engineGet("0", "softphone", "version")));
    std::string frame;
    ASSERT_TRUE(m_engine.readFrameAfterLogs(frame));
    EXPECT_EQ(frame, kEngineReady);
    do {
        ASSERT_TRUE(m_engine.readFrame(frame));
    } while (HV::Test::isEngineEvent(frame));
    EXPECT_EQ(frame, R"({"hostId":"h1","id":"0","response":"12.5.4"})");

    const std::string head = R"({"id":"9","hostId":"h1","request":)";
    const struct {
        std::string request;
        std::string answer;
    } cases[] = {
        {engineGet("2", "softphone", "version"), R"({"hostId":"h1","id":"2","response":"12.5.4"})"},
        {R"({"id":"3","hostId":"h1","request":{"objectId":"softphone","attrName":"version","verb":"GeT"}})",
         R"({"hostId":"h1","id":"3","response":"12.5.4"})"},
        {R"({"id":42,"hostId":7,"extra":1,)"
         R"("request":{"objectId":"softphone","attrName":"version","verb":"get","x":[]}})",
         R"({"hostId":"7","id":"42","response":"12.5.4"})"},
        {engineGet("4", "softphone", "noSuchProperty"), R"({"hostId":"h1","id":"4","response":null})"},
        {enginePost("5", "noSuchMethod", "{}"), R"({"hostId":"h1","id":"5","response":null})"},
        {engineGet("6", "phone-77", "version"), R"({"error":"Unknown objectId","hostId":"h1","id":"6"})"},
        {enginePost("7", "setLogLevel", "{}"), R"({"hostId":"h1","id":"7","response":true})"},
        {enginePost("8", "setLogLevel", R"({"file":"TRACE"})"), R"({"hostId":"h1","id":"8","response":false})"},
        {enginePost("9", "setLogLevel", R"("debug")"),
         R"({"error":"Unknown application error","hostId":"h1","id":"9"})"},
        {R"({"request":{}})", R"({"error":"Missed messageId field","hostId":"","id":""})"},
        {R"({"id":true,"hostId":"h1","request":{}})", R"({"error":"Missed messageId field","hostId":"","id":""})"},
        {R"({"id":"NULL","hostId":"h1","request":{}})", R"({"error":"Missed messageId field","hostId":"","id":""})"},
        {R"({"id":"","hostId":"h1","request":{}})", R"({"error":"Missed messageId field","hostId":"","id":""})"},
        {R"({"id":"10","hostId":"h1"})", R"({"error":"Missed request field","hostId":"","id":"10"})"},
        {R"({"id":"11","hostId":"h1","request":"x"})", R"({"error":"Missed request field","hostId":"","id":"11"})"},
        {R"({"id":"12","request":{}})", R"({"error":"Missed hostId field","hostId":"","id":"12"})"},
        {head + R"({"attrName":"version","verb":"get"}})",
         R"({"error":"Missed objectId field","hostId":"h1","id":"9"})"},
        {head + R"({"objectId":"softphone","verb":"get"}})",
         R"({"error":"Missed attrName field","hostId":"h1","id":"9"})"},
        {head + R"({"objectId":"softphone","attrName":"version"}})",
         R"({"error":"Missed verb field","hostId":"h1","id":"9"})"},
        {head + R"({"objectId":"softphone","attrName":"version","verb":""}})",
         R"({"error":"Missed verb field","hostId":"h1","id":"9"})"},
        {head + R"({"objectId":"softphone","attrName":"version","verb":"put"}})",
         R"({"error":"Unexpected verb: put","hostId":"h1","id":"9"})"},
        {head + R"({"objectId":"softphone","attrName":"version","verb":"PoSt"}})",
         R"({"hostId":"h1","id":"9","response":null})"},
        {"", R"({"error":"<unspecified file>(1): expected value","hostId":"","id":""})"},
        {R"({"id":"13",)", R"({"error":"<unspecified file>(1): expected key string","hostId":"","id":""})"},
    };
    for (const auto& row : cases)
        EXPECT_EQ(answer(row.request), row.answer) << "request: " << row.request;

    // Still serving.
    EXPECT_EQ(answer(engineGet("14", "softphone", "version")), R"({"hostId":"h1","id":"14","response":"12.5.4"})");
}

TEST_F(EngineTest, EventsFromAnotherThreadNeverSplitAnAnswer)
{
    ASSERT_TRUE(startEngine());
    // Every record becomes a "log" event, written by the main event loop
    // thread while the request thread writes its answers.
    ASSERT_EQ(answer(enginePost("0", "setLogLevel", R"({"event":"trace"})")),
              R"({"hostId":"h1","id":"0","response":true})");
    // The events of the first requests may come late: the main loop can still
    // be busy with the engine's start while the request thread answers.
    std::size_t events = 0;
    for (int i = 1; i <= 200 || (events <= 200 && i <= 5000); ++i) {
        std::vector<std::string> frames;
        const std::string id = std::to_string(i);
        ASSERT_EQ(answer(engineGet(id, "softphone", "version"), &frames),
                  R"({"hostId":"h1","id":")" + id + R"(","response":"12.5.4"})");
        for (const std::string& frame : frames) {
            ASSERT_NO_THROW(parseJson(frame)) << frame;
            EXPECT_FALSE(logRecord(frame).empty()) << frame;
        }
        events += frames.size();
    }
    EXPECT_GT(events, 200u);
}

TEST_F(EngineTest, WarningsAndErrorsBecomeLogEventsUntilSwitchedOff)
{
    ASSERT_TRUE(startEngine());
    std::vector<std::string> frames;
    ASSERT_EQ(answer(engineGet("1", "nothing-1", "version"), &frames),
              R"({"error":"Unknown objectId","hostId":"h1","id":"1"})");
    // The event may come after the answer.
    std::string record;
    for (const std::string& frame : frames)
        record += logRecord(frame);
    if (record.empty()) {
        std::string frame;
        ASSERT_TRUE(m_engine.readFrame(frame));
        record = logRecord(frame);
    }
    EXPECT_EQ(record.rfind("global [ERROR] ", 0), 0u) << record;
    EXPECT_NE(record.find(" - Object (nothing-1) is not found\n\t^^^ from: "), std::string::npos) << record;
    EXPECT_NE(record.find(",\n\t^^^ at: "), std::string::npos) << record;
    EXPECT_EQ(record.back(), '\n');

    EXPECT_EQ(answer(enginePost("2", "setLogLevel", R"({"event":"Warn"})")),
              R"({"hostId":"h1","id":"2","response":false})");
    EXPECT_EQ(answer(enginePost("3", "setLogLevel", R"({"event":"none"})")),
              R"({"hostId":"h1","id":"3","response":true})");
    frames.clear();
    EXPECT_EQ(answer(engineGet("4", "nothing-2", "version"), &frames),
              R"({"error":"Unknown objectId","hostId":"h1","id":"4"})");
    EXPECT_TRUE(frames.empty());
    EXPECT_TRUE(m_engine.isQuiet(300ms));
}

TEST_F(EngineTest, OversizeRequestIsAnsweredAndTheEngineGoesOn)
{
    ASSERT_TRUE(startEngine());
    ASSERT_TRUE(m_engine.send(std::string(5000, 'x')));
    std::vector<std::string> events;
    std::string frame;
    do {
        ASSERT_TRUE(m_engine.readFrame(frame));
    } while (HV::Test::isEngineEvent(frame));
    EXPECT_EQ(frame, R"({"error":"Message too big, length = 5000","hostId":"","id":""})");

    // 4096 is one too many; 4095 is served.
    const std::string request = engineGet("1", "softphone", "version");
    std::string padded = request.substr(0, request.size() - 1) + R"(,"pad":")";
    EXPECT_EQ(answer(padded + std::string(4096 - padded.size() - 2, 'p') + "\"}"),
              R"({"error":"Message too big, length = 4096","hostId":"","id":""})");
    EXPECT_EQ(answer(padded + std::string(4095 - padded.size() - 2, 'p') + "\"}"),
              R"({"hostId":"h1","id":"1","response":"12.5.4"})");
    EXPECT_EQ(answer(engineGet("2", "softphone", "version")), R"({"hostId":"h1","id":"2","response":"12.5.4"})");
}

TEST_F(EngineTest, FrameWrittenInPiecesIsReadWhole)
{
    ASSERT_TRUE(startEngine());
    const std::string frame = HV::Test::engineFrame(engineGet("1", "softphone", "version"));
    for (const std::size_t cut : {std::size_t(2), std::size_t(4), std::size_t(30)}) {
        ASSERT_TRUE(m_engine.sendBytes(frame.substr(0, cut)));
        std::this_thread::sleep_for(100ms);
        std::string text;
        ASSERT_TRUE(m_engine.sendBytes(frame.substr(cut)));
        do {
            ASSERT_TRUE(m_engine.readFrame(text));
        } while (HV::Test::isEngineEvent(text));
        EXPECT_EQ(text, R"({"hostId":"h1","id":"1","response":"12.5.4"})") << "cut at " << cut;
    }
}

TEST_F(EngineTest, ClosingTheInputEndsTheEngineWithCodeZero)
{
    ASSERT_TRUE(startEngine());
    EXPECT_EQ(answer(engineGet("1", "softphone", "version")), R"({"hostId":"h1","id":"1","response":"12.5.4"})");
    m_engine.closeInput();
    EXPECT_EQ(m_engine.waitForExit(), 0) << m_engine.process().describe();

    // Nothing but events after the last answer; nothing at all on the error pipe.
    for (;;) {
        std::string frame;
        if (!m_engine.readFrame(frame, 30s))
            break;
        EXPECT_TRUE(HV::Test::isEngineEvent(frame)) << frame;
    }
    EXPECT_TRUE(m_engine.readEnd(30s, EngineHarness::Error));

    // The logger was shut down: only compressed files are left.
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(m_root.file("logs") + "/HalvoSoftphone"))
        files.push_back(entry.path().filename().string());
    ASSERT_FALSE(files.empty());
    for (const std::string& name : files)
        EXPECT_EQ(name.substr(name.size() - 3), ".gz") << name;
}

TEST_F(EngineTest, OldLogFilesAreRemovedOnceTheEngineIsUp)
{
    const std::filesystem::path folder = m_root.file("logs") + "/HalvoSoftphone";
    std::filesystem::create_directories(folder);
    const auto now = std::filesystem::file_time_type::clock::now();
    for (const auto& [name, age] : {std::pair{"old", 5 * 24h}, std::pair{"recent", 3 * 24h}}) {
        std::ofstream(folder / name) << "x";
        std::filesystem::last_write_time(folder / name, now - age);
    }
    ASSERT_TRUE(startEngine());
    EXPECT_EQ(answer(engineGet("1", "softphone", "version")), R"({"hostId":"h1","id":"1","response":"12.5.4"})");

    const auto deadline = HV::Test::deadlineAfter(10s);
    while (std::filesystem::exists(folder / "old") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(std::filesystem::exists(folder / "old"));
    EXPECT_TRUE(std::filesystem::exists(folder / "recent"));
}

TEST_F(EngineTest, ExitSignalIsOneFrameOnTheErrorPipe)
{
    const std::string version = m_root.makeFolder("bin/12.5.4");
    ASSERT_TRUE(HV::Test::installFakeVersion(version));
    ASSERT_TRUE(startEngine());

    EXPECT_EQ(answer(enginePost("1", "switchTo", R"("9.9.9")")), R"({"hostId":"h1","id":"1","response":false})");
    EXPECT_TRUE(m_engine.isQuiet(200ms, EngineHarness::Error));

    EXPECT_EQ(answer(enginePost("2", "switchTo", R"("12.5.4")")), R"({"hostId":"h1","id":"2","response":true})");
    std::string bytes;
    ASSERT_TRUE(m_engine.readBytes(bytes, 10, 30s, EngineHarness::Error));
    EXPECT_EQ(bytes, std::string("\x06\x00\x00\x00", 4) + "12.5.4");
    EXPECT_TRUE(m_engine.isQuiet(200ms, EngineHarness::Error));
}

// An engine that cannot make its log folder (its path, or that of the log
// folder, taken by a file) or finds a link in its place serves as ever, and
// says why once on its error pipe, in a notice its parent never takes for a
// version to restart with. Nothing is written or removed where the link
// leads.
TEST_F(EngineTest, WithoutItsLogFolderTheEngineServesAndSaysSoOnce)
{
    const std::string taken = m_root.file("taken");
    ASSERT_TRUE(HV::Test::writeTextFile(taken, ""));
    ASSERT_TRUE(HV::Test::writeTextFile(m_root.file("logs/HalvoSoftphone"), ""));
    const std::string linked = m_root.makeFolder("linked");
    const std::string elsewhere = m_root.makeFolder("elsewhere");
    const std::string usersFile = elsewhere + "/six-days-old";
    ASSERT_TRUE(HV::Test::writeTextFile(usersFile, "the user's"));
    std::filesystem::last_write_time(usersFile,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(6 * 24));
    std::filesystem::create_directory_symlink(elsewhere, linked + "/HalvoSoftphone");
    for (const std::string& logs : {m_root.file("logs"), taken, linked}) {
        SCOPED_TRACE(logs);
        EngineHarness engine;
        EngineHarness::Options options = m_options;
        options.environment["HV_SOFTPHONE_LOG_DIR"] = logs;
        ASSERT_TRUE(HV::Test::startEngine(engine, options, kEngineReady)) << engine.process().describe();
        EXPECT_EQ(HV::Test::answer(engine, engineGet("1", "softphone", "version")),
                  R"({"hostId":"h1","id":"1","response":"12.5.4"})");
        EXPECT_EQ(HV::Test::answer(engine, enginePost("2", "setLogLevel", R"({"file":"debug","event":"error"})")),
                  R"({"hostId":"h1","id":"2","response":true})");

        std::string notice;
        ASSERT_TRUE(engine.readFrame(notice, 30s, EngineHarness::Error));
        EXPECT_EQ(notice.rfind("notice: no log file: ", 0), 0u) << notice;
        EXPECT_NE(notice.find(logs), std::string::npos) << notice;
        EXPECT_TRUE(engine.isQuiet(200ms, EngineHarness::Error));
        engine.closeInput();
        EXPECT_EQ(engine.waitForExit(), 0) << engine.process().describe();
    }
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(elsewhere))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"six-days-old"});
    std::string text;
    EXPECT_TRUE(HV::Test::readTextFile(usersFile, text));
    EXPECT_EQ(text, "the user's");
}

TEST_F(EngineTest, ParentThatNeverListensLeavesTheInheritedStreams)
{
    // No pipe at all, then only two of the three: the engine binds none, runs
    // on the streams it inherited (its input /dev/null) and ends.
    using Pipes = std::vector<EngineHarness::Pipe>;
    for (const Pipes& pipes : {Pipes{}, Pipes{EngineHarness::Out, EngineHarness::Error}}) {
        EngineHarness engine;
        EngineHarness::Options options = m_options;
        options.pipes = pipes;
        std::filesystem::remove(options.outputPath);
        ASSERT_TRUE(engine.spawn(options));
        ASSERT_TRUE(engine.connect(30s));
        EXPECT_EQ(engine.waitForExit(20s), 0) << engine.process().describe();
        if (!pipes.empty()) {
            EXPECT_TRUE(engine.readEnd(30s, EngineHarness::Out));
            EXPECT_TRUE(engine.readEnd(30s, EngineHarness::Error));
        }
        // The same framed protocol on the inherited output.
        EXPECT_EQ(HV::Test::firstFrameAfterLogs(outputFile()), kEngineReady);
    }
}

TEST_F(EngineTest, DebugMarkerStopsTheEngineBeforeItOpensThePipes)
{
    ASSERT_TRUE(HV::Test::writeTextFile(m_root.file("bin/softphone.debug"), ""));
    ASSERT_TRUE(m_engine.spawn(m_options));
    const pid_t pid = m_engine.pid();

    // Stopped, with its process id on its standard error.
    const auto stopped = [pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto end = text.rfind(')');
        return end != std::string::npos && text.size() > end + 2 && text[end + 2] == 'T';
    };
    const auto deadline = HV::Test::deadlineAfter(10s);
    while (!stopped() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(stopped());
    EXPECT_NE(outputFile().find("PID: " + std::to_string(pid)), std::string::npos) << outputFile();
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(m_engine.hasPendingConnection(EngineHarness::Out));

    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    ASSERT_TRUE(m_engine.connect());
    std::string first;
    ASSERT_TRUE(m_engine.readFrameAfterLogs(first));
    EXPECT_EQ(first, kEngineReady);
}

TEST_F(EngineTest, AnAccountDomainBeyondAHostNameNeverReachesTheNetwork)
{
    UdpListener peer;
    ASSERT_NE(peer.port(), 0);
    const std::string port = std::to_string(peer.port());
    ASSERT_TRUE(startEngine());
    ASSERT_EQ(answer(enginePost("p", "createPhone", R"({"contextId":"c","version":"12.5.4","engine":"pjsip"})")),
              R"({"hostId":"h1","id":"p","response":"phone-1"})");
    const auto account = [this](const std::string& domain, const std::string& proxy) {
        return answer(objectPost("a", "phone-1", "account",
                                 R"({"username":"dx","password":"Kd01","protocol":"udp","domain":")" + domain +
                                     R"(","proxy":")" + proxy + R"("})"));
    };

    // Each names the peer through a URI parameter, a header or a user part
    // behind text that ends in ".halvo.test".
    for (const std::string& domain : {"127.0.0.1:" + port + ";x=.halvo.test", "127.0.0.1:" + port + "?x=.halvo.test",
                                     "dx:Kd01@127.0.0.1:" + port + ";x=.halvo.test"}) {
        const std::string made = account(domain, "");
        EXPECT_EQ(made, R"({"hostId":"h1","id":"a","response":null})") << domain;
        const std::string id = parseJson(made).get("response", "");
        if (!id.empty())
            answer(objectPost("r", id, "register", "{}"));
    }

    // An accepted account registering through the peer as its proxy: its
    // REGISTER is the first datagram the peer gets.
    const std::string id = parseJson(account("sip.halvo.test", "127.0.0.1:" + port)).get("response", "");
    ASSERT_EQ(id.rfind("account-", 0), 0u) << id;
    EXPECT_EQ(answer(objectPost("r", id, "register", "{}")), R"({"hostId":"h1","id":"r","response":true})");
    const std::string first = peer.receive(EngineHarness::kTimeout);
    EXPECT_EQ(first.substr(0, first.find("\r\n")), "REGISTER sip:sip.halvo.test;transport=UDP SIP/2.0") << first;
}

} // namespace

// An engine in a network namespace of its own: no name server answers there,
// as on a machine without network, so a registrar's name fails to resolve
// while the REGISTER is being sent. Each engine reports the failure once, on
// the account (its state and its error), before the answer to register, and
// serves on.
TEST_F(EngineTest, AnUnresolvableRegistrarFailsTheAccountAndTheEngineServesOn)
{
    m_options.launcher = {"unshare", "--net", "--"};
    ASSERT_TRUE(startEngine());
    for (const std::string engine : {"pjsip", "counterpath"}) {
        const std::string phone = offlinePhone(engine);
        ASSERT_EQ(phone.rfind("phone-", 0), 0u) << phone;
        for (const std::string protocol : {"udp", "tcp", "tls"}) {
            // No proxy: the domain is resolved; with one, the proxy's name. An
            // address needs no name server, but the namespace has no route.
            for (const std::string proxy : {"", "proxy.halvo.test", "127.0.0.1:9"}) {
                SCOPED_TRACE(engine + " " + protocol + " proxy '" + proxy + "'");
                const std::string account = offlineAccount(phone, protocol, proxy);
                ASSERT_EQ(account.rfind("account-", 0), 0u) << account;
                expectRegisterFailedAsSent(account);
                const std::string state = answer(engineGet(nextId(), account, "state"));
                EXPECT_EQ(responseOf(state), "unregistered") << state;
                const boost::property_tree::ptree error = parseJson(answer(engineGet(nextId(), account, "error")));
                EXPECT_EQ(error.get("response.what", ""), "Registration is failed") << account;
                EXPECT_NE(error.get("response.details", ""), "") << account;
            }
        }
    }
    EXPECT_EQ(answer(engineGet("v", "softphone", "version")), R"({"hostId":"h1","id":"v","response":"12.5.4"})");
    m_engine.closeInput();
    EXPECT_EQ(m_engine.waitForExit(), 0);
}

// The same, again and again on one account of each transport: the page never
// has the answer before what the request caused (a page that shows
// "registering" on the answer and waits for "stateChanged" would wait for
// ever).
TEST_F(EngineTest, ARegisterThatFailsAsItIsSentIsAnsweredAfterItsEventsEveryTime)
{
    m_options.launcher = {"unshare", "--net", "--"};
    ASSERT_TRUE(startEngine());
    constexpr int kRounds = 10;
    for (const std::string engine : {"pjsip", "counterpath"}) {
        const std::string phone = offlinePhone(engine);
        ASSERT_EQ(phone.rfind("phone-", 0), 0u) << phone;
        for (const std::string protocol : {"udp", "tcp", "tls"}) {
            const std::string account = offlineAccount(phone, protocol, "");
            ASSERT_EQ(account.rfind("account-", 0), 0u) << account;
            for (int round = 1; round <= kRounds; ++round) {
                SCOPED_TRACE(engine + " " + protocol + " round " + std::to_string(round));
                expectRegisterFailedAsSent(account);
            }
        }
    }
}
