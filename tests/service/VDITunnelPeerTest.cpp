// Two real services in two network namespaces joined by a veth pair: B, in
// local mode with the real engine, plays the service on the VDI client
// machine; A, in VDI mode, relays the pages of its namespace (this test's
// own) to B over mutual TLS. The client machine is found by the predefined
// address, or by the Citrix ICA values of the registry store and a real
// connection to port 2598.

#include "HVBuildTree.h"
#include "HVPrivateNetwork.h"
#include "HVServiceReplies.h"
#include "HVServiceTestSupport.h"
#include "HVTestEngineHarness.h"
#include "HVTestFiles.h"
#include "HVTestTempDir.h"
#include "HVTestUser.h"
#include "HVWebSocketTestSupport.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using HV::Test::ClientOptions;
using HV::Test::EngineHarness;
using HV::Test::RawClient;
using namespace std::chrono_literals;
using boost::asio::ip::tcp;

using HV::Test::g_privateNetwork;
using HV::Test::kConnectedSuccess;
using HV::Test::versionAnswer;

// The test's own addresses on the veth pair (a documentation range).
const std::string kAddressA = "192.0.2.1";
const std::string kAddressB = "192.0.2.2";


std::string broadcastError(const std::string& what)
{
    return R"(Broadcast|{"communicationError":{"what":")" + what + R"("}})";
}

::testing::AssertionResult run(const std::vector<std::string>& argv)
{
    const auto outcome = HV::Test::runCommand({argv, {}, {}, {}});
    if (!outcome.exitStatus || *outcome.exitStatus != 0) {
        std::string text;
        for (const auto& arg : argv)
            text += arg + " ";
        return ::testing::AssertionFailure() << text << "failed: " << outcome.error << outcome.output;
    }
    return ::testing::AssertionSuccess();
}

const HV::Test::TestCertificates& certificates()
{
    static const HV::Test::TestCertificates made;
    return made;
}

// One service program with folders of its own and its installation's TLS files.
struct ServiceSide {
    ServiceSide(const HV::Test::TempDir& root, const std::string& name, const std::string& program)
        : folder(root.file(name))
    {
        for (const char* sub : {"", "/logs", "/bin", "/data", "/home", "/work", "/registry"})
            ::mkdir((folder + sub).c_str(), 0700);
        options.program = program;
        options.environment = {{"XDG_RUNTIME_DIR", root.file("run")},
                               {"HV_SOFTPHONE_LOG_DIR", folder + "/logs"},
                               {"__HV_PRODUCT_BIN_DIR", folder + "/bin"},
                               {"__HV_PRODUCT_INSTALLATION_DIR", folder + "/work"},
                               {"XDG_DATA_HOME", folder + "/data"},
                               {"HOME", folder + "/home"},
                               {"HV_SOFTPHONE_REGISTRY_DIR", folder + "/registry"},
                               {"HV_SOFTPHONE_CI", "1"},
                               {"HV_SOFTPHONE_VDI_REMOTE_IP", std::nullopt},
                               {"HV_SOFTPHONE_ENGINE_IDLE_TIMEOUT", std::nullopt}};
        options.workingDirectory = folder + "/work";
        options.outputPath = folder + "/output.txt";
    }

    // The installation presents certificate (with its key) and trusts the
    // test CA; its chain file lists the certificates of listed after the CA.
    bool useCertificate(const std::string& name, const std::vector<std::string>& listed = {})
    {
        std::string chain, text, key;
        for (const std::string& file : std::vector<std::string>{name, "ca"}) {
            if (!HV::Test::readTextFile(certificates().file(file + ".crt"), text))
                return false;
            chain += text;
        }
        for (const std::string& other : listed) {
            if (!HV::Test::readTextFile(certificates().file(other + ".crt"), text))
                return false;
            chain += text;
        }
        return HV::Test::readTextFile(certificates().file(name + ".key"), key) &&
               HV::Test::writeTextFile(folder + "/work/vdi.crt", chain) &&
               HV::Test::writeTextFile(folder + "/work/vdi.key", key);
    }

    ::testing::AssertionResult start()
    {
        harness = std::make_unique<EngineHarness>();
        return HV::Test::startService(*harness, options);
    }

    ::testing::AssertionResult expectStatus(const std::string& expected)
    {
        return HV::Test::expectStatus(*harness, expected);
    }

    // The parent's end: the service stops in order, by itself (however
    // slowly a loaded machine runs a sanitizer's exit).
    ::testing::AssertionResult stop()
    {
        harness->closeInput();
        const auto code = harness->waitForExit(60s + HV::Test::leakCheckAllowance());
        harness.reset();
        if (code != std::optional<int>(0))
            return ::testing::AssertionFailure() << "exit " << (code ? std::to_string(*code) : "none");
        return ::testing::AssertionSuccess();
    }

    std::string logs() const { return HV::Test::readLogFolder(folder + "/logs"); }

    ::testing::AssertionResult registry(const std::vector<std::string>& args) const
    {
        std::vector<std::string> argv{HV::Test::builtFile(HV_REGISTRY_PROGRAM)};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto outcome = HV::Test::runCommand({argv, {{"HV_SOFTPHONE_REGISTRY_DIR", folder + "/registry"}}, {}, {}});
        if (!outcome.exitStatus || *outcome.exitStatus != 0)
            return ::testing::AssertionFailure() << "hv-registry failed: " << outcome.error << outcome.output;
        return ::testing::AssertionSuccess();
    }

    std::string folder;
    EngineHarness::Options options;
    std::unique_ptr<EngineHarness> harness;
};

class VDITunnelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(g_privateNetwork) << "the test needs a network namespace of its own";
        ASSERT_TRUE(certificates().isValid());
        m_root.makeFolder("run");

        // Namespace B: a child that holds it; the veth pair joins it to ours.
        HV::Test::ChildOptions holder;
        holder.argv = {"unshare", "--net", "sleep", "600"};
        ASSERT_TRUE(m_namespaceB.start(holder));
        const std::string ownNamespace = namespaceOf("self");
        ASSERT_TRUE(HV::Test::waitFor([&] {
            const std::string other = namespaceOf(std::to_string(m_namespaceB.pid()));
            return !other.empty() && other != ownNamespace;
        }));
        const std::string vethA = vethName();
        const std::string vethB = "hvb" + std::to_string(::getpid() % 100000);
        // The pair of an earlier test goes with its namespace, but not at once.
        (void)run({"ip", "link", "del", vethA});
        ASSERT_TRUE(run({"ip", "link", "add", vethA, "type", "veth", "peer", "name", vethB, "netns",
                         std::to_string(m_namespaceB.pid())}));
        ASSERT_TRUE(run({"ip", "addr", "add", kAddressA + "/24", "dev", vethA}));
        ASSERT_TRUE(run({"ip", "link", "set", vethA, "up"}));
        ASSERT_TRUE(inB({"ip", "addr", "add", kAddressB + "/24", "dev", vethB}));
        ASSERT_TRUE(inB({"ip", "link", "set", vethB, "up"}));
        ASSERT_TRUE(inB({"ip", "link", "set", "lo", "up"}));

        // B: the service of the client machine, with the engine of the build.
        const std::string wrapper = m_root.file("service-in-b.sh");
        ASSERT_TRUE(HV::Test::writeTextFile(wrapper, "#!/bin/sh\nexec nsenter --net=" + namespacePath() + " -- " +
                                                         HV::Test::builtFile(HV_SERVICE_PROGRAM) + "\n"));
        ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
        m_b = std::make_unique<ServiceSide>(m_root, "b", wrapper);
        ASSERT_TRUE(HV::Test::installEngine(m_b->folder + "/bin", "12.5.4"));
        ASSERT_TRUE(m_b->useCertificate("vdi"));

        // A: the service of the virtual desktop, without an engine.
        m_a = std::make_unique<ServiceSide>(m_root, "a", HV::Test::builtFile(HV_SERVICE_PROGRAM));
        m_a->options.environment["HV_SOFTPHONE_VDI_REMOTE_IP"] = kAddressB;
        ASSERT_TRUE(m_a->useCertificate("vdi"));
    }

    void TearDown() override
    {
        m_pages.clear();
        m_a.reset();
        m_b.reset();
        (void)run({"ip", "link", "del", vethName()});
    }

    static std::string vethName() { return "hva" + std::to_string(::getpid() % 100000); }

    std::string namespacePath() const { return "/proc/" + std::to_string(m_namespaceB.pid()) + "/ns/net"; }

    static std::string namespaceOf(const std::string& process)
    {
        char target[256] = {};
        const ssize_t n = ::readlink(("/proc/" + process + "/ns/net").c_str(), target, sizeof target - 1);
        return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
    }

    ::testing::AssertionResult inB(std::vector<std::string> argv)
    {
        argv.insert(argv.begin(), {"nsenter", "--net=" + namespacePath(), "--"});
        return run(argv);
    }

    RawClient& openPage()
    {
        ClientOptions options;
        options.port = 8083;
        options.origin = HV::Test::testExtensionOrigin();
        m_pages.push_back(std::make_unique<RawClient>(options, 60s));
        EXPECT_TRUE(m_pages.back()->open());
        return *m_pages.back();
    }

    // Starts B and A, sends one page's version request and stops both: the
    // page reads the answer when the tunnel is made, else that it cannot be.
    ::testing::AssertionResult askThroughTheTunnel(bool isMade)
    {
        for (ServiceSide* side : {m_b.get(), m_a.get()}) {
            if (auto started = side->start(); !started)
                return started;
        }
        RawClient& page = openPage();
        auto asked = page.write(HV::Test::getRequest("abc", "1", "softphone", "version"));
        if (asked)
            asked = page.readUntil(isMade ? versionAnswer("abc", "1")
                                          : broadcastError("unable to connect to vdi client"));
        m_pages.clear();
        for (ServiceSide* side : {m_a.get(), m_b.get()}) {
            if (auto stopped = side->stop(); asked && !stopped)
                asked = stopped;
        }
        return asked;
    }

    // The services started later must not hold the test's sockets open.
    static void keepFromChildren(int descriptor) { ::fcntl(descriptor, F_SETFD, FD_CLOEXEC); }

    // A listener of the test on port of its own address.
    static std::unique_ptr<tcp::acceptor> listenOn(boost::asio::io_context& io, unsigned short port)
    {
        auto acceptor =
            std::make_unique<tcp::acceptor>(io, tcp::endpoint(boost::asio::ip::make_address(kAddressA), port));
        keepFromChildren(acceptor->native_handle());
        return acceptor;
    }

    // A connection from B's namespace to port of our own address, made on a
    // thread that enters B's namespace; the socket stays in B's.
    std::unique_ptr<tcp::socket> connectFromB(boost::asio::io_context& io, unsigned short port)
    {
        auto socket = std::make_unique<tcp::socket>(io);
        std::thread([&] {
            const int fd = ::open(namespacePath().c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
                ADD_FAILURE() << "setns failed";
                if (fd >= 0)
                    ::close(fd);
                return;
            }
            ::close(fd);
            boost::system::error_code error;
            socket->connect(tcp::endpoint(boost::asio::ip::make_address(kAddressA), port), error);
            EXPECT_FALSE(error) << error.message();
            keepFromChildren(socket->native_handle());
        }).join();
        return socket;
    }

    HV::Test::TempDir m_root{"hv-vdi"};
    HV::Test::ChildProcess m_namespaceB;
    std::unique_ptr<ServiceSide> m_a;
    std::unique_ptr<ServiceSide> m_b;
    std::vector<std::unique_ptr<RawClient>> m_pages;
};

