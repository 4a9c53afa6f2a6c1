// The CounterPath engine from a page's side over real SIP and RTP: with no
// simulated network named, the SDK stand-in runs its SIP agent beside the
// engine, which registers with kamailio (UDP, TCP, TLS with the test CA) and
// takes baresip's calls with audio through one private PulseAudio. A PJSIP
// phone of the same engine calls it through kamailio. Everything runs in a
// network namespace and a mount namespace of the test's own.

#include "HVPulseAudioFixture.h"
#include "HVPrivateNetwork.h"
#include "HVServiceTestSupport.h"
#include "HVTestBaresip.h"
#include "HVTestChildProcess.h"
#include "HVTestEngineHarness.h"
#include "HVTestFiles.h"
#include "HVTestKamailio.h"
#include "HVTestPage.h"
#include "HVTestPageSession.h"
#include "HVTestPorts.h"
#include "HVTestSipp.h"
#include "HVTestTempDir.h"
#include "HVTestWait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using HV::Test::Baresip;
using HV::Test::BaresipOptions;
using HV::Test::Kamailio;
using HV::Test::SipUser;
using HV::Test::TestPage;

// Named for this file: the end-to-end tests share one translation unit.
namespace CounterPathAgentPeerTest {

using HV::Test::g_privateNetwork;

// Passwords that occur in no log by chance.
const SipUser kAlice{"alice", "Pw-alice-Qf3e9aTail"};
const SipUser kBob{"bob", "Pw-bob-Zk7c1dTail"};
const SipUser kCarol{"carol", "carol-secret"};
const char kWrongPassword[] = "Pw-wrong-Hm5b2xTail";
const unsigned kFarEndTone = 440;
const unsigned kMicrophoneTone = 1000;
const char kChannel[] = "counterpath-agent";

using Sound = HV::Test::SpeakersAndMicrophone<kMicrophoneTone>;

// This program's processes in a mount namespace and a host name of their own,
// entered before main() starts a thread (as its network namespace is): a test
// may replace a file or the host name there for all of them, the running
// suite's service, engine and agent included, and for no other process of
// the machine.
const bool g_privateMounts =
    ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
const bool g_privateHostName = ::unshare(CLONE_NEWUTS) == 0;

// A file that reads as text while the object lives: a file of the folder
// holding text is bound over it.
class ReplacedFile {
public:
    ReplacedFile(const std::string& path, const std::string& text, const HV::Test::TempDir& folder) : m_path(path)
    {
        const std::string replacement = folder.file("replacement");
        m_replaced = g_privateMounts && HV::Test::writeTextFile(replacement, text) &&
                     ::mount(replacement.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~ReplacedFile()
    {
        if (m_replaced)
            ::umount2(m_path.c_str(), MNT_DETACH);
    }
    ReplacedFile(const ReplacedFile&) = delete;
    ReplacedFile& operator=(const ReplacedFile&) = delete;

    bool isReplaced() const { return m_replaced; }

private:
    std::string m_path;
    bool m_replaced = false;
};

// A name server on 127.0.0.1. A silent one reads each query and drops it; a
// slow one answers each after `delay`: with 127.0.0.1 for the A record of
// `hostName`, with no record for its other types, and that any other name
// does not exist. onQuery, when given, runs on its thread as each query
// comes.
class NameServer {
public:
    NameServer() : NameServer(std::nullopt, std::string()) {}
    NameServer(std::optional<std::chrono::milliseconds> delay, std::string hostName,
               std::function<void()> onQuery = nullptr)
        : m_delay(delay),
          m_hostName(std::move(hostName)),
          m_onQuery(std::move(onQuery)),
          m_socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!m_socket.isValid() ||
            ::bind(m_socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return;
        m_reader = std::thread([this] { serve(); });
    }
    ~NameServer()
    {
        m_stopping = true;
        if (m_reader.joinable())
            m_reader.join();
    }
    NameServer(const NameServer&) = delete;
    NameServer& operator=(const NameServer&) = delete;

    bool isListening() const { return m_reader.joinable(); }
    unsigned queries() const { return m_queries; }

private:
    using Clock = std::chrono::steady_clock;
    struct Reply {
        Clock::time_point due;
        sockaddr_in to;
        std::string bytes;
    };

    void serve()
    {
        std::vector<Reply> pending;
        while (!m_stopping) {
            pollfd readable{m_socket.get(), POLLIN, 0};
            if (::poll(&readable, 1, 20) > 0) {
                char query[512];
                sockaddr_in from{};
                socklen_t size = sizeof from;
                const ssize_t got =
                    ::recvfrom(m_socket.get(), query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &size);
                if (got >= 0)
                    ++m_queries;
                if (got >= 12 && m_delay)
                    pending.push_back({Clock::now() + *m_delay, from, answer(std::string(query, query + got))});
                if (got >= 0 && m_onQuery)
                    m_onQuery();
            }
            for (auto reply = pending.begin(); reply != pending.end();) {
                if (Clock::now() < reply->due) {
                    ++reply;
                    continue;
                }
                ::sendto(m_socket.get(), reply->bytes.data(), reply->bytes.size(), 0,
                         reinterpret_cast<const sockaddr*>(&reply->to), sizeof reply->to);
                reply = pending.erase(reply);
            }
        }
    }

    // The answer to a query of one question (RFC 1035 4.1).
    std::string answer(const std::string& query) const
    {
        std::string name;
        std::size_t at = 12;
        while (at < query.size() && query[at] != 0) {
            const std::size_t length = static_cast<unsigned char>(query[at]);
            name += (name.empty() ? "" : ".") + query.substr(at + 1, length);
            at += length + 1;
        }
        const std::size_t questionEnd = at + 5;
        if (questionEnd > query.size())
            return std::string();
        const bool typeA = query[at + 1] == 0 && query[at + 2] == 1;
        const bool known = name == m_hostName;
        std::string reply = query.substr(0, questionEnd);
        reply[2] = static_cast<char>(0x84 | (query[2] & 0x01)); // an answer, authoritative, RD kept
        reply[3] = static_cast<char>(known ? 0x80 : 0x83);      // no error, or no such name
        reply[6] = 0;
        reply[7] = known && typeA ? 1 : 0;
        reply.replace(8, 4, 4, '\0');
        if (known && typeA)
            reply += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01", 16);
        return reply;
    }

    const std::optional<std::chrono::milliseconds> m_delay;
    const std::string m_hostName;
    const std::function<void()> m_onQuery;
    HV::Descriptor m_socket;
    std::atomic<bool> m_stopping{false};
    std::atomic<unsigned> m_queries{0};
    std::thread m_reader;
};

// The host name of this program's processes while the object lives.
class HostName {
public:
    explicit HostName(const std::string& name)
    {
        char old[256] = {};
        m_set = g_privateHostName && ::gethostname(old, sizeof old - 1) == 0 &&
                ::sethostname(name.data(), name.size()) == 0;
        m_old = old;
    }
    ~HostName()
    {
        if (m_set)
            ::sethostname(m_old.data(), m_old.size());
    }
    HostName(const HostName&) = delete;
    HostName& operator=(const HostName&) = delete;

    bool isSet() const { return m_set; }

private:
    std::string m_old;
    bool m_set = false;
};

// The session, then the agents' checks once its service has ended. The
// suite's resolver tries one server once for a second: a request bound of
// 40 s, which a request to a hung agent waits out.
struct SuiteState {
    HV::Test::TempDir resolverFolder{"hv-counterpath-agent-suite-resolver"};
    ReplacedFile resolver{"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n", resolverFolder};
    HV::Test::PageSession session{"hv-counterpath-agent", kChannel, std::chrono::seconds(90)};
    std::set<pid_t> agentsSeen;

    ~SuiteState()
    {
        session.stop(20s);
        if (session.service.pid() == 0)
            return;
        const HV::Test::TempDir& root = session.root;
        // No agent outlives its engine.
        for (const pid_t agent : agentsSeen)
            EXPECT_TRUE(HV::Test::waitFor([agent] { return HV::Test::hasEnded(agent); }, 30s)) << agent;
        // Nor its working folder, however it ended.
        const auto agentFolders = [&root] {
            std::vector<std::string> found;
            for (const auto& entry : std::filesystem::directory_iterator(root.file("run") + "/halvophone")) {
                if (entry.path().filename().string().rfind("sip-agent-", 0) == 0)
                    found.push_back(entry.path().string());
            }
            return found;
        };
        EXPECT_TRUE(HV::Test::waitFor([&] { return agentFolders().empty(); }, 30s))
            << ::testing::PrintToString(agentFolders());
        // The agents log into a folder of their own, never a password.
        EXPECT_TRUE(std::filesystem::is_directory(root.file("logs") + "/HalvoSoftphoneSipAgent"));
        const std::string logs = HV::Test::readLogFolder(root.file("logs"));
        EXPECT_NE(logs.find("SIP agent ready"), std::string::npos);
        // Every agent had its sound device open before the phone's settings
        // reached it.
        EXPECT_EQ(logs.find("Audio device not ready"), std::string::npos);
        for (const std::string& secret : {kAlice.password, kBob.password, std::string(kWrongPassword)})
            EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
    }
};

class CounterPathAgentTest : public HV::Test::PageSuite<Sound, SuiteState> {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(g_privateNetwork) << "the test needs a network namespace of its own for port 8083";
        PageSuite::SetUpTestSuite();
        if (::testing::Test::HasFatalFailure())
            return;
        ASSERT_TRUE(state()->resolver.isReplaced()) << "no mount namespace of the test's own";
        // No simulated network: the stand-in's SIP agent.
        ASSERT_TRUE(state()->session.start({{kAlice, kBob, kCarol},
                                            "counterpath",
                                            {{"HV_SOFTPHONE_ACCOUNT_CHECK_INTERVAL", std::nullopt},
                                             {"PULSE_SERVER", daemon()->server()},
                                             {"HV_CPCAPI2_STANDIN_CONTROL", std::nullopt}},
                                            HV::Test::KamailioTls::On}));
    }

    void TearDown() override
    {
        if (!state())
            return;
        deregister(m_accounts);
        endTest();
    }

    static std::string binDir() { return state()->session.root.file("bin") + "/12.5.4"; }
    // The working folders of an agent: "sip-agent-<pid>-XXXXXX" in the
    // user's private runtime folder.
    static std::vector<std::filesystem::path> agentFolders(pid_t agent)
    {
        std::vector<std::filesystem::path> found;
        const std::string prefix = "sip-agent-" + std::to_string(agent) + "-";
        for (const auto& entry : std::filesystem::directory_iterator(runtimeFolder())) {
            if (entry.path().filename().string().rfind(prefix, 0) == 0)
                found.push_back(entry.path());
        }
        return found;
    }
    static std::string runtimeFolder() { return state()->session.root.file("run") + "/halvophone"; }

    // The sound streams of the sound server: sink inputs, then source outputs.
    static std::vector<std::string> soundStreams()
    {
        std::vector<std::string> streams;
        for (const char* kind : {"sink-inputs", "source-outputs"}) {
            const auto listed = daemon()->pactl({"list", "short", kind});
            EXPECT_EQ(listed.exitCode, 0) << listed.output;
            std::istringstream lines(listed.output);
            for (std::string line; std::getline(lines, line);) {
                if (!line.empty())
                    streams.push_back(std::string(kind) + " " + line.substr(0, line.find('\t')));
            }
        }
        return streams;
    }

    // The engine's SIP agents (one at most while it runs).
    static std::vector<pid_t> agents()
    {
        const std::vector<pid_t> engines =
            HV::Test::childProcesses(state()->session.service.pid(), binDir() + "/HalvoSoftphone");
        if (engines.size() != 1)
            return {};
        const std::vector<pid_t> found =
            HV::Test::childProcesses(engines.front(), binDir() + "/HalvoSoftphoneSipAgent");
        state()->agentsSeen.insert(found.begin(), found.end());
        return found;
    }

    // An account of the phone through kamailio (deregistered at the end).
    // extra: further members of the options, each after a comma (JSON).
    std::string account(const std::string& phoneId, const SipUser& user, const std::string& protocol = "udp",
                        const Kamailio* registrar = nullptr, const std::string& extra = std::string())
    {
        const Kamailio& through = registrar ? *registrar : kamailio();
        return newAccount(phoneId, user, protocol, protocol == "tls" ? through.tlsAddress() : through.address(),
                          &through == &kamailio(), extra);
    }

    // An account of the phone whose requests go to the proxy "host:port".
    std::string accountThrough(const std::string& phoneId, const SipUser& user, const std::string& protocol,
                               const std::string& proxy)
    {
        return newAccount(phoneId, user, protocol, proxy, false);
    }

    std::string newAccount(const std::string& phoneId, const SipUser& user, const std::string& protocol,
                           const std::string& proxy, bool onSuitesKamailio, const std::string& extra = std::string())
    {
        const std::string id = page().post(phoneId, "account",
                                           R"({"username":")" + user.user + R"(","password":")" + user.password +
                                               R"(","domain":")" + user.domain + R"(","proxy":")" + proxy +
                                               R"(","protocol":")" + protocol + "\"" + extra + "}");
        if (id.rfind("account-", 0) == 0)
            m_accounts.emplace_back(id, onSuitesKamailio ? user.user : std::string());
        else
            ADD_FAILURE() << "no account: " << page().get(phoneId, "error");
        return id;
    }