TEST_F(VDITunnelTest, PagesGetTheAnswersOfTheRemoteEngineAndHearOfItsEnd)
{
    ASSERT_TRUE(m_b->start());
    ASSERT_TRUE(m_a->start());
    RawClient& first = openPage();
    RawClient& second = openPage();

    ASSERT_TRUE(first.write(HV::Test::getRequest("abc", "1", "softphone", "version")));
    ASSERT_TRUE(first.readUntil(versionAnswer("abc", "1")));
    ASSERT_TRUE(second.write(HV::Test::getRequest("def", "2", "softphone", "version")));
    ASSERT_TRUE(second.readUntil(versionAnswer("def", "2")));
    // A channel at the bound is over it with the page's address added: A
    // keeps it from B, which would close the tunnel of every page.
    ASSERT_TRUE(second.write(HV::Test::getRequest("a-b-c-d-e-f-g-h-i-j-k-l-m-n-o-p", "4", "softphone", "version")));
    EXPECT_TRUE(HV::Test::waitFor(
        [&] { return m_a->logs().find("Message dropped: its channel [a, b, c") != std::string::npos; }, 10s));
    ASSERT_TRUE(first.write(HV::Test::getRequest("abc", "5", "softphone", "version")));
    std::vector<std::string> skipped;
    ASSERT_TRUE(first.readUntil(versionAnswer("abc", "5"), &skipped));
    for (const std::string& text : skipped)
        EXPECT_EQ(text.find("communicationError"), std::string::npos) << text;
    // The engines run behind B, one a channel, named after both hops.
    std::vector<std::string> identifiers;
    for (pid_t pid : HV::Test::childProcesses(m_b->harness->pid(), m_b->folder + "/bin/12.5.4/HalvoSoftphone"))
        identifiers.push_back(HV::Test::environmentOf(pid)["__HV_SOFTPHONE_IDENTIFIER"]);
    std::sort(identifiers.begin(), identifiers.end());
    EXPECT_EQ(identifiers, (std::vector<std::string>{"abc-127.0.0.1-" + kAddressA, "def-127.0.0.1-" + kAddressA}));

    // B goes: every page hears of it.
    ASSERT_TRUE(m_b->stop());
    ASSERT_TRUE(first.readUntil(broadcastError("native app disconnected")));
    ASSERT_TRUE(second.readUntil(broadcastError("native app disconnected")));

    // B is back: the next message makes a new tunnel.
    ASSERT_TRUE(m_b->start());
    ASSERT_TRUE(first.write(HV::Test::getRequest("abc", "3", "softphone", "version")));
    ASSERT_TRUE(first.readUntil(versionAnswer("abc", "3")));

    ASSERT_TRUE(m_a->stop());
    const std::string logs = m_a->logs();
    EXPECT_NE(logs.find("Running in VDI mode"), std::string::npos);
    EXPECT_NE(logs.find("Connected to remote service, web socket session: " + kAddressB + ":8083"), std::string::npos);
}

// The client machine's service repairs what its engine writes before it goes
// into the tunnel, whose end on the desktop ends the connection at a text
// frame that is not UTF-8, as the pages' browsers do: the desktop's page reads
// the answer with U+FFFD in place of the invalid bytes, and the tunnel stays.
TEST_F(VDITunnelTest, AnEnginesTextThatIsNotUtf8CrossesTheTunnelRepaired)
{
    std::filesystem::remove_all(m_b->folder + "/bin/12.5.4");
    ASSERT_TRUE(HV::Test::installEngine(m_b->folder + "/bin", "12.5.4",
                                        HV::Test::builtFile(HV_RAW_ANSWER_ENGINE_PROGRAM)));
    m_b->options.environment["HV_TEST_ENGINE_ANSWER"] = "{\"hostId\":\"h1\",\"id\":\"1\",\"response\":\"Caro\x9A\xFF\"}";
    ASSERT_TRUE(m_b->start());
    ASSERT_TRUE(m_a->start());
    RawClient& page = openPage();

    const std::string repaired = R"(abc|{"hostId":"h1","id":"1","response":"Caro)" "\xEF\xBF\xBD\xEF\xBF\xBD\"}";
    for (const char* id : {"1", "2"}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(page.write(HV::Test::getRequest("abc", id, "softphone", "version")));
        std::vector<std::string> skipped;
        ASSERT_TRUE(page.readUntil(repaired, &skipped));
        EXPECT_TRUE(skipped.empty()) << skipped.front();
    }
    EXPECT_EQ(HV::Test::occurrences(m_a->logs(), "Disconnected from remote service"), 0u);
    EXPECT_TRUE(HV::Test::waitFor(
        [&] { return HV::Test::occurrences(m_b->logs(), "wrote text that is not UTF-8") == 1; }));
}