    // The account, registered; empty when that fails.
    std::string registered(const std::string& phoneId, const SipUser& user, const std::string& protocol = "udp")
    {
        return registerAccount(account(phoneId, user, protocol));
    }

    // The caller's call to the account's user as the page sees it ringing;
    // empty when none came.
    static std::string ringingCallFrom(Baresip& caller, const std::string& account, const SipUser& user = kAlice)
    {
        EXPECT_TRUE(caller.command("dial", "sip:" + user.user + "@" + user.domain));
        return offeredCall(account);
    }

    // Alice registered, and the caller's call to her accepted by the page;
    // the call is empty when any step failed.
    struct AcceptedCall {
        std::string account;
        std::string call;
    };
    AcceptedCall acceptedCallFrom(Baresip& caller)
    {
        AcceptedCall accepted{registered(phone(), kAlice), {}};
        const std::string call = accepted.account.empty() ? std::string() : ringingCallFrom(caller, accepted.account);
        if (call.empty())
            return accepted;
        EXPECT_EQ(page().post(call, "accept"), "true");
        if (page().waitForEvent(call, "stateChanged", std::string("accepted")))
            accepted.call = call;
        return accepted;
    }

    static BaresipOptions carol(bool recordAudio = false)
    {
        BaresipOptions options{kCarol, kamailio().address()};
        options.toneHz = kFarEndTone;
        options.recordAudio = recordAudio;
        return options;
    }

    // The priority the phone lists for a codec; empty when it lists none.
    static std::string codecPriority(const std::string& codec)
    {
        TestPage::Tree codecs;
        EXPECT_TRUE(page().get(phone(), "codecs", codecs));
        for (const auto& listed : codecs) {
            if (listed.second.get<std::string>("name", "") == codec)
                return listed.second.get<std::string>("priority", "");
        }
        return std::string();
    }
    static bool setCodecPriority(const std::string& codec, const std::string& priority)
    {
        return page().post(phone(), "setCodecPriority", R"({"name":")" + codec + R"(","priority":)" + priority + "}") ==
               "true";
    }

    // sipp's call to the account through kamailio, offering PCMU and PCMA
    // over `profile` with one more media line, accepted and then hung up by
    // the page: the 200 that answered it, empty when none came.
    static std::string answerTo(const std::string& account, const std::string& profile, const std::string& mediaLine)
    {
        HV::Test::SippOptions caller;
        caller.scenario = HV::Test::testsSourceDir() + "/e2e/sipp/offer.xml";
        caller.remote = kamailio().address();
        caller.service = kAlice.user;
        caller.keys = {{"domain", kAlice.domain}, {"profile", profile}, {"payloads", "0 8"}, {"media_line", mediaLine}};
        caller.timeout = 30s;
        HV::Test::Sipp sipp;
        EXPECT_TRUE(sipp.start(caller)) << sipp.describe();
        const std::string call = offeredCall(account);
        if (call.empty())
            return std::string();
        EXPECT_EQ(page().post(call, "accept"), "true");
        EXPECT_TRUE(page().waitForEvent(call, "stateChanged", std::string("accepted")));
        EXPECT_EQ(page().post(call, "hangup"), "true");
        EXPECT_TRUE(page().waitForEvent(call, "stateChanged", std::string("finished")));
        EXPECT_TRUE(sipp.finish()) << sipp.describe();
        const std::string seen = sipp.messages();
        const std::size_t ok = seen.find("SIP/2.0 200 OK");
        EXPECT_NE(ok, std::string::npos) << seen;
        return ok == std::string::npos ? std::string() : seen.substr(ok, seen.find("CSeq: 1 ACK", ok) - ok);
    }

    // An SDP's "m=audio" line; empty without one.
    static std::string mediaLine(const std::string& sdp)
    {
        const std::size_t media = sdp.find("m=audio ");
        return media == std::string::npos ? std::string()
                                          : sdp.substr(media, sdp.find_first_of("\r\n", media) - media);
    }

private:
    std::vector<std::pair<std::string, std::string>> m_accounts; // id, user on the suite's kamailio
};

TEST_F(CounterPathAgentTest, RegistersOverEachTransportAndAWrongPasswordOrAnUntrustedCertificateFailsWithTheReason)
{
    // The agent runs beside the engine, as its child, on the same sound server.
    const std::vector<pid_t> running = agents();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(HV::Test::environmentOf(running.front())["PULSE_SERVER"], daemon()->server());

    for (const std::string protocol : {"udp", "tcp", "tls"}) {
        SCOPED_TRACE(protocol);
        const std::string alice = registered(phone(), kAlice, protocol);
        ASSERT_FALSE(alice.empty());
        EXPECT_EQ(page().get(alice, "error"), "null");
        deregister({{alice, kAlice.user}});
        EXPECT_TRUE(page().waitForEvent(alice, "stateChanged", std::string("unregistered")));
    }

    // The sound server's devices as the agent lists them; the active
    // speakers' volume goes through it and reads back.
    TestPage::Tree devices;
    ASSERT_TRUE(page().get(phone(), "playbackDevices", devices));
    std::string speakers;
    for (const auto& element : devices) {
        const std::string device = element.second.data();
        if (page().get(device, "description").find("Speakers") != std::string::npos &&
            page().get(device, "isActive") == "true")
            speakers = device;
    }
    ASSERT_FALSE(speakers.empty()) << page().describe();
    EXPECT_EQ(page().post(speakers, "setVolume", "35"), "true");
    EXPECT_EQ(page().get(speakers, "volume"), "35");
    EXPECT_EQ(page().post(speakers, "setVolume", "100"), "true");

    const std::string wrong = account(phone(), SipUser{kBob.user, kWrongPassword});
    ASSERT_EQ(wrong.rfind("account-", 0), 0u) << wrong;
    EXPECT_EQ(page().post(wrong, "register"), "true");
    ASSERT_TRUE(page().waitForEvent(wrong, "stateChanged", std::string("unregistered")));
    TestPage::Tree error;
    ASSERT_TRUE(page().get(wrong, "error", error));
    EXPECT_EQ(error.get<std::string>("what", ""), "Registration is failed");
    EXPECT_EQ(error.get<std::string>("details", ""), "Unauthorized");

    // A registrar whose certificate comes from a CA the engine does not trust.
    Kamailio untrusted({kCarol}, HV::Test::KamailioTls::On);
    ASSERT_TRUE(untrusted.start());
    const std::string carol = account(phone(), kCarol, "tls", &untrusted);
    ASSERT_EQ(carol.rfind("account-", 0), 0u) << carol;
    EXPECT_EQ(page().post(carol, "register"), "true");
    ASSERT_TRUE(page().waitForEvent(carol, "stateChanged", std::string("unregistered")));
    ASSERT_TRUE(page().get(carol, "error", error));
    EXPECT_EQ(error.get<std::string>("what", ""), "Registration is failed");
    EXPECT_EQ(error.get<std::string>("details", ""), "Certificate validation failure");
    EXPECT_EQ(agents(), running);
}

TEST_F(CounterPathAgentTest, TakesACallWithAudioBothWaysAndDtmfAndDeclinesTheNext)
{
    Baresip far(carol(true));
    ASSERT_TRUE(far.start());
    const std::string alice = registered(phone(), kAlice);
    ASSERT_FALSE(alice.empty());

    const std::string call = ringingCallFrom(far, alice);
    ASSERT_FALSE(call.empty());
    EXPECT_EQ(page().get(call, "direction"), "incoming");
    EXPECT_NE(page().get(call, "caller").find("sip:carol@sip.halvo.test"), std::string::npos);
    EXPECT_TRUE(far.waitForLog("180 Ringing", 30s));
    EXPECT_EQ(page().post(call, "accept"), "true");
    ASSERT_TRUE(page().waitForEvent(call, "stateChanged", std::string("accepted")));
    ASSERT_TRUE(far.waitForLog("Call established", 10s));

    // The far end's tone is heard on our speakers.
    const auto heard = daemon()->recordTone("speakers.monitor", 8000, kFarEndTone, 1500ms);
    ASSERT_GT(heard.size(), 4000u);
    EXPECT_NEAR(HV::Test::dominantFrequency(heard, 8000), kFarEndTone, 15);
    EXPECT_GT(HV::Test::toneLevel(heard, 8000, kFarEndTone), 0.01);

    // Every DTMF symbol a page may send reaches the far end as a telephone
    // event; the page's method takes no letters.
    for (const char symbol : std::string("0123456789*#")) {
        const std::string text(1, symbol);
        const std::size_t logFrom = far.logSize();
        EXPECT_EQ(page().post(call, "dtmf", "\"" + text + "\""), "true") << text;
        EXPECT_TRUE(far.waitForLog("received event: '" + text + "'", 30s, logFrom)) << far.log().substr(logFrom);
    }
    EXPECT_EQ(page().post(call, "dtmf", R"("A")"), "false");

    EXPECT_EQ(page().post(call, "hangup"), "true");
    EXPECT_TRUE(page().waitForEvent(call, "stateChanged", std::string("finished")));
    EXPECT_TRUE(far.waitForLog("session closed", 10s));

    // Our microphone reached the far end: its recording of what it received.
    HV::Test::TempDir converted("hv-counterpath-agent-sound");
    const auto recordings = HV::Test::receivedRecordings(far.recordingsDir(), 8000, 4000, converted.file("rx.raw"));
    EXPECT_FALSE(recordings.empty()) << "no recording of the received audio";
    for (const auto& [name, received] : recordings) {
        ASSERT_GT(received.size(), 4000u) << name;
        const std::vector<std::int16_t> middle(received.begin() + received.size() / 4, received.end());
        EXPECT_NEAR(HV::Test::dominantFrequency(middle, 8000), kMicrophoneTone, 20) << name;
    }

    // The next call is declined by the page: the caller gets 603.
    const std::size_t declineFrom = far.logSize();
    const std::string declined = ringingCallFrom(far, alice);
    ASSERT_FALSE(declined.empty());
    EXPECT_NE(declined, call);
    EXPECT_EQ(page().post(declined, "decline"), "true");
    EXPECT_TRUE(page().waitForEvent(declined, "stateChanged", std::string("finished")));
    EXPECT_TRUE(far.waitForLog("603 Decline", 10s, declineFrom)) << far.log().substr(declineFrom);
}

// Anyone who reaches the agent's SIP port may send it an INVITE, with any
// caller; only a call through the registrar rings the page.
TEST_F(CounterPathAgentTest, OnlyACallThroughTheRegistrarRingsThePage)
{
    const std::uint16_t port = HV::Test::freeLoopbackPort(HV::Test::Transport::Udp);
    ASSERT_NE(port, 0);
    const std::string alice =
        account(phone(), kAlice, "udp", nullptr, R"(,"sip":{"port":")" + std::to_string(port) + "\"}");
    ASSERT_EQ(registerAccount(alice), alice);
    expectOnlyCallsThroughTheRegistrarRing(alice, kAlice, port);
}