// Random passwords through the tunnel in both directions: a page's account
// request (a password, a proxy's) goes to the client machine's engine, which
// registers through the proxy and relays its records (the REGISTER's dump
// among them) and its answers (the proxy read back) to the desktop; and a
// message of the page that never arrives whole (cut, closed in the middle,
// binary, over the bound). No piece of 4 bytes of a password is in a log of
// either service or the engine (gzip parts read whole) or in a "log" event,
// and the desktop's service logs the relayed REGISTER, which it reads as an
// engine's record, with its request line and headers.
TEST_F(VDITunnelTest, NoPieceOfAPasswordCrossesTheTunnelIntoALogAndARelayedSipDumpKeepsItsHeaders)
{
    ASSERT_TRUE(m_b->start());
    ASSERT_TRUE(m_a->start());
    RawClient& page = openPage();
    const std::vector<std::string> passwords = HV::Test::randomPasswords(8, 91);
    std::size_t next = 0;
    const auto password = [&] { return HV::Test::jsonText(passwords[next++ % passwords.size()]); };
    HV::Test::PageRequests requests(page);

    EXPECT_NE(requests.ask("softphone", "setLogLevel", R"({"file":"trace","event":"debug"})")
                  .find(R"("response":true)"),
              std::string::npos);
    const std::string phone = HV::Test::responseOf(
        requests.ask("softphone", "createPhone", R"({"contextId":"c","version":"12.5.4","engine":"pjsip"})"),
        "phone-");
    ASSERT_FALSE(phone.empty()) << requests.received();
    const std::string account = HV::Test::responseOf(
        requests.ask(phone, "account",
                     R"({"username":"alice","password":")" + password() +
                         R"(","domain":"sip.halvo.test","proxy":"px:)" + password() +
                         R"(@127.0.0.1:5999","protocol":"udp"})"),
        "account-");
    ASSERT_FALSE(account.empty()) << requests.received();
    requests.ask(account, "register", "{}");
    EXPECT_NE(requests.get(account, "proxy").find(R"("response":")"), std::string::npos) << requests.received();
    // As the record's JSON string writes it.
    const std::string registerLine = R"(\nREGISTER sip:sip.halvo.test;transport=UDP SIP\/2.0\r\n)";
    std::string relayed; // A's line of the relayed REGISTER
    EXPECT_TRUE(HV::Test::waitFor(
        [&] {
            std::istringstream lines(m_a->logs());
            for (std::string line; std::getline(lines, line);) {
                if (line.find("WEB SOCKET MESSAGE") != std::string::npos &&
                    line.find(registerLine) != std::string::npos)
                    relayed = line;
            }
            return !relayed.empty();
        },
        30s));
    for (const char* header : {R"(\r\nVia: SIP\/2.0\/UDP 127.0.0.1:)", R"(\r\nMax-Forwards: 70\r\n)",
                               R"(\r\nCall-ID: )", R"(\r\nCSeq: )", R"(\r\nContact: <sip:alice@127.0.0.1:)"})
        EXPECT_NE(relayed.find(header), std::string::npos) << header << " in " << relayed;

    const std::string failedRead = "Error on reading from web socket ";
    const std::size_t failedBefore = HV::Test::occurrences(m_a->logs(), failedRead);
    const std::string unfinished = R"(abc|{"id":"u","hostId":"h1","request":{"objectId":")" + phone +
                                   R"(","attrName":"account","verb":"post","args":{"username":"alice","password":")" +
                                   password() + R"(","domain":"sip.halvo.test","proxy":"sip:)" + password() +
                                   R"(@127.0.0.1:5999","protocol":"udp"}}})";
    std::vector<std::size_t> offsets;
    for (std::size_t at = unfinished.find("password"); at < unfinished.find("@127.0.0.1:5999") + 2; at += 5)
        offsets.push_back(at);
    ClientOptions options;
    options.port = 8083;
    options.origin = HV::Test::testExtensionOrigin();
    const std::size_t made = HV::Test::sendUnfinished(options, unfinished, offsets);
    EXPECT_TRUE(HV::Test::waitFor(
        [&] { return HV::Test::occurrences(m_a->logs(), failedRead) >= failedBefore + made; }, 60s));
    // The tunnel serves on.
    EXPECT_NE(requests.get("softphone", "version").find(R"("response":"12.5.4")"), std::string::npos);

    m_pages.clear();
    ASSERT_TRUE(m_a->stop());
    ASSERT_TRUE(m_b->stop());
    HV::Test::expectNoPieceIn(m_a->logs() + m_b->logs(), HV::Test::logEventsOf(requests.received()), passwords,
                              next, [](const std::string& piece) { return HV::Test::jsonText(piece); });
}

// The tunnel carries every page of the desktop: one page's engine behind B
// that takes nothing (stopped by SIGSTOP) holds its channel alone. Its
// further messages come back at once as errors, the other page is answered
// meanwhile and hears of no failure, and once the engine goes on the channel
// is relayed again.
TEST_F(VDITunnelTest, OnePagesEngineThatTakesNothingHoldsNoOtherPageOfTheDesktop)
{
    ASSERT_TRUE(m_b->start());
    ASSERT_TRUE(m_a->start());
    RawClient& first = openPage();
    RawClient& second = openPage();
    ASSERT_TRUE(first.write(HV::Test::getRequest("abc", "0", "softphone", "version")));
    ASSERT_TRUE(first.readUntil(versionAnswer("abc", "0")));
    ASSERT_TRUE(second.write(HV::Test::getRequest("def", "0", "softphone", "version")));
    ASSERT_TRUE(second.readUntil(versionAnswer("def", "0")));
    const pid_t engine = HV::Test::engineOfChannel(
        m_b->harness->pid(), m_b->folder + "/bin/12.5.4/HalvoSoftphone", "abc-127.0.0.1-" + kAddressA);
    ASSERT_NE(engine, 0);
    ASSERT_EQ(::kill(engine, SIGSTOP), 0);
    const std::unique_ptr<const pid_t, void (*)(const pid_t*)> resume(&engine, [](const pid_t* pid) {
        ::kill(*pid, SIGCONT);
    });

    // Three times what may wait for one engine.
    const int requests = 3 * 1024;
    for (int id = 1; id <= requests; ++id)
        ASSERT_TRUE(first.write(HV::Test::paddedVersionRequest("abc", id))) << "request " << id;
    HV::Test::ChannelReplies replies;
    ASSERT_TRUE(HV::Test::readReplies(first, "abc", replies,
                                      [](const HV::Test::ChannelReplies& got) { return got.busy > 0; }));
    std::vector<std::string> skipped;
    ASSERT_TRUE(second.write(HV::Test::getRequest("def", "1", "softphone", "version")));
    ASSERT_TRUE(second.readUntil(versionAnswer("def", "1"), &skipped));
    EXPECT_TRUE(skipped.empty());

    ::kill(engine, SIGCONT);
    ASSERT_TRUE(HV::Test::readReplies(first, "abc", replies, [&](const HV::Test::ChannelReplies& got) {
        return static_cast<int>(got.answered.size()) + got.busy >= requests;
    }));
    EXPECT_EQ(static_cast<int>(replies.answered.size()) + replies.busy, requests);
    EXPECT_TRUE(std::is_sorted(replies.answered.begin(), replies.answered.end()));
    EXPECT_TRUE(replies.others.empty()) << replies.others.front();
    ASSERT_TRUE(first.write(HV::Test::getRequest("abc", std::to_string(requests + 1), "softphone", "version")));
    ASSERT_TRUE(first.readUntil(versionAnswer("abc", std::to_string(requests + 1))));
    ASSERT_TRUE(m_a->stop());
    ASSERT_TRUE(m_b->stop());
}

// The tunnel is one connection for every page of the desktop: pages that
// reload with fresh channels far more often than it holds channels (lowered
// to 4 on B) are all answered, as the channel that got a message longest ago
// gives way with its engine; a page after them is answered, and B runs no
// more engines than the tunnel holds channels.
TEST_F(VDITunnelTest, ADesktopsReloadsWithFreshChannelsAreAllAnswered)
{
    constexpr int kChannels = 4;
    m_b->options.environment["HV_SOFTPHONE_CONNECTION_CHANNELS"] = std::to_string(kChannels);
    ASSERT_TRUE(m_b->start());
    ASSERT_TRUE(m_a->start());
    constexpr int kReloads = 5 * kChannels;
    for (int i = 0; i < kReloads; ++i) {
        RawClient& page = openPage();
        const std::string channel = "reload" + std::to_string(i);
        ASSERT_TRUE(page.write(HV::Test::getRequest(channel, "1", "softphone", "version")));
        std::vector<std::string> skipped;
        ASSERT_TRUE(page.readUntil(versionAnswer(channel, "1"), &skipped)) << i;
        for (const std::string& text : skipped)
            EXPECT_EQ(text.find("communicationError"), std::string::npos) << i << ": " << text;
        page.close();
    }
    RawClient& after = openPage();
    ASSERT_TRUE(after.write(HV::Test::getRequest("after", "1", "softphone", "version")));
    ASSERT_TRUE(after.readUntil(versionAnswer("after", "1")));
    const std::string engine = m_b->folder + "/bin/12.5.4/HalvoSoftphone";
    EXPECT_TRUE(HV::Test::waitFor(
        [&] { return HV::Test::childProcesses(m_b->harness->pid(), engine).size() <= std::size_t{kChannels}; }, 30s));
    EXPECT_EQ(m_b->logs().find("refused to web socket session"), std::string::npos);
    ASSERT_TRUE(m_a->stop());
    ASSERT_TRUE(m_b->stop());
}

// The line a page's channel receives when B gives the channel up at the
// tunnel's bound.
std::string givenUpError(const std::string& channel)
{
    return channel +
           R"(|{"communicationError":{"what":"native app disconnected","details":"softphone stopped for a newer channel"}})";
}

// A desktop page that made its phone and then only listens holds the
// channel that got a message longest ago when two newer pages ask (the
// tunnel's bound lowered to 2 on B): it hears that its engine goes, before
// B stops it, and makes its phone again in a new engine, which gives up the
// next quietest channel in turn.
TEST_F(VDITunnelTest, AQuietPageWhoseChannelIsGivenUpIsToldAndMakesItsPhoneAgain)
{
    m_b->options.environment["HV_SOFTPHONE_CONNECTION_CHANNELS"] = "2";
    ASSERT_TRUE(m_b->start());
    ASSERT_TRUE(m_a->start());
    const std::string createPhone = R"({"contextId":"c","version":"12.5.4","engine":"pjsip"})";
    const std::string phoneAnswer = R"(|{"hostId":"h1","id":"1","response":"phone-1"})";
    RawClient& quiet = openPage();
    ASSERT_TRUE(quiet.write(HV::Test::postRequest("quiet", "1", "createPhone", createPhone)));
    ASSERT_TRUE(quiet.readUntil("quiet" + phoneAnswer));
    const std::string program = m_b->folder + "/bin/12.5.4/HalvoSoftphone";
    const std::string identifier = "quiet-127.0.0.1-" + kAddressA;
    const pid_t engine = HV::Test::engineOfChannel(m_b->harness->pid(), program, identifier);
    ASSERT_NE(engine, 0);

    RawClient& first = openPage();
    ASSERT_TRUE(first.write(HV::Test::getRequest("first", "1", "softphone", "version")));
    ASSERT_TRUE(first.readUntil(versionAnswer("first", "1")));
    RawClient& second = openPage();
    ASSERT_TRUE(second.write(HV::Test::getRequest("second", "1", "softphone", "version")));
    ASSERT_TRUE(second.readUntil(versionAnswer("second", "1")));
    std::vector<std::string> skipped;
    ASSERT_TRUE(quiet.readUntil(givenUpError("quiet"), &skipped));
    for (const std::string& text : skipped)
        EXPECT_EQ(text.find("communicationError"), std::string::npos) << text;
    EXPECT_TRUE(HV::Test::waitFor([&] { return HV::Test::hasEnded(engine); }, 30s));

    // The page makes its phone again; the channel that now got a message
    // longest ago goes, and its page hears it.
    ASSERT_TRUE(quiet.write(HV::Test::postRequest("quiet", "1", "createPhone", createPhone)));
    skipped.clear();
    ASSERT_TRUE(quiet.readUntil("quiet" + phoneAnswer, &skipped));
    EXPECT_NE(std::find(skipped.begin(), skipped.end(),
                        R"(quiet|{"event":{"data":["12.5.4"],"name":"ready","objectId":"softphone"}})"),
              skipped.end());
    for (const std::string& text : skipped)
        EXPECT_EQ(text.find("communicationError"), std::string::npos) << text;
    ASSERT_TRUE(first.readUntil(givenUpError("first")));
    ASSERT_TRUE(second.write(HV::Test::getRequest("second", "2", "softphone", "version")));
    skipped.clear();
    ASSERT_TRUE(second.readUntil(versionAnswer("second", "2"), &skipped));
    EXPECT_TRUE(skipped.empty()) << skipped.front();
    ASSERT_TRUE(m_a->stop());
    ASSERT_TRUE(m_b->stop());

    // B told the page before it stopped the engine.
    const std::string logs = m_b->logs();
    const std::string channel = "[quiet, 127.0.0.1, " + kAddressA + "]";
    const std::size_t told = logs.find("softphone stopped for a newer channel\"}} for " + channel);
    const std::size_t stopped = logs.find("stopped softphone for " + channel);
    ASSERT_NE(told, std::string::npos);
    ASSERT_NE(stopped, std::string::npos);
    EXPECT_LT(told, stopped);
}

// A registrar of the test on its own address: it takes a REGISTER and
// accepts it when the test says so.
class TestRegistrar {
public:
    TestRegistrar() : m_socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, kAddressA.c_str(), &address.sin_addr);
        socklen_t size = sizeof address;
        if (::bind(m_socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(m_socket.get(), reinterpret_cast<sockaddr*>(&address), &size) == 0)
            m_port = ntohs(address.sin_port);
    }

    std::string address() const { return kAddressA + ":" + std::to_string(m_port); }

    // Waits for a REGISTER (its retransmissions come again).
    ::testing::AssertionResult receiveRegister()
    {
        pollfd ready{m_socket.get(), POLLIN, 0};
        if (::poll(&ready, 1, 30000) != 1)
            return ::testing::AssertionFailure() << "no REGISTER came";
        std::string datagram(65536, '\0');
        socklen_t size = sizeof m_sender;
        const ssize_t got = ::recvfrom(m_socket.get(), datagram.data(), datagram.size(), 0,
                                       reinterpret_cast<sockaddr*>(&m_sender), &size);
        datagram.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        if (datagram.rfind("REGISTER ", 0) != 0)
            return ::testing::AssertionFailure() << "not a REGISTER: " << datagram;
        m_request = datagram;
        return ::testing::AssertionSuccess();
    }

    // Answers the REGISTER taken last with 200, for an hour.
    bool accept()
    {
        std::string response = "SIP/2.0 200 OK\r\n";
        std::istringstream lines(m_request);
        for (std::string line; std::getline(lines, line) && line != "\r";) {
            const std::string name = line.substr(0, line.find(':'));
            if (name == "Via" || name == "From" || name == "Call-ID" || name == "CSeq" || name == "Contact")
                response += line + "\n";
            else if (name == "To")
                response += line.substr(0, line.find('\r')) + ";tag=registrar\r\n";
        }
        response += "Expires: 3600\r\nContent-Length: 0\r\n\r\n";
        return ::sendto(m_socket.get(), response.data(), response.size(), 0,
                        reinterpret_cast<const sockaddr*>(&m_sender),
                        sizeof m_sender) == static_cast<ssize_t>(response.size());
    }

private:
    HV::Descriptor m_socket;
    std::uint16_t m_port = 0;
    sockaddr_in m_sender{};
    std::string m_request;
};

// What a channel's engine sends to its page counts as the channel's
// activity: a registered page that only receives events keeps its engine
// while a page that asked once after its last request is quieter (the
// tunnel's bound lowered to 2 on B).
TEST_F(VDITunnelTest, APageThatReceivesEventsIsNotTheQuietestChannel)
{
    m_b->options.environment["HV_SOFTPHONE_CONNECTION_CHANNELS"] = "2";
    TestRegistrar registrar;
    ASSERT_TRUE(m_b->start());
    ASSERT_TRUE(m_a->start());
    RawClient& listening = openPage();
    const auto request = [](const std::string& id, const std::string& objectId, const std::string& attrName,
                            const std::string& args) {
        return R"(listening|{"id":")" + id + R"(","hostId":"h1","request":{"objectId":")" + objectId +
               R"(","attrName":")" + attrName + R"(","verb":"post","args":)" + args + "}}";
    };
    ASSERT_TRUE(listening.write(
        request("1", "softphone", "createPhone", R"({"contextId":"c","version":"12.5.4","engine":"pjsip"})")));
    ASSERT_TRUE(listening.readUntil(R"(listening|{"hostId":"h1","id":"1","response":"phone-1"})"));
    ASSERT_TRUE(listening.write(request("2", "phone-1", "account",
                                        R"({"username":"ev","password":"Ke01","domain":"sip.halvo.test",)"
                                        R"("protocol":"udp","proxy":")" +
                                            registrar.address() + R"("})")));
    std::vector<std::string> skipped;
    std::string text;
    // The answer (or error) to the request id.
    const auto answers = [](const std::string& id) {
        return [id](const std::string& read) {
            const std::string head = "listening|";
            return read.rfind(head, 0) == 0 &&
                   HV::Test::parseJson(read.substr(head.size())).get("id", std::string()) == id;
        };
    };
    ASSERT_TRUE(HV::Test::readUntilFound(listening, answers("2"), text, &skipped));
    const std::string account = HV::Test::parseJson(text.substr(text.find('|') + 1)).get("response", "");
    ASSERT_EQ(account.rfind("account-", 0), 0u) << text;
    ASSERT_TRUE(listening.write(request("3", account, "register", "{}")));
    ASSERT_TRUE(HV::Test::readUntilFound(listening, answers("3"), text, &skipped));
    ASSERT_TRUE(registrar.receiveRegister());

    RawClient& asked = openPage();
    ASSERT_TRUE(asked.write(HV::Test::getRequest("asked", "1", "softphone", "version")));
    ASSERT_TRUE(asked.readUntil(versionAnswer("asked", "1")));

    // The registration completes: the listening page hears of it.
    ASSERT_TRUE(registrar.accept());
    ASSERT_TRUE(listening.readUntil(R"(listening|{"event":{"data":["registered"],"name":"stateChanged","objectId":")" +
                                    account + "\"}}"));

    // A newer page: the page that asked once is the quietest, not the one
    // that received an event since.
    RawClient& newer = openPage();
    ASSERT_TRUE(newer.write(HV::Test::getRequest("newer", "1", "softphone", "version")));
    ASSERT_TRUE(newer.readUntil(versionAnswer("newer", "1")));
    ASSERT_TRUE(listening.write(HV::Test::getRequest("listening", "4", account, "state")));
    skipped.clear();
    ASSERT_TRUE(HV::Test::readUntilFound(listening, answers("4"), text, &skipped));
    EXPECT_EQ(text, R"(listening|{"hostId":"h1","id":"4","response":"registered"})");
    for (const std::string& read : skipped) {
        EXPECT_EQ(read.find("communicationError"), std::string::npos) << read;
        EXPECT_EQ(read.find(R"("name":"ready")"), std::string::npos) << read;
    }
    ASSERT_TRUE(asked.readUntil(givenUpError("asked")));
    ASSERT_TRUE(m_a->stop());
    ASSERT_TRUE(m_b->stop());
}