// The phone's texts, 1 KiB and 2 KiB long and as long as the engine's message
// bound lets it be: each request is answered, and the engine and its SIP agent
// serve on. Accounts made of such texts register through the agent, DTMF texts
// go to carol's call the page accepted, and a dial answers null. Texts that
// would add a parameter to the digest or to the proxy's Route are refused:
// kamailio gets nothing of them.
// Accounts whose user names SIP carries escaped register through the agent
// with From and To written alike, and are rung whatever the To of a call
// spells.
TEST_F(CounterPathAgentTest, AccountsOfEscapedUserNamesRegisterAndAreRungWhateverTheirAddressSpells)
{
    expectEscapedUsersRegisteredAndRung();
}

// A call that the registrar routes to one of several accounts on the engine
// rings that account whatever host its To names, also among accounts of one
// user at two registrars or of two domains at one, and whatever the length
// of its To; another user's never does.
TEST_F(CounterPathAgentTest, ACallRingsTheAccountTheRegistrarRoutesItToWhateverHostItsToNames)
{
    const std::uint16_t port = HV::Test::freeLoopbackPort(HV::Test::Transport::Udp);
    ASSERT_NE(port, 0);
    expectCallsRingTheAccountsTheRegistrarRoutesThemTo(port);
    expectAccountsOfOneUserRungByTheCallsRoutedToThem();
}

TEST_F(CounterPathAgentTest, HostNamesCompareWithoutCaseAndIPv4OctetsGoUpTo255)
{
    expectHostNamesWithoutCaseAndIPv4OctetsUpTo255(kAlice, kamailio().address());
}

TEST_F(CounterPathAgentTest, TextsOfAnyLengthAreAnsweredAndNoneAddsASipParameter)
{
    const std::size_t logFrom = kamailio().logSize();
    expectInjectingAccountsRefused();

    Baresip caller(carol());
    ASSERT_TRUE(caller.start());
    const AcceptedCall accepted = acceptedCallFrom(caller);
    ASSERT_FALSE(accepted.call.empty());
    const std::vector<pid_t> running = agents();
    ASSERT_EQ(running.size(), 1u);

    std::vector<HV::Test::TextArgument> texts = {
        {accepted.call, "dtmf", "\"", "\"", '5', nullptr},
        {accepted.call, "dtmf", "\"", "\"", 'x', nullptr},
    };
    const std::vector<HV::Test::TextArgument> accounts = accountTexts(kamailio().address());
    texts.insert(texts.end(), accounts.begin(), accounts.end());
    expectEveryLengthAnswered(texts);
    EXPECT_EQ(page().get(accepted.call, "state"), "accepted");
    EXPECT_EQ(page().post(accepted.call, "hangup"), "true");
    EXPECT_TRUE(page().waitForEvent(accepted.call, "stateChanged", std::string("finished")));

    expectEveryLengthAnswered(calleeTexts(accepted.account));
    EXPECT_EQ(page().get(accepted.account, "state"), "registered");
    EXPECT_EQ(agents(), running);

    const std::string log = kamailio().log().substr(logFrom);
    for (const char* unsent : {"evil", "realm=x", "X-Injected: yes", ";x-injected=yes"})
        EXPECT_EQ(log.find(unsent), std::string::npos) << unsent << " in " << log.substr(0, 3000);
}

// The SIP agent reports the caller as the INVITE's From holds it: bytes of
// its display name that are not UTF-8 reach the page as U+FFFD, which its
// client (refusing a text frame that is not UTF-8, as a browser does) reads.
TEST_F(CounterPathAgentTest, ACallersDisplayNameThatIsNotUtf8IsReadWithU_FFFD)
{
    const std::string alice = registered(phone(), kAlice);
    ASSERT_FALSE(alice.empty());
    const std::string read = declinedCallerNamed(alice, kAlice, "Caro\x9A\xFF");
    EXPECT_NE(read.find("Caro\xEF\xBF\xBD\xEF\xBF\xBD"), std::string::npos) << read;
    EXPECT_NE(read.find("sip:sipp@127.0.0.1"), std::string::npos) << read;
}

// The SIP agent reports a call's end before it answers the request that
// ended it; the page has the call's "finished" before its own answer, for
// the hangup of an accepted call and the decline of a ringing one, every time.
TEST_F(CounterPathAgentTest, HangupAndDeclineAreAnsweredAfterTheCallHasFinished)
{
    Baresip far(carol());
    ASSERT_TRUE(far.start());
    const std::string alice = registered(phone(), kAlice);
    ASSERT_FALSE(alice.empty());

    constexpr int kRounds = 5;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::size_t from = far.logSize();
        const std::string call = ringingCallFrom(far, alice);
        ASSERT_FALSE(call.empty());
        EXPECT_EQ(page().post(call, "accept"), "true");
        ASSERT_TRUE(page().waitForEvent(call, "stateChanged", std::string("accepted")));
        ASSERT_TRUE(far.waitForLog("Call established", 10s, from)) << far.log().substr(from);
        expectFinishedBeforeTheAnswer(call, "hangup");
        ASSERT_TRUE(far.waitForLog("session closed", 10s, from)) << far.log().substr(from);

        from = far.logSize();
        const std::string declined = ringingCallFrom(far, alice);
        ASSERT_FALSE(declined.empty());
        expectFinishedBeforeTheAnswer(declined, "decline");
        ASSERT_TRUE(far.waitForLog("603 Decline", 10s, from)) << far.log().substr(from);
    }
}

// The SIP agent answers a hangup only once its BYE is sent, which here waits
// for a slow name server: the caller (the account's registrar, calling from
// there) gave a Contact of a host that only that server knows. Meanwhile the
// sound server gains a device, which the engine lists again on its main loop,
// ahead of whatever the call's end leaves there: the call's "finished",
// reported before the BYE goes, still reaches the page before the answer.
TEST_F(CounterPathAgentTest, AHangupWhoseByeWaitsForANameLookupIsAnsweredAfterTheCallHasFinished)
{
    const std::string host = "hv-slow-far-end";
    std::mutex deviceMutex;
    bool looked = false;
    std::string deviceModule; // the index of the sink added
    const auto addDevice = [&] {
        const std::lock_guard<std::mutex> lock(deviceMutex);
        if (looked)
            return;
        looked = true;
        const auto added = daemon()->pactl({"load-module", "module-null-sink", "sink_name=hv-late-headset"});
        if (added.exitCode == 0)
            deviceModule = added.output.substr(0, added.output.find_first_of("\r\n"));
    };
    // Longer than the SDK's event pump waits between two rounds.
    NameServer nameServer(600ms, host, addDevice);
    ASSERT_TRUE(nameServer.isListening()) << "127.0.0.1:53 is taken";
    HV::Test::TempDir folder("hv-counterpath-agent-slow-bye");
    const ReplacedFile resolver("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n", folder);
    ASSERT_TRUE(resolver.isReplaced()) << "no mount namespace of the test's own";

    HV::Test::SippOptions registrarCaller;
    registrarCaller.scenario = HV::Test::testsSourceDir() + "/e2e/sipp/registrar-caller.xml";
    registrarCaller.service = kAlice.user;
    registrarCaller.keys = {{"domain", kAlice.domain}, {"contact_host", host}};
    registrarCaller.timeout = 30s;
    HV::Test::Sipp sipp;
    ASSERT_TRUE(sipp.start(registrarCaller)) << sipp.describe();

    const std::string alice = accountThrough(phone(), kAlice, "udp", "127.0.0.1:" + std::to_string(sipp.sipPort()));
    ASSERT_EQ(alice.rfind("account-", 0), 0u) << alice;
    EXPECT_EQ(page().post(alice, "register"), "true");
    const std::string call = offeredCall(alice);
    ASSERT_FALSE(call.empty()) << sipp.describe();
    EXPECT_EQ(page().post(call, "accept"), "true");
    ASSERT_TRUE(page().waitForEvent(call, "stateChanged", std::string("accepted"))) << sipp.describe();
    expectFinishedBeforeTheAnswer(call, "hangup");
    EXPECT_TRUE(sipp.finish()) << sipp.describe();

    const std::lock_guard<std::mutex> lock(deviceMutex);
    ASSERT_TRUE(looked) << "no lookup of " << host;
    ASSERT_FALSE(deviceModule.empty()) << "no device added";
    EXPECT_EQ(daemon()->pactl({"unload-module", deviceModule}).exitCode, 0);
}

TEST_F(CounterPathAgentTest, MuteAndVolumeChangesDuringACallKeepTheAgentsSoundStreams)
{
    Baresip far(carol());
    ASSERT_TRUE(far.start());
    const auto [alice, call] = acceptedCallFrom(far);
    ASSERT_FALSE(call.empty());
    ASSERT_TRUE(far.waitForLog("Call established", 10s));

    // The active microphone and speakers of the phone.
    std::string microphone;
    std::string speakers;
    for (auto [list, active] : {std::pair{"captureDevices", &microphone}, std::pair{"playbackDevices", &speakers}}) {
        TestPage::Tree devices;
        ASSERT_TRUE(page().get(phone(), list, devices));
        for (const auto& element : devices) {
            if (page().get(element.second.data(), "isActive") == "true")
                *active = element.second.data();
        }
        ASSERT_FALSE(active->empty()) << list << "\n" << page().describe();
    }

    // The agent plays and records the call through one stream each way; a
    // change of mute or volume leaves them as they are.
    std::vector<std::string> streams;
    ASSERT_TRUE(HV::Test::waitFor([&] {
        streams = soundStreams();
        return streams.size() == 2;
    }, 30s)) << ::testing::PrintToString(streams);
    const struct {
        std::string* device;
        const char* operation;
        const char* argument;
    } changes[] = {
        {&microphone, "mute", "true"},      {&microphone, "mute", "false"},   {&microphone, "setVolume", "40"},
        {&speakers, "mute", "true"},        {&speakers, "mute", "false"},     {&speakers, "setVolume", "60"},
        {&microphone, "setVolume", "100"},  {&speakers, "setVolume", "100"},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(*change.device + " " + change.operation + " " + change.argument);
        EXPECT_EQ(page().post(*change.device, change.operation, change.argument), "true");
        EXPECT_EQ(page().get(*change.device, std::string(change.operation) == "mute" ? "isMuted" : "volume"),
                  change.argument);
        EXPECT_EQ(soundStreams(), streams);
    }
    // The far end is heard on, through the same stream.
    const auto heard = daemon()->recordTone("speakers.monitor", 8000, kFarEndTone, 1000ms);
    EXPECT_GT(HV::Test::toneLevel(heard, 8000, kFarEndTone), 0.01);
    EXPECT_EQ(soundStreams(), streams);

    EXPECT_EQ(page().post(call, "hangup"), "true");
    EXPECT_TRUE(page().waitForEvent(call, "stateChanged", std::string("finished")));
}

TEST_F(CounterPathAgentTest, AKilledAgentEndsTheCallAndTheRegistrationAndTheNextPhoneGetsANewOne)
{
    Baresip far(carol());
    ASSERT_TRUE(far.start());
    const auto [alice, call] = acceptedCallFrom(far);
    ASSERT_FALSE(call.empty());

    const std::vector<pid_t> before = agents();
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(::kill(before.front(), SIGKILL), 0);
    EXPECT_TRUE(page().waitForEvent(call, "stateChanged", std::string("finished")));
    ASSERT_TRUE(page().waitForEvent(alice, "stateChanged", std::string("unregistered")));
    TestPage::Tree error;
    ASSERT_TRUE(page().get(alice, "error", error));
    EXPECT_EQ(error.get<std::string>("what", ""), "Registration is failed");
    EXPECT_EQ(error.get<std::string>("details", "").rfind("The SIP agent has ended", 0), 0u)
        << error.get<std::string>("details", "");
    // Its end was told once its working folder was gone.
    EXPECT_EQ(agentFolders(before.front()), std::vector<std::filesystem::path>{});
    EXPECT_TRUE(HV::Test::waitFor([] { return agents().empty(); }, 30s));

    // The next phone registers through a new agent.
    const std::string next = page().post("softphone", "createPhone",
                                         R"({"contextId":"page-2","version":"12.5.4","engine":"counterpath"})");
    ASSERT_EQ(next.rfind("phone-", 0), 0u) << next;
    const std::string again = registered(next, kBob);
    ASSERT_FALSE(again.empty());
    const std::vector<pid_t> after = agents();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after.front(), before.front());
    EXPECT_EQ(agentFolders(after.front()).size(), 1u);
    const std::string taken = ringingCallFrom(far, again, kBob);
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(page().post(taken, "decline"), "true");
    EXPECT_TRUE(page().waitForEvent(taken, "stateChanged", std::string("finished")));
}