// Python that defines hello(): the bytes of a TLS client's ClientHello.
const std::string kPythonClientHello = R"(
import ssl
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
def hello():
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    try:
        context.wrap_bio(incoming, outgoing).do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()
)";

// Python that defines Stalled(address, sends): a connection to `target` from
// address that sends a ClientHello (unless sends is False) and then nothing;
// poll() tells whether the service has answered it and whether it has ended.
const std::string kPythonStalledPeer = kPythonClientHello + R"(
import socket, sys
class Stalled:
    def __init__(self, address, sends=True):
        self.address, self.sent, self.answered, self.ended = address, sends, False, False
        self.peer = socket.create_connection((target, 8083), timeout=5, source_address=(address, 0))
        try:
            if sends:
                self.peer.sendall(hello())
        except OSError:
            pass
        self.peer.setblocking(False)
    def poll(self):
        try:
            while not self.ended:
                if self.peer.recv(65536):
                    self.answered = True
                else:
                    self.ended = True
        except BlockingIOError:
            pass
        except OSError:
            self.ended = True
)";

// The installation's peer: a TLS handshake with its certificate, `tries`
// times one after the other; says "in <got> of <tries>" at the end.
// Arguments: target, source address, chain file, key file, tries.
std::string installationPeerScript()
{
    return R"(
import socket, ssl, sys
target, source, chain, key, tries = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
context.load_cert_chain(chain, key)
got = 0
for _ in range(tries):
    try:
        with socket.create_connection((target, 8083), timeout=20, source_address=(source, 0)) as peer:
            with context.wrap_socket(peer) as tls:
                got += 1
    except OSError:
        pass
print("in %d of %d" % (got, tries), flush=True)
)";
}

// Remote peers from ten addresses of B's open TLS handshakes and stall after
// their hello: the service keeps as many under way as its bounds allow (in
// all and per address), shared out evenly among the addresses, and closes
// the rest, answers a local page meanwhile, and takes as many again once the
// first ones have gone.
TEST_F(VDITunnelTest, RemoteHandshakesUnderWayAreBoundedAndAPageIsStillAnswered)
{
    // The service's bounds on the handshakes under way, in all and per address.
    constexpr int kHandshakeLimit = 64;
    constexpr int kHandshakesPerAddress = 8;
    constexpr int kAddresses = 10;
    constexpr int kPerAddress = 12;
    // Each address meets its own bound, and all together the one in all.
    static_assert(kPerAddress > kHandshakesPerAddress && kAddresses * kHandshakesPerAddress > kHandshakeLimit);
    std::vector<std::string> addresses;
    for (int i = 0; i < kAddresses; ++i) {
        addresses.push_back("192.0.2." + std::to_string(10 + i));
        ASSERT_TRUE(inB({"ip", "addr", "add", addresses.back() + "/24", "dev",
                         "hvb" + std::to_string(::getpid() % 100000)}));
    }
    ServiceSide service(m_root, "c", HV::Test::builtFile(HV_SERVICE_PROGRAM));
    ASSERT_TRUE(HV::Test::installEngine(service.folder + "/bin", "12.5.4"));
    ASSERT_TRUE(service.useCertificate("vdi"));
    ASSERT_TRUE(service.start());

    // Each round opens kPerAddress connections from every address, sends a
    // TLS client hello on each and then nothing; once each is answered or
    // closed (within the service's handshake bound) and no more than the
    // bound are held, a connection is "held" when the service answered and
    // keeps it open, "ended" when the service closed it (unanswered, or its
    // place taken over). Then all of them go.
    std::string script = R"(
import socket, ssl, sys, time
target, per, rounds, bound, scale = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
addresses = sys.argv[6:]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
def hello():
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()
for round in range(rounds):
    peers = []
    for address in addresses:
        for _ in range(per):
            peer = socket.create_connection((target, 8083), timeout=5 * scale, source_address=(address, 0))
            try:
                peer.sendall(hello())
            except OSError:
                pass
            peers.append((address, peer))
    answered, ended = [False] * len(peers), [False] * len(peers)
    for _, peer in peers:
        peer.setblocking(False)
    deadline = time.monotonic() + 8 * scale
    while time.monotonic() < deadline:
        for i, (_, peer) in enumerate(peers):
            try:
                while not ended[i]:
                    if peer.recv(65536):
                        answered[i] = True
                    else:
                        ended[i] = True
            except BlockingIOError:
                pass
            except ConnectionResetError:
                ended[i] = True
        held = sum(1 for a, e in zip(answered, ended) if a and not e)
        if all(a or e for a, e in zip(answered, ended)) and held <= bound:
            break
        time.sleep(0.1)
    held, most = 0, {}
    for i, (address, _) in enumerate(peers):
        if answered[i] and not ended[i]:
            held += 1
            most[address] = most.get(address, 0) + 1
    print("round %d held %d ended %d most %d" % (round, held, sum(ended), max(most.values(), default=0)), flush=True)
    for _, peer in peers:
        peer.close()
    time.sleep(1)
)";
    HV::Test::ChildProcess peers;
    HV::Test::ChildOptions options;
    options.argv = {"nsenter", "--net=" + namespacePath(), "--", "/usr/bin/python3", "-c", script, kAddressA,
                    std::to_string(kPerAddress), "2", std::to_string(kHandshakeLimit),
                    std::to_string(HV::Test::timeScale())};
    options.argv.insert(options.argv.end(), addresses.begin(), addresses.end());
    options.outputPath = m_root.file("peers.txt");
    ASSERT_TRUE(peers.start(options));

    // While the handshakes stall, a page is answered promptly.
    ClientOptions pageOptions;
    pageOptions.port = 8083;
    pageOptions.origin = HV::Test::testExtensionOrigin();
    RawClient page(pageOptions, 5s);
    ASSERT_TRUE(page.open()) << page.error().message();
    ASSERT_TRUE(page.write(HV::Test::getRequest("abc", "1", "softphone", "version")));
    EXPECT_TRUE(page.readUntil(versionAnswer("abc", "1")));

    // Shared out evenly: no address holds more than its share, rounded up.
    const std::string bounded = "held " + std::to_string(kHandshakeLimit) + " ended " +
                                std::to_string(kAddresses * kPerAddress - kHandshakeLimit) + " most " +
                                std::to_string((kHandshakeLimit + kAddresses - 1) / kAddresses);
    EXPECT_TRUE(peers.waitForOutput("round 0 " + bounded, 60s));
    EXPECT_TRUE(peers.waitForOutput("round 1 " + bounded, 60s));
    std::string output;
    HV::Test::readTextFile(m_root.file("peers.txt"), output);
    EXPECT_TRUE(peers.stop()) << output;
    EXPECT_TRUE(service.stop());
}