TEST_F(CounterPathAgentTest, AnAgentThatStopsAnsweringIsReplacedAfterItsBound)
{
    const std::vector<pid_t> before = agents();
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(::kill(before.front(), SIGSTOP), 0);
    // The request fails once its bound has passed (the suite's resolver
    // makes it 40 s); the agent is killed rather than left behind.
    const std::string alice = account(phone(), kAlice);
    EXPECT_EQ(page().post(alice, "register"), "false");
    EXPECT_TRUE(HV::Test::waitFor([] { return agents().empty(); }, 30s));
    // A process on its way out has given up its program (so it is no agent
    // any more) a moment before it is a zombie.
    const pid_t stopped = before.front();
    EXPECT_TRUE(HV::Test::waitFor([stopped] { return HV::Test::hasEnded(stopped); }, 30s));
    // The next agent starts once the engine has told this one's end, which
    // it waits for only a while.
    EXPECT_TRUE(page().waitForLog("The SIP agent has ended", 60s));

    EXPECT_EQ(page().post(alice, "register"), "true");
    ASSERT_TRUE(page().waitForEvent(alice, "stateChanged", std::string("registered")));
    const std::vector<pid_t> after = agents();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after.front(), before.front());
}

// The machine's name server never answers: the name lookups of a TCP or TLS
// account whose registrar is named (six of 2 s) take the agent a while, well
// within its bound. The agent works on; the REGISTER fails as it is sent, so
// the page's register answers false after the account's failure; the agent
// stays, and so does the registration of another account of the phone.
TEST_F(CounterPathAgentTest, ASlowNameServerEndsNoAgentAndFailsOnlyTheAccountThatNeedsIt)
{
    NameServer nameServer;
    ASSERT_TRUE(nameServer.isListening()) << "127.0.0.1:53 is taken";
    HV::Test::TempDir folder("hv-counterpath-agent-resolver");
    const ReplacedFile resolver("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:2 attempts:1\n", folder);
    ASSERT_TRUE(resolver.isReplaced()) << "no mount namespace of the test's own";

    const std::string alice = registered(phone(), kAlice);
    ASSERT_FALSE(alice.empty());
    const std::vector<pid_t> before = agents();
    ASSERT_EQ(before.size(), 1u);
    for (const std::string protocol : {"tcp", "tls"}) {
        SCOPED_TRACE(protocol);
        const unsigned queriesBefore = nameServer.queries();
        // No proxy: the registrar is the domain, a name no file knows.
        const std::string bob =
            newAccount(phone(), SipUser{kBob.user, kBob.password, "slow.halvo.test"}, protocol, "", false);
        ASSERT_EQ(bob.rfind("account-", 0), 0u) << bob;
        EXPECT_EQ(page().post(bob, "register"), "false");
        ASSERT_TRUE(page().hasEvent(bob, "stateChanged", std::string("unregistered")));
        TestPage::Tree error;
        ASSERT_TRUE(page().get(bob, "error", error));
        EXPECT_EQ(error.get<std::string>("what", ""), "Registration is failed");
        EXPECT_NE(error.get<std::string>("details", ""), "");
        EXPECT_GT(nameServer.queries(), queriesBefore) << "the registrar's name was never asked for";
        EXPECT_EQ(agents(), before);
    }
    EXPECT_EQ(page().get(alice, "state"), "registered");
    EXPECT_FALSE(page().hasEvent(alice, "stateChanged", std::string("unregistered")));
}

// The host name is known only to a name server that answers each query after
// 12 s, within the resolver's time-out of 15 s. A new engine's "counterpath"
// phone starts its agent, whose start looks the host name up, as does the
// transport of each account: the phone is made and its account registers
// through kamailio, though each lookup takes longer than an agent's start
// was once given in all.
TEST_F(CounterPathAgentTest, APhoneIsMadeAndRegistersWhenTheHostNameIsOnlyBehindASlowNameServer)
{
    using HV::Test::EngineHarness;
    constexpr auto kAnswerAfter = std::chrono::seconds(12);
    const std::string host = "hv-slow-host";
    NameServer nameServer(kAnswerAfter, host);
    ASSERT_TRUE(nameServer.isListening()) << "127.0.0.1:53 is taken";
    HV::Test::TempDir root("hv-counterpath-agent-host-name");
    const ReplacedFile resolver("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:15 attempts:1\n", root);
    ASSERT_TRUE(resolver.isReplaced()) << "no mount namespace of the test's own";
    const HostName name(host);
    ASSERT_TRUE(name.isSet()) << "no host name of the test's own";

    // An engine of its own, beside the suite's service.
    EngineHarness::Options options = HV::Test::sandboxOptions(root, root.file("bin") + "/12.5.4/HalvoSoftphone",
                                                              "host-name-engine");
    ASSERT_TRUE(HV::Test::installEngine(root.file("bin"), "12.5.4"));
    options.environment["PULSE_SERVER"] = daemon()->server();
    // The suite's runtime folder, which this process names already.
    options.environment["XDG_RUNTIME_DIR"] = state()->session.root.file("run");
    EngineHarness engine;
    ASSERT_TRUE(HV::Test::startEngine(engine, options, HV::Test::kEngineReady));
    std::vector<std::string> events;
    // The response of a request, which may wait for several lookups.
    const auto post = [&](const std::string& id, const std::string& objectId, const std::string& method,
                          const std::string& args) {
        std::string answer;
        EXPECT_TRUE(engine.request(R"({"id":")" + id + R"(","hostId":"h1","request":{"objectId":")" + objectId +
                                       R"(","attrName":")" + method + R"(","verb":"post","args":)" + args + "}}",
                                   answer, &events, std::chrono::seconds(120)));
        return answer.empty() ? std::string() : HV::Test::parseJson(answer).get("response", "");
    };

    const auto asked = std::chrono::steady_clock::now();
    const std::string phone =
        post("1", "softphone", "createPhone", R"({"contextId":"c","version":"12.5.4","engine":"counterpath"})");
    ASSERT_EQ(phone.rfind("phone-", 0), 0u) << phone;
    EXPECT_GE(std::chrono::steady_clock::now() - asked, kAnswerAfter);
    EXPECT_GT(nameServer.queries(), 0u) << "the host name was never asked for";
    const std::string bob = post("2", phone, "account",
                                 R"({"username":")" + kBob.user + R"(","password":")" + kBob.password +
                                     R"(","domain":")" + kBob.domain + R"(","proxy":")" + kamailio().address() +
                                     R"(","protocol":"udp"})");
    ASSERT_EQ(bob.rfind("account-", 0), 0u) << bob;
    EXPECT_EQ(post("3", bob, "register", "{}"), "true");
    const auto isRegistered = [&bob](const std::string& frame) {
        if (!HV::Test::isEngineEvent(frame))
            return false;
        const auto tree = HV::Test::parseJson(frame);
        return tree.get("event.objectId", "") == bob && tree.get("event.name", "") == "stateChanged" &&
               tree.get("event.data..", "") == "registered";
    };
    bool registered = std::any_of(events.begin(), events.end(), isRegistered);
    for (std::string frame; !registered && engine.readFrame(frame, std::chrono::seconds(30));)
        registered = isRegistered(frame);
    EXPECT_TRUE(registered);
    // Its stop deregisters the account.
    engine.closeInput();
    EXPECT_EQ(engine.waitForExit(std::chrono::seconds(30) + HV::Test::leakCheckAllowance()), std::optional<int>(0));
}