// Stalled TLS handshakes hold every handshake place, 8 from each of 8
// addresses of B (each address at its own bound), or come from another local
// user on 64 loopback addresses: the installation's own peer, from an address
// of B that holds none, gets in every time. A loopback peer is a local one:
// another user's is refused at once and holds no place.
TEST_F(VDITunnelTest, NoFewAddressesHoldTheInstallationsPeerOut)
{
    const std::string installation = installationPeerScript();
    ASSERT_EQ(::geteuid(), 0u) << "creating a user needs root";
    HV::Test::OtherUser user("hvplaces");
    ASSERT_TRUE(user.isCreated()) << user.error();
    const std::string vethB = "hvb" + std::to_string(::getpid() % 100000);
    std::vector<std::string> remote;
    for (int i = 0; i < 9; ++i) {
        remote.push_back("192.0.2." + std::to_string(30 + i));
        ASSERT_TRUE(inB({"ip", "addr", "add", remote.back() + "/24", "dev", vethB}));
    }
    const std::string peerAddress = remote.back();
    remote.pop_back();
    std::vector<std::string> loopback;
    for (int i = 2; i < 66; ++i)
        loopback.push_back("127.0.0." + std::to_string(i));

    ServiceSide service(m_root, "c", HV::Test::builtFile(HV_SERVICE_PROGRAM));
    ASSERT_TRUE(service.useCertificate("vdi"));
    ASSERT_TRUE(service.start());

    // Opens `per` connections from each address, each sends a TLS client
    // hello and then nothing; once the service has answered or closed each,
    // says how many it holds, then opens again each one it closes.
    const std::string stall = kPythonStalledPeer + R"(
import time
target, per, addresses = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
peers = [Stalled(address) for address in addresses for _ in range(per)]
deadline = time.monotonic() + 30
while time.monotonic() < deadline:
    for peer in peers:
        peer.poll()
    if all(peer.answered or peer.ended for peer in peers):
        break
    time.sleep(0.05)
print("held %d" % sum(1 for p in peers if p.answered and not p.ended), flush=True)
while True:
    for i, peer in enumerate(peers):
        peer.poll()
        if peer.ended:
            peer.peer.close()
            peers[i] = Stalled(peer.address)
    time.sleep(0.05)
)";
    constexpr int kTries = 8;
    struct Case {
        const char* name;
        std::vector<std::string> prefix;
        std::string target;
        std::vector<std::string> addresses;
        int per;
        const char* held;
        const char* refusal; // in the service's log while the attack goes on
    };
    const std::vector<Case> cases = {
        {"8 addresses of another machine, 8 each", {"nsenter", "--net=" + namespacePath(), "--"}, kAddressA, remote, 8,
         "held 64", ": ssl handshake: its place among the TLS handshakes went to a peer of another address"},
        {"another local user on 64 loopback addresses",
         {"setpriv", "--reuid=" + user.name(), "--regid=" + user.name(), "--clear-groups", "--"}, "127.0.0.1",
         loopback, 1, "held 0", "Got alien local connection 127.0.0."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HV::Test::ChildProcess stalled;
        HV::Test::ChildOptions options;
        options.argv = c.prefix;
        for (const std::string& argument : {std::string("/usr/bin/python3"), std::string("-c"), stall, c.target,
                                            std::to_string(c.per)})
            options.argv.push_back(argument);
        options.argv.insert(options.argv.end(), c.addresses.begin(), c.addresses.end());
        options.outputPath = m_root.file("stalled.txt");
        ASSERT_TRUE(stalled.start(options));
        EXPECT_TRUE(stalled.waitForOutput(c.held, 60s));

        HV::Test::ChildProcess peer;
        HV::Test::ChildOptions peerOptions;
        peerOptions.argv = {"nsenter", "--net=" + namespacePath(), "--", "/usr/bin/python3", "-c", installation,
                            kAddressA, peerAddress, service.folder + "/work/vdi.crt",
                            service.folder + "/work/vdi.key", std::to_string(kTries)};
        peerOptions.outputPath = m_root.file("installation.txt");
        ASSERT_TRUE(peer.start(peerOptions));
        const bool done = peer.waitForOutput(" of " + std::to_string(kTries), 240s);
        std::string output;
        HV::Test::readTextFile(m_root.file("installation.txt"), output);
        std::cout << c.name << ": the installation's peer got " << output << std::flush;
        EXPECT_TRUE(done);
        EXPECT_NE(output.find("in " + std::to_string(kTries) + " of "), std::string::npos) << output;
        // Among the few refusals a second that are logged.
        EXPECT_TRUE(HV::Test::waitFor([&] { return service.logs().find(c.refusal) != std::string::npos; }, 60s));
        EXPECT_TRUE(stalled.stop());
    }
    ASSERT_TRUE(service.stop());
}

// Many addresses of B (200) churn: connections from addresses that hold none
// take the handshake places over, as many as the test says, between the
// flights of the installation's peer (from an address that holds none
// either), so that what it is judged on is the count of connections that
// came while its handshake was under way, never the machine's pace. Once its
// ClientHello has been read and answered, connections that send nothing
// (twice as many as there are places) take its place never; connections
// that send a ClientHello and then nothing are like it, and as many as the
// places older than its own take those, the oldest first. It gets in every
// time.
TEST_F(VDITunnelTest, ManyChurningAddressesTakeNoPlaceOfAHandshakeUnderWay)
{
    constexpr int kAddresses = 200;
    constexpr int kTries = 10;
    constexpr int kHandshakeLimit = 64;
    const std::string vethB = "hvb" + std::to_string(::getpid() % 100000);
    std::vector<std::string> addresses;
    std::string batch;
    for (int i = 0; i < kAddresses + 2; ++i) {
        addresses.push_back("192.0.2." + std::to_string(40 + i));
        batch += "addr add " + addresses.back() + "/24 dev " + vethB + "\n";
    }
    ASSERT_TRUE(HV::Test::writeTextFile(m_root.file("addresses.batch"), batch));
    ASSERT_TRUE(inB({"ip", "-batch", m_root.file("addresses.batch")}));
    const std::vector<std::string> sources(addresses.end() - 2, addresses.end());
    addresses.resize(kAddresses);

    // Each try: with connections that send a ClientHello, first every place
    // is held by one of them; then the installation's peer (from each of its
    // two addresses in turn, so that its last try's place is no longer
    // counted) sends its ClientHello and reads the answer; then the churn
    // comes, from addresses whose last connection the service has closed,
    // and the service has taken each connection of it (it takes them in the
    // order they came: the last one that sent a ClientHello, answered or
    // closed, tells); then the peer's last flight. Says "in <got> of <tries>"
    // and how long the longest of its handshakes took (the service ends one
    // after 10 s).
    const std::string churn = kPythonStalledPeer + R"(
import time
target, sends, tries, places, chain, key = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6]
sources, addresses = sys.argv[7:9], sys.argv[9:]
installation = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
installation.check_hostname = False
installation.verify_mode = ssl.CERT_NONE
installation.load_cert_chain(chain, key)
def until(done, what):
    deadline = time.monotonic() + 120
    while not done():
        if time.monotonic() > deadline:
            sys.exit("no end to " + what)
        time.sleep(0.01)
def settled(peers):
    for peer in peers:
        peer.poll()
    return all(peer.answered or peer.ended for peer in peers)
held = []
def prune():
    settled(held)
    held[:] = [peer for peer in held if not peer.ended]
def free():
    prune()
    holding = {peer.address for peer in held}
    return [address for address in addresses if address not in holding]
def arrive(count, hellos):
    until(lambda: len(free()) > count, "the closes that free enough addresses")
    spare = free()
    made = [Stalled(address, hellos) for address in spare[:count]]
    if not hellos:
        made.append(Stalled(spare[count]))
    held.extend(made)
    until(lambda: settled([peer for peer in made if peer.sent]), "the churn")
def full():
    prune()
    if len(held) < places:
        arrive(places - len(held), True)
        prune()
    return len(held) >= places
class Installation:
    def __init__(self, source):
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = installation.wrap_bio(self.incoming, self.outgoing)
        self.peer = socket.create_connection((target, 8083), timeout=60, source_address=(source, 0))
        self.handshake()
    def handshake(self):
        try:
            self.tls.do_handshake()
            return True
        except ssl.SSLWantReadError:
            return False
    # Sends its next flight, then reads until it has another or its handshake
    # is done; False when the service ends the connection first.
    def flight(self):
        try:
            self.peer.sendall(self.outgoing.read())
            while not self.outgoing.pending:
                read = self.peer.recv(65536)
                if not read:
                    return False
                self.incoming.write(read)
                if self.handshake():
                    return True
            return True
        except OSError:
            return False
got, longest = 0, 0
for attempt in range(tries):
    if sends == "hello":
        until(full, "every place held")
    begun = time.monotonic()
    peer = Installation(sources[attempt % 2])
    if not peer.flight():
        print("try %d: closed before the churn" % attempt, flush=True)
    else:
        arrive(places - 1 if sends == "hello" else 2 * places, sends == "hello")
        if peer.flight():
            got += 1
        else:
            print("try %d: closed after the churn, %.1f s on" % (attempt, time.monotonic() - begun), flush=True)
    longest = max(longest, time.monotonic() - begun)
    peer.peer.close()
print("in %d of %d, the longest handshake %.1f s" % (got, tries, longest), flush=True)
)";
    for (const char* sends : {"nothing", "hello"}) {
        SCOPED_TRACE(sends);
        ServiceSide service(m_root, std::string("c-") + sends, HV::Test::builtFile(HV_SERVICE_PROGRAM));
        ASSERT_TRUE(service.useCertificate("vdi"));
        ASSERT_TRUE(service.start());

        HV::Test::ChildProcess peers;
        HV::Test::ChildOptions options;
        options.argv = {"nsenter", "--net=" + namespacePath(), "--", "/usr/bin/python3", "-c", churn, kAddressA,
                        sends, std::to_string(kTries), std::to_string(kHandshakeLimit),
                        service.folder + "/work/vdi.crt", service.folder + "/work/vdi.key"};
        options.argv.insert(options.argv.end(), sources.begin(), sources.end());
        options.argv.insert(options.argv.end(), addresses.begin(), addresses.end());
        options.outputPath = m_root.file(std::string("churn-") + sends + ".txt");
        ASSERT_TRUE(peers.start(options));
        const bool done = peers.waitForOutput(" of " + std::to_string(kTries), 240s);
        std::string output;
        HV::Test::readTextFile(options.outputPath, output);
        std::cout << sends << ": the installation's peer got " << output << std::flush;
        EXPECT_TRUE(done) << output;
        EXPECT_NE(output.find("in " + std::to_string(kTries) + " of "), std::string::npos) << output;
        // The churn took places over.
        const std::string takenOver =
            ": ssl handshake: its place among the TLS handshakes went to a peer of another address";
        EXPECT_TRUE(HV::Test::waitFor([&] { return service.logs().find(takenOver) != std::string::npos; }, 60s));
        EXPECT_TRUE(peers.stop());
        ASSERT_TRUE(service.stop());
    }
}

// A remote peer opens connection after connection whose TLS handshake fails
// (it speaks plain HTTP): the log grows by a few lines a second and one line
// a second counts the rest, and the installation's peer is served after it.
TEST_F(VDITunnelTest, AFloodOfFailedTLSHandshakesGrowsTheLogByABoundedNumberOfLines)
{
    ASSERT_TRUE(m_b->start());
    auto lines = [&] { return HV::Test::occurrences(m_b->logs(), "\n"); };
    const std::size_t before = lines();

    const auto begin = std::chrono::steady_clock::now();
    const long refused =
        HV::Test::floodConnections(m_root.file("flood.txt"), kAddressB, "b'GET / HTTP/1.1\\r\\n\\r\\n'", 100);
    ASSERT_GE(refused, 100) << "too few connections to tell";

    EXPECT_TRUE(HV::Test::waitFor(
        [&] { return m_b->logs().find("more peers refused in the last second") != std::string::npos; }, 30s));
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_LE(HV::Test::occurrences(m_b->logs(), "Refused VDI connection"), 5u * (seconds + 1))
        << "in " << seconds << " s";
    // A few lines a second (the service's own too) and the tail of its start.
    const std::size_t grown = lines() - before;
    std::cout << refused << " failed TLS handshakes in " << seconds << " s: " << grown << " lines" << std::endl;
    EXPECT_LT(grown, static_cast<std::size_t>(refused) / 10 + 100u * (seconds + 1) + 200u) << refused << " refused";

    // B serves the installation's peer all the same.
    ASSERT_TRUE(m_a->start());
    RawClient& page = openPage();
    ASSERT_TRUE(page.write(HV::Test::getRequest("abc", "1", "softphone", "version")));
    EXPECT_TRUE(page.readUntil(versionAnswer("abc", "1")));
}

TEST_F(VDITunnelTest, AnAbsentClientServiceIsReportedAndNotAskedFasterThanOnceASecond)
{
    ASSERT_TRUE(m_a->start());
    RawClient& page = openPage();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(page.write(HV::Test::getRequest("abc", std::to_string(i), "softphone", "version")));
        ASSERT_TRUE(page.readUntil(broadcastError("unable to connect to vdi client")));
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(m_a->stop());

    const std::string logs = m_a->logs();
    std::size_t attempts = 0;
    for (std::size_t at = logs.find("Cannot connect to remote service"); at != std::string::npos;
         at = logs.find("Cannot connect to remote service", at + 1))
        ++attempts;
    EXPECT_GE(attempts, 1u);
    EXPECT_LE(attempts, static_cast<std::size_t>(seconds.count()) + 2) << "in " << seconds.count() << " s";
}

// A client machine that answers nothing: the attempt hangs until its bound,
// and meanwhile A serves pages, reports its status and stops when asked.
class VDISilentClientTest : public VDITunnelTest {
protected:
    // The page's message has started an attempt; a second page is still
    // taken and reported, and the parent's end stops A in order.
    void expectNothingFrozen(const std::function<::testing::AssertionResult()>& attemptIsUnderWay)
    {
        ASSERT_TRUE(m_a->start());
        RawClient& first = openPage();
        ASSERT_TRUE(m_a->expectStatus(kConnectedSuccess));
        ASSERT_TRUE(first.write(HV::Test::getRequest("abc", "1", "softphone", "version")));
        ASSERT_TRUE(attemptIsUnderWay());
        openPage();
        EXPECT_TRUE(m_a->expectStatus(kConnectedSuccess));
        // ... while the attempt had not ended yet.
        EXPECT_EQ(m_a->logs().find("Cannot connect to remote service"), std::string::npos);
        ASSERT_TRUE(m_a->stop());
        EXPECT_NE(m_a->logs().find("service has been stopped"), std::string::npos);
    }
};

TEST_F(VDISilentClientTest, APeerThatTakesTheConnectionAndNeverSpeaks)
{
    HV::Test::ChildProcess silent;
    HV::Test::ChildOptions options;
    options.argv = {"nsenter", "--net=" + namespacePath(), "--", "/usr/bin/python3", "-c",
                    "import socket, time\n"
                    "s = socket.socket()\n"
                    "s.bind(('" + kAddressB + "', 8083))\n"
                    "s.listen(16)\n"
                    "print('listening', flush=True)\n"
                    "c = s.accept()\n"
                    "print('accepted', flush=True)\n"
                    "time.sleep(600)\n"};
    options.outputPath = m_root.file("silent.txt");
    ASSERT_TRUE(silent.start(options));
    ASSERT_TRUE(silent.waitForOutput("listening", 10s));
    expectNothingFrozen([&] { return silent.waitForOutput("accepted", 10s); });
}

TEST_F(VDISilentClientTest, AnAddressThatDropsEveryPacket)
{
    ASSERT_TRUE(run({"nft", "add", "table", "inet", "hvvdi"}));
    struct RemoveTable {
        ~RemoveTable() { HV::Test::runCommand({{"nft", "delete", "table", "inet", "hvvdi"}, {}, {}, {}}); }
    } removeTable;
    ASSERT_TRUE(run({"nft", "add", "chain", "inet", "hvvdi", "out", "{ type filter hook output priority 0; }"}));
    ASSERT_TRUE(run({"nft", "add", "rule", "inet", "hvvdi", "out", "ip", "daddr", kAddressB, "counter", "drop"}));
    expectNothingFrozen([] {
        // The connection's first packet has met the rule.
        const bool dropped = HV::Test::waitFor([] {
            const auto listed = HV::Test::runCommand({{"nft", "list", "table", "inet", "hvvdi"}, {}, {}, {}});
            return listed.output.find("packets 0 ") == std::string::npos &&
                   listed.output.find("packets ") != std::string::npos;
        });
        return dropped ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "no packet dropped";
    });
}

// Each side admits only the certificates its own chain file ends in; "client"
// is a certificate the same CA issued to another host.
TEST_F(VDITunnelTest, EachSideAdmitsOnlyTheInstallationsOwnCertificates)
{
    struct Case {
        const char* name;
        const char* a;
        std::vector<std::string> aListed;
        const char* b;
        std::vector<std::string> bListed;
        ServiceSide* refuser; // none: the tunnel is made
        bool isListCheck;     // the refuser's CA vouches for the certificate
    };
    const std::string notOwn =
        R"(certificate check: not the installation's certificate (subject "CN=halvo-vdi-client")";
    for (const Case& c : {Case{"both list each other's certificate", "client", {"vdi"}, "vdi", {"client"}, nullptr, false},
                          Case{"A presents another host's", "client", {"vdi"}, "vdi", {}, m_b.get(), true},
                          Case{"B presents another host's", "vdi", {}, "client", {"vdi"}, m_a.get(), true},
                          Case{"A presents one the CA did not sign", "rogue", {"vdi"}, "vdi", {}, m_b.get(), false},
                          Case{"B presents one the CA did not sign", "vdi", {}, "rogue", {"vdi"}, m_a.get(), false}}) {
        SCOPED_TRACE(c.name);
        // Each side's logs hold the cases before this one too.
        const auto count = HV::Test::occurrences;
        const std::size_t failedBefore = count(m_a->logs(), "ssl handshake failed");
        const std::size_t refusedBefore = c.refuser ? count(c.refuser->logs(), notOwn) : 0;
        ASSERT_TRUE(m_a->useCertificate(c.a, c.aListed));
        ASSERT_TRUE(m_b->useCertificate(c.b, c.bListed));
        ASSERT_TRUE(askThroughTheTunnel(!c.refuser));
        if (c.refuser) {
            EXPECT_GT(count(m_a->logs(), "ssl handshake failed"), failedBefore);
        }
        if (c.isListCheck) {
            EXPECT_GT(count(c.refuser->logs(), notOwn), refusedBefore) << c.refuser->logs();
        }
    }
}