TEST_F(CounterPathAgentTest, AnAgentWorksInAFreshPrivateFolderThatNothingPlantedCanReach)
{
    namespace fs = std::filesystem;
    // Where the running agent keeps its root list, below its working folder.
    const std::string alice = registered(phone(), kAlice, "tls");
    ASSERT_FALSE(alice.empty());
    const std::vector<pid_t> before = agents();
    ASSERT_EQ(before.size(), 1u);
    const fs::path folder = fs::read_symlink("/proc/" + std::to_string(before.front()) + "/cwd");
    EXPECT_EQ(agentFolders(before.front()), std::vector<fs::path>{folder});
    fs::path rootList;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().filename() == "calist.cert")
            rootList = fs::relative(entry.path(), folder);
    }
    ASSERT_FALSE(rootList.empty()) << "no root list in " << folder;

    // Another agent comes: the next process ids get folders of a predictable
    // name in the temporary folder, each with a link where the root list
    // would go, to a file of someone else's choosing.
    ASSERT_EQ(::kill(before.front(), SIGKILL), 0);
    ASSERT_TRUE(page().waitForEvent(alice, "stateChanged", std::string("unregistered")));
    const fs::path victim = state()->session.root.file("victim.pem");
    std::ofstream(victim) << "kept\n";
    // The next process ids as the kernel hands them out: after the last one,
    // up to pid_max, then again from the lowest ids it gives. Enough of them
    // for the processes a loaded machine starts while the agent comes.
    long lastPid = 0;
    long pidMax = 0;
    std::ifstream("/proc/sys/kernel/ns_last_pid") >> lastPid;
    std::ifstream("/proc/sys/kernel/pid_max") >> pidMax;
    ASSERT_GT(lastPid, 0);
    ASSERT_GT(pidMax, lastPid);
    constexpr long kFirstReusedPid = 300;
    const long planted = std::min(12000L, pidMax - kFirstReusedPid - 100);
    std::vector<long> nextPids;
    for (long pid = lastPid + 1; static_cast<long>(nextPids.size()) < planted; ++pid)
        nextPids.push_back(pid < pidMax ? pid : pid - pidMax + kFirstReusedPid);
    const fs::path work = state()->session.root.file("work");
    // The planted folders go with the test, whatever its outcome.
    struct Planted {
        fs::path work;
        const std::vector<long>& pids;
        ~Planted()
        {
            std::error_code ignored;
            for (long pid : pids)
                fs::remove_all(work / ("hv-sip-agent-" + std::to_string(pid)), ignored);
        }
    } plantedFolders{work, nextPids};
    for (long pid : nextPids) {
        const fs::path old = work / ("hv-sip-agent-" + std::to_string(pid));
        fs::create_directories(old / rootList.parent_path());
        fs::create_symlink(victim, old / rootList);
        fs::create_symlink(victim, old / "calist.cert");
    }

    // It registers over TLS all the same, with a root list of its own.
    const std::string again = registered(phone(), kBob, "tls");
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(page().get(again, "error"), "null");
    const std::vector<pid_t> after = agents();
    ASSERT_EQ(after.size(), 1u);
    ASSERT_NE(std::find(nextPids.begin(), nextPids.end(), after.front()), nextPids.end())
        << "the agent's process id " << after.front() << " is past the " << planted << " planted folders after "
        << lastPid;
    const fs::path fresh = fs::read_symlink("/proc/" + std::to_string(after.front()) + "/cwd");
    EXPECT_EQ(fresh.parent_path(), fs::path(runtimeFolder()));
    EXPECT_EQ(agentFolders(after.front()), std::vector<fs::path>{fresh});
    struct stat status {};
    ASSERT_EQ(::lstat(fresh.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(fresh / rootList)));
    EXPECT_GT(fs::file_size(fresh / rootList), 0u);
    // Nothing planted was touched; the killed agent's folder is gone.
    std::ifstream victimText(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victimText), {}), "kept\n");
    const fs::path oldName = work / ("hv-sip-agent-" + std::to_string(after.front()));
    EXPECT_TRUE(fs::is_symlink(oldName / rootList));
    EXPECT_TRUE(fs::is_symlink(oldName / "calist.cert"));
    EXPECT_TRUE(agentFolders(before.front()).empty());
}

TEST_F(CounterPathAgentTest, APJSIPPhoneOfTheSameEngineCallsTheCounterPathPhone)
{
    const std::string alice = registered(phone(), kAlice);
    ASSERT_FALSE(alice.empty());
    const std::string pjsipPhone = page().post("softphone", "createPhone",
                                               R"({"contextId":"page-3","version":"12.5.4","engine":"pjsip"})");
    ASSERT_EQ(pjsipPhone.rfind("phone-", 0), 0u) << pjsipPhone;
    const std::string bob = registered(pjsipPhone, kBob);
    ASSERT_FALSE(bob.empty());

    const std::string outgoing = page().post(bob, "dial", R"({"username":"alice"})");
    ASSERT_EQ(outgoing.rfind("call-", 0), 0u) << outgoing;
    TestPage::Event offered;
    ASSERT_TRUE(page().waitForEvent(alice, "incomingCall", std::nullopt, 10s, &offered));
    ASSERT_EQ(offered.data.size(), 1u) << offered.text;
    const std::string incoming = offered.data.front();
    EXPECT_NE(page().get(incoming, "caller").find("sip:bob@sip.halvo.test"), std::string::npos);
    EXPECT_EQ(page().post(incoming, "accept"), "true");
    EXPECT_TRUE(page().waitForEvent(incoming, "stateChanged", std::string("accepted")));
    EXPECT_TRUE(page().waitForEvent(outgoing, "stateChanged", std::string("accepted"), 15s));

    EXPECT_EQ(page().post(outgoing, "hangup"), "true");
    EXPECT_TRUE(page().waitForEvent(outgoing, "stateChanged", std::string("finished")));
    EXPECT_TRUE(page().waitForEvent(incoming, "stateChanged", std::string("finished")));
}

TEST_F(CounterPathAgentTest, TheAgentLogsAtTheFileLevelThePageChose)
{
    // The agent's request lines are DEBUG records.
    const std::string folder = state()->session.root.file("logs") + "/HalvoSoftphoneSipAgent";
    const auto registerLines = [&folder] {
        const std::string logs = HV::Test::readLogFolder(folder);
        std::size_t count = 0;
        for (std::size_t at = logs.find(": register\n"); at != std::string::npos; at = logs.find(": register\n", at + 1))
            ++count;
        return count;
    };
    const std::size_t before = registerLines();
    const struct {
        const char* level;
        std::size_t linesAfter; // request lines logged since the start
    } cases[] = {{"warn", 0}, {"debug", 1}, {"trace", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(page().post("softphone", "setLogLevel", std::string(R"({"file":")") + c.level + R"("})"), "true");
        const std::string alice = registered(phone(), kAlice);
        ASSERT_FALSE(alice.empty());
        deregister({{alice, kAlice.user}});
        EXPECT_TRUE(page().waitForEvent(alice, "stateChanged", std::string("unregistered")));
        // Lines of a later level show that the earlier ones were left out.
        const std::size_t expected = before + c.linesAfter;
        EXPECT_TRUE(HV::Test::waitFor([&] { return registerLines() >= expected; }, 30s)) << registerLines();
        EXPECT_EQ(registerLines(), expected);
    }
}

TEST_F(CounterPathAgentTest, TheRegistrationCarriesTheAccountsSettingsAndOnlyAListedFailureIsRetried)
{
    // sipp is the account's proxy and registrar; the account's domain names
    // no host, so every REGISTER it sees came through the proxy setting.
    const struct {
        const char* firstAnswer;
        const char* pageSees;
        const char* details; // of the page's error; empty: none
    } cases[] = {
        // The engine's list of failures to retry holds 407 only.
        {"407 Proxy Authentication Required", "registered", ""},
        {"503 Service Unavailable", "unregistered", "Service Unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.firstAnswer);
        std::string scenario;
        ASSERT_TRUE(HV::Test::readTextFile(HV::Test::testsSourceDir() + "/e2e/sipp/registrar.xml", scenario));
        scenario.replace(scenario.find("FIRST_ANSWER", scenario.find("<scenario")), 12, c.firstAnswer);
        HV::Test::TempDir folder("hv-counterpath-agent-registrar");
        ASSERT_TRUE(HV::Test::writeTextFile(folder.file("registrar.xml"), scenario));
        HV::Test::SippOptions registrar;
        registrar.scenario = folder.file("registrar.xml");
        registrar.calls = 2;
        registrar.timeout = 30s;
        HV::Test::Sipp sipp;
        ASSERT_TRUE(sipp.start(registrar)) << sipp.describe();

        const std::string alice = accountThrough(phone(), kAlice, "udp", "127.0.0.1:" + std::to_string(sipp.sipPort()));
        ASSERT_EQ(alice.rfind("account-", 0), 0u) << alice;
        EXPECT_EQ(page().post(alice, "register"), "true");
        EXPECT_TRUE(page().waitForEvent(alice, "stateChanged", std::string(c.pageSees), 20s)) << sipp.describe();
        TestPage::Tree error;
        ASSERT_TRUE(page().get(alice, "error", error));
        EXPECT_EQ(error.get<std::string>("details", ""), c.details);

        const std::string seen = sipp.messages();
        EXPECT_NE(seen.find("User-Agent: Halvo Softphone CounterPath 12.5.4, SDK 1.0 stand-in"), std::string::npos)
            << seen;
        EXPECT_EQ(seen.find("User-Agent: Halvo Softphone PJSIP"), std::string::npos) << seen;
        EXPECT_NE(seen.find("REGISTER sip:sip.halvo.test"), std::string::npos) << seen;
        page().post(alice, "deregister");
        page().forgetEvents();
    }
}

TEST_F(CounterPathAgentTest, TheAnswerUsesSecureMediaAsTheOfferAsksAndTheCodecsThePageLeftOn)
{
    const std::string crypto = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";
    const struct {
        const char* what;
        const char* protocol;
        const char* profile;
        std::string mediaLine;
        const char* disabledCodec; // priority 0 before the call; empty: none
        const char* answerMedia;   // the answer's "m=audio <port> " on
        bool answerHasCrypto;
    } cases[] = {
        {"secure offer to a TLS account", "tls", "RTP/SAVP", crypto, "", "RTP/SAVP 0", true},
        {"plain offer", "udp", "RTP/AVP", "a=ptime:20", "", "RTP/AVP 0", false},
        {"plain offer, PCMU off", "udp", "RTP/AVP", "a=ptime:20", "PCMU/8000/1", "RTP/AVP 8", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string alice = registered(phone(), kAlice, c.protocol);
        ASSERT_FALSE(alice.empty());
        const std::string priority = *c.disabledCodec ? codecPriority(c.disabledCodec) : std::string();
        if (*c.disabledCodec) {
            ASSERT_FALSE(priority.empty()) << c.disabledCodec;
            EXPECT_TRUE(setCodecPriority(c.disabledCodec, "0"));
        }

        const std::string answer = answerTo(alice, c.profile, c.mediaLine);
        // The line ends with the profile and the one payload type answered.
        const std::string line = mediaLine(answer);
        const std::string expected = std::string(" ") + c.answerMedia;
        EXPECT_TRUE(line.size() > expected.size() &&
                    line.compare(line.size() - expected.size(), expected.size(), expected) == 0)
            << answer;
        EXPECT_EQ(answer.find("a=crypto:") != std::string::npos, c.answerHasCrypto) << answer;

        if (*c.disabledCodec) {
            EXPECT_TRUE(setCodecPriority(c.disabledCodec, priority));
        }
        deregister({{alice, kAlice.user}});
        page().forgetEvents();
    }
}

TEST_F(CounterPathAgentTest, ANewAgentAnswersWithTheCodecPrioritiesThePageSet)
{
    const std::string priority = codecPriority("PCMU/8000/1");
    ASSERT_FALSE(priority.empty());
    ASSERT_TRUE(setCodecPriority("PCMU/8000/1", "0"));
    const std::vector<pid_t> before = agents();
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(::kill(before.front(), SIGKILL), 0);
    // Reaped, not only ended: the engine reaps its agent once it has marked
    // it gone, so the next request cannot reach the ended one.
    const pid_t killed = before.front();
    EXPECT_TRUE(HV::Test::waitFor([killed] { return HV::Test::processGone(killed); }, 30s));
    EXPECT_TRUE(agents().empty());

    // The next request starts the next agent.
    const std::string alice = registered(phone(), kAlice);
    ASSERT_FALSE(alice.empty());
    ASSERT_EQ(agents().size(), 1u);
    const std::string answer = answerTo(alice, "RTP/AVP", "a=ptime:20");
    EXPECT_NE(mediaLine(answer).find(" RTP/AVP 8"), std::string::npos) << answer;
    EXPECT_TRUE(setCodecPriority("PCMU/8000/1", priority));
}

TEST_F(CounterPathAgentTest, ANewAgentPlaysTheNextCallThroughTheDevicesThePhoneHad)
{
    // A request that reaches the agent, so that one runs.
    const std::string priority = codecPriority("PCMU/8000/1");
    ASSERT_FALSE(priority.empty());
    ASSERT_TRUE(setCodecPriority("PCMU/8000/1", priority));
    const std::vector<pid_t> before = agents();
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(::kill(before.front(), SIGKILL), 0);
    const pid_t killed = before.front();
    EXPECT_TRUE(HV::Test::waitFor([killed] { return HV::Test::processGone(killed); }, 30s));

    // No device change and no new phone in between: the next agent opens the
    // devices the phone's device list chose, and the call is heard.
    Baresip far(carol());
    ASSERT_TRUE(far.start());
    const auto [alice, call] = acceptedCallFrom(far);
    ASSERT_FALSE(call.empty());
    ASSERT_TRUE(far.waitForLog("Call established", 10s));
    const std::vector<pid_t> after = agents();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after.front(), killed);
    const auto heard = daemon()->recordTone("speakers.monitor", 8000, kFarEndTone, 1000ms);
    EXPECT_GT(HV::Test::toneLevel(heard, 8000, kFarEndTone), 0.01);

    EXPECT_EQ(page().post(call, "hangup"), "true");
    EXPECT_TRUE(page().waitForEvent(call, "stateChanged", std::string("finished")));
}

} // namespace CounterPathAgentPeerTest