// A key that other users can read is used by neither side, the tunnel's
// client (the desktop, A) or its server (the client machine, B): the side
// whose key it is says so in one line that names it, and the pages hear that
// the tunnel cannot be made; once each key is the user's alone it is made.
TEST_F(VDITunnelTest, AKeyOthersCanReadIsUsedByNeitherSide)
{
    struct Case {
        const char* name;
        ServiceSide* readable; // none: both keys private
    };
    for (const Case& c : {Case{"the desktop's key readable", m_a.get()},
                          Case{"the client machine's key readable", m_b.get()}, Case{"both keys private", nullptr}}) {
        SCOPED_TRACE(c.name);
        for (ServiceSide* side : {m_a.get(), m_b.get()})
            ASSERT_EQ(::chmod((side->folder + "/work/vdi.key").c_str(), side == c.readable ? 0644 : 0600), 0);
        ASSERT_TRUE(askThroughTheTunnel(!c.readable));
        if (c.readable) {
            const std::string key = c.readable->folder + "/work/vdi.key";
            const std::string logs = c.readable->logs();
            EXPECT_NE(logs.find("private key " + key + " not used: " + key + " can be read by group or others; "),
                      std::string::npos)
                << logs;
        }
    }
}

// "auto": the client machine comes from the Citrix ICA values and the TCP table.
class VDIAutoTest : public VDITunnelTest {
protected:
    void SetUp() override
    {
        VDITunnelTest::SetUp();
        if (HasFatalFailure())
            return;
        m_a->options.environment["HV_SOFTPHONE_VDI_REMOTE_IP"] = std::nullopt;
        ASSERT_TRUE(HV::Test::writeTextFile(m_a->folder + "/work/vdi_mode", ""));
    }
};

TEST_F(VDIAutoTest, AnEmptyStoreAndNoICAConnectionFindNoClient)
{
    ASSERT_TRUE(m_b->start());
    ASSERT_TRUE(m_a->start());
    RawClient& page = openPage();
    ASSERT_TRUE(page.write(HV::Test::getRequest("abc", "1", "softphone", "version")));
    ASSERT_TRUE(page.readUntil(broadcastError("ica connection not found")));
    ASSERT_TRUE(m_a->stop());
    const std::string logs = m_a->logs();
    EXPECT_NE(logs.find("Predefined client IP address is not found"), std::string::npos);
    EXPECT_NE(logs.find("Citrix client IP address is not found"), std::string::npos);
    EXPECT_NE(logs.find("VMWAre client IP address is not found"), std::string::npos);
}

// Without the installation's TLS files the pages hear first whether a client
// machine is known at all, and only then that the tunnel cannot be made.
TEST_F(VDIAutoTest, WithoutTheTLSFilesTheClientIsLookedUpFirst)
{
    for (const char* name : {"/work/vdi.crt", "/work/vdi.key"})
        ASSERT_EQ(::unlink((m_a->folder + name).c_str()), 0) << name;
    struct Case {
        const char* name;
        std::optional<std::string> remoteIp;
        const char* error;
    };
    for (const Case& c : {Case{"no client anywhere", std::nullopt, "ica connection not found"},
                          Case{"a predefined client", kAddressB, "unable to connect to vdi client"}}) {
        SCOPED_TRACE(c.name);
        m_a->options.environment["HV_SOFTPHONE_VDI_REMOTE_IP"] = c.remoteIp;
        ASSERT_TRUE(m_a->start());
        RawClient& page = openPage();
        ASSERT_TRUE(page.write(HV::Test::getRequest("abc", "1", "softphone", "version")));
        ASSERT_TRUE(page.readUntil(broadcastError(c.error)));
        m_pages.clear();
        ASSERT_TRUE(m_a->stop());
    }
}

TEST_F(VDIAutoTest, TheICAClientComesFromTheStoreAndARealConnection)
{
    // What the ICA session publishes, written with the store's own command.
    // A session key whose number does not fit 32 bits does not stop the search.
    ASSERT_TRUE(m_a->registry({"set", "user", "SOFTWARE\\Citrix\\SessionSfr\\99999999999", "Marker", "x"}));
    ASSERT_TRUE(m_a->registry({"set", "machine", "SOFTWARE\\Citrix\\Ica\\Session\\99999999999\\Connection",
                               "ClientAddress", kAddressB}));
    boost::asio::io_context io;
    auto ica = listenOn(io, 2598);
    auto fromClient = connectFromB(io, 2598);

    ASSERT_TRUE(m_b->start());
    ASSERT_TRUE(m_a->start());
    RawClient& page = openPage();
    ASSERT_TRUE(page.write(HV::Test::getRequest("abc", "1", "softphone", "version")));
    ASSERT_TRUE(page.readUntil(versionAnswer("abc", "1")));

    // The ICA connection ends: the tunnel closes at the next check.
    fromClient.reset();
    ica.reset();
    ASSERT_TRUE(page.readUntil(broadcastError("native app disconnected")));
    ASSERT_TRUE(m_a->stop());
    const std::string logs = m_a->logs();
    EXPECT_NE(logs.find("client IP address is extracted from Citrix reg key: " + kAddressB), std::string::npos);
    EXPECT_NE(logs.find("VDI Client is invalid now"), std::string::npos);
}

TEST_F(VDIAutoTest, TheTCPTableFallbackTakesOnlyAConnectionOfThisUser)
{
    // Another user's ICA port: its connection is not this user's session.
    const HV::Test::OtherUser otherUser("hvvdi");
    ASSERT_TRUE(otherUser.isCreated()) << otherUser.error();
    const std::string& user = otherUser.name();
    HV::Test::ChildProcess other;
    HV::Test::ChildOptions options;
    options.argv = {"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", "--", "/usr/bin/python3", "-c",
                    "import socket, time\n"
                    "s = socket.socket()\n"
                    "s.bind(('" + kAddressA + "', 2598))\n"
                    "s.listen(16)\n"
                    "print('listening', flush=True)\n"
                    "time.sleep(600)\n"};
    options.outputPath = m_root.file("other.txt");
    ASSERT_TRUE(other.start(options));
    ASSERT_TRUE(other.waitForOutput("listening", 10s));
    boost::asio::io_context io;
    auto toOther = connectFromB(io, 2598);

    ASSERT_TRUE(m_b->start());
    ASSERT_TRUE(m_a->start());
    RawClient& page = openPage();
    ASSERT_TRUE(page.write(HV::Test::getRequest("abc", "1", "softphone", "version")));
    ASSERT_TRUE(page.readUntil(broadcastError("ica connection not found")));

    // This user's ICA port, the connection not accepted yet: held by no
    // one, it is no one's, whatever uid the kernel reports for it.
    toOther.reset();
    ASSERT_TRUE(other.stop());
    auto ica = listenOn(io, 2598);
    auto fromClient = connectFromB(io, 2598);
    // The log holds the first look-up's line before the count is taken.
    const std::string notFound = "Citrix client IP address is not found";
    ASSERT_TRUE(HV::Test::waitFor([&] { return HV::Test::occurrences(m_a->logs(), notFound) > 0; }));
    const std::size_t lookups = HV::Test::occurrences(m_a->logs(), notFound);
    std::string answer;
    // Past the pause after the failed look-up, a look-up of its own.
    ASSERT_TRUE(HV::Test::waitFor(
        [&] {
            answer.clear();
            return page.write(HV::Test::getRequest("abc", "2", "softphone", "version")) && page.read(answer) &&
                   (answer != broadcastError("ica connection not found") ||
                    HV::Test::occurrences(m_a->logs(), notFound) > lookups);
        },
        20s));
    EXPECT_EQ(answer, broadcastError("ica connection not found"));

    // Accepted, it is this user's and is taken.
    tcp::socket accepted(io);
    ica->accept(accepted);
    keepFromChildren(accepted.native_handle());
    ASSERT_TRUE(HV::Test::waitFor(
        [&] {
            if (!page.write(HV::Test::getRequest("abc", "3", "softphone", "version")))
                return false;
            std::string text;
            return page.read(text) && text == versionAnswer("abc", "3");
        },
        20s));
    ASSERT_TRUE(m_a->stop());
}

} // namespace
