// The whole suite from a page's side: a WebSocket client on port 8083 drives
// the real service (started by this test as its parent), which starts the
// real engine, which runs pjsua against kamailio (registrar with digest
// authentication), baresip far ends and a private PulseAudio daemon, all on
// loopback in a network namespace of the test's own.

#include "HVPulseAudioFixture.h"
#include "HVPrivateNetwork.h"
#include "HVServiceTestSupport.h"
#include "HVTestBaresip.h"
#include "HVTestFiles.h"
#include "HVTestKamailio.h"
#include "HVTestPage.h"
#include "HVTestPageSession.h"
#include "HVTestPorts.h"
#include "HVTestSip.h"
#include "HVTestSipp.h"
#include "HVTestTempDir.h"
#include "HVTestWait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using HV::Test::Baresip;
using HV::Test::BaresipOptions;
using HV::Test::Kamailio;
using HV::Test::SipUser;
using HV::Test::TestPage;

// Named for this file: the end-to-end tests share one translation unit.
namespace SoftphonePeerTest {

using HV::Test::AddedInterface;
using HV::Test::g_privateNetwork;

const SipUser kAlice{"alice", "alice-secret"};
const SipUser kBob{"bob", "bob-secret"};
const SipUser kCarol{"carol", "carol-secret"};
// Passwords that name their account: an extension's number, a label of the domain.
const SipUser kExtension{"1001", "1001"};
const SipUser kDana{"dana", "halvo"};
const unsigned kFarEndTone = 440;
const unsigned kMicrophoneTone = 1000;
const char kChannel[] = "e2e";

using Sound = HV::Test::SpeakersAndMicrophone<kMicrophoneTone>;

using HV::Test::Binding;

struct SuiteState {
    HV::Test::PageSession session{"hv-e2e", kChannel};
};

// One service with its engine, one kamailio and one PulseAudio daemon per
// suite; one page on one channel with one phone. `Settings` gives the
// suite's account check interval (empty: the engine's own).
template <typename Settings>
class SoftphoneSuite : public HV::Test::PageSuite<Sound, SuiteState> {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(g_privateNetwork) << "a network namespace of the test's own could not be made (it needs root)";
        PageSuite::SetUpTestSuite();
        if (::testing::Test::HasFatalFailure())
            return;
        ASSERT_TRUE(state()->session.start({{kAlice, kBob, kCarol, kExtension, kDana},
                                            "pjsip",
                                            {{"PULSE_SERVER", daemon()->server()},
                                             {"HV_SOFTPHONE_ACCOUNT_CHECK_INTERVAL", Settings::checkInterval()}},
                                            Settings::kTls}));
    }

    void TearDown() override
    {
        if (!state())
            return;
        deregister(m_accounts);
        endTest();
    }

    static pid_t servicePid() { return state()->session.service.pid(); }
    static std::string engineProgram() { return state()->session.root.file("bin") + "/12.5.4/HalvoSoftphone"; }

    // The account object of the user's options on the page's phone (deregistered
    // at the end of the test); extra: further members of the options, each
    // after a comma (JSON).
    std::string account(const SipUser& user, const std::string& domain = HV::Test::kTestSipDomain,
                        const Kamailio* registrar = nullptr, const std::string& extra = std::string())
    {
        const bool tls = Settings::kTls == HV::Test::KamailioTls::On;
        const Kamailio& through = registrar ? *registrar : kamailio();
        const std::string id = page().post(phone(), "account",
                                           R"({"username":")" + user.user + R"(","password":")" + user.password +
                                               R"(","domain":")" + domain + R"(","proxy":")" +
                                               (tls ? through.tlsAddress() : through.address()) +
                                               R"(","protocol":")" + (tls ? "tls" : "udp") + "\"" + extra + "}");
        if (id.rfind("account-", 0) == 0)
            m_accounts.emplace_back(id, user.user);
        return id;
    }

    // The bodies of the "log" events the page has received up to the answer
    // to a request made now, one a line; taken.
    static std::string logEvents()
    {
        EXPECT_EQ(page().get("softphone", "version"), "12.5.4");
        return page().takeLogEvents();
    }

    // An account of alice's whose proxy is given as the page writes it (JSON
    // text): its id, or the answer.
    static std::string aliceWithProxy(const std::string& proxy)
    {
        return page().post(phone(), "account",
                           R"({"username":"alice","password":")" + kAlice.password + R"(","domain":")" +
                               HV::Test::kTestSipDomain + R"(","proxy":")" + proxy + R"(","protocol":"udp"})");
    }

    // The account, registered through kamailio; empty when that fails.
    std::string registered(const SipUser& user)
    {
        return registerAccount(account(user));
    }

    // The account on a free local SIP port of its own, `port`, registered
    // through kamailio; empty when that fails.
    std::string registeredOnFreePort(const SipUser& user, std::uint16_t& port)
    {
        port = HV::Test::freeLoopbackPort(HV::Test::Transport::Udp);
        EXPECT_NE(port, 0);
        if (port == 0)
            return std::string();
        return registerAccount(
            account(user, HV::Test::kTestSipDomain, nullptr, R"(,"sip":{"port":")" + std::to_string(port) + "\"}"));
    }

    // bob as the far end: registered, answering at once, sending its tone.
    static BaresipOptions farEnd(bool recordAudio)
    {
        BaresipOptions options{kBob, kamailio().address()};
        options.toneHz = kFarEndTone;
        options.recordAudio = recordAudio;
        return options;
    }

    // The account's call to bob, once both sides have it connected; empty
    // when it did not connect.
    std::string connectedCall(const std::string& account, Baresip& bob)
    {
        // Without a domain the call goes to the account's.
        const std::string call = page().post(account, "dial", R"({"username":"bob"})");
        EXPECT_EQ(call.rfind("call-", 0), 0u) << call;
        const bool connected = page().waitForEvent(call, "stateChanged", std::string("accepted"), 15s) &&
                               bob.waitForLog("Call established", 10s);
        EXPECT_TRUE(connected) << page().describe();
        return connected ? call : std::string();
    }

    // Waits until kamailio's bindings for the user satisfy `condition`.
    static ::testing::AssertionResult waitForBindings(const SipUser& user,
                                                      const std::function<bool(const std::vector<Binding>&)>& condition,
                                                      std::vector<Binding>* seen = nullptr)
    {
        const auto deadline = HV::Test::deadlineAfter(60s);
        std::string last = "no answer";
        while (std::chrono::steady_clock::now() < deadline) {
            if (const auto bindings = kamailio().bindings(user)) {
                if (seen)
                    *seen = *bindings;
                if (condition(*bindings))
                    return ::testing::AssertionSuccess();
                last = std::to_string(bindings->size()) + " bindings";
                for (const Binding& binding : *bindings)
                    last += " " + binding.contact + " (" + std::to_string(binding.expires) + " s)";
            }
            std::this_thread::sleep_for(300ms);
        }
        return ::testing::AssertionFailure() << "kamailio's bindings of " << user.user << ": " << last;
    }

    // The seconds left of the user's contact in the bindings; none without one.
    static std::optional<unsigned> contactExpiry(const std::vector<Binding>& bindings, const SipUser& user)
    {
        for (const Binding& binding : bindings) {
            if (binding.contact.rfind("sip:" + user.user + "@", 0) == 0)
                return binding.expires;
        }
        return std::nullopt;
    }

private:
    std::vector<std::pair<std::string, std::string>> m_accounts; // id, user
};

struct EngineCheckInterval {
    static std::optional<std::string> checkInterval() { return std::nullopt; }
    static constexpr HV::Test::KamailioTls kTls = HV::Test::KamailioTls::Off;
};

using SoftphoneTest = SoftphoneSuite<EngineCheckInterval>;

TEST_F(SoftphoneTest, RegistersInTheTestDomainAndAWrongPasswordFailsWithTheReason)
{
    // The engine hears the private sound server through the service.
    const std::vector<pid_t> engines = HV::Test::childProcesses(servicePid(), engineProgram());
    ASSERT_EQ(engines.size(), 1u);
    EXPECT_EQ(HV::Test::environmentOf(engines.front())["PULSE_SERVER"], daemon()->server());

    const std::string alice = account(kAlice);
    ASSERT_EQ(alice.rfind("account-", 0), 0u) << alice;
    EXPECT_EQ(page().get(alice, "state"), "unregistered");
    EXPECT_EQ(page().post(alice, "register"), "true");
    ASSERT_TRUE(page().waitForEvent(alice, "stateChanged", std::string("registering")));
    ASSERT_TRUE(page().waitForEvent(alice, "stateChanged", std::string("registered")));
    EXPECT_EQ(page().get(alice, "state"), "registered");
    EXPECT_EQ(page().get(alice, "error"), "null");
    // The contact is bound for the hour the engine asks for.
    EXPECT_TRUE(waitForBindings(kAlice, [](const auto& bindings) {
        const auto left = contactExpiry(bindings, kAlice);
        return left && *left > 3590 && *left <= 3600;
    }));

    // The same user with a wrong password is another account; the registrar
    // refuses it.
    const std::string wrong = account(SipUser{kAlice.user, "not-the-password"});
    ASSERT_EQ(wrong.rfind("account-", 0), 0u) << wrong;
    EXPECT_NE(wrong, alice);
    EXPECT_EQ(page().post(wrong, "register"), "true");
    ASSERT_TRUE(page().waitForEvent(wrong, "stateChanged", std::string("unregistered")));
    TestPage::Tree error;
    ASSERT_TRUE(page().get(wrong, "error", error));
    EXPECT_EQ(error.get<std::string>("what", ""), "Registration is failed");
    EXPECT_EQ(error.get<std::string>("details", ""), "Unauthorized");
    EXPECT_EQ(page().get(alice, "state"), "registered");

    // A domain outside the accepted ones gets no account; a callee there is
    // dialled through the account's proxy.
    EXPECT_EQ(account(kAlice, "sip.example.com"), "null");
    TestPage::Tree phoneError;
    ASSERT_TRUE(page().get(phone(), "error", phoneError));
    EXPECT_EQ(phoneError.get<std::string>("what", ""), "Failure");
    const std::string call = page().post(alice, "dial", R"({"username":"bob","domain":"pbx.example.com"})");
    ASSERT_EQ(call.rfind("call-", 0), 0u) << call;
    EXPECT_EQ(page().get(call, "callee"), "sip:bob@pbx.example.com;transport=UDP");
    EXPECT_TRUE(waitForCallEnd(call));

    // Deregistration takes the contact out of the location table.
    EXPECT_EQ(page().post(alice, "deregister"), "true");
    EXPECT_TRUE(page().waitForEvent(alice, "stateChanged", std::string("unregistered")));
    EXPECT_TRUE(waitForBindings(kAlice, [](const auto& b) { return !contactExpiry(b, kAlice); }));
}

TEST_F(SoftphoneTest, AProxyWithAPasswordRegistersAndNoLogHoldsThatPassword)
{
    // pjsip puts the proxy in every request's Route header.
    const std::string logs = state()->session.root.file("logs");
    const auto routes = [&logs] { return HV::Test::occurrences(HV::Test::readLogFolder(logs), "Route: <sip:"); };
    const std::size_t before = routes();
    const std::string alice = page().post(phone(), "account",
                                          R"({"username":"alice","password":")" + kAlice.password +
                                              R"(","domain":")" + HV::Test::kTestSipDomain +
                                              R"(","proxy":"alice:proxy-pw@)" + kamailio().address() +
                                              R"(","protocol":"udp"})");
    ASSERT_EQ(alice.rfind("account-", 0), 0u) << alice;
    ASSERT_EQ(registerAccount(alice), alice);
    EXPECT_TRUE(HV::Test::waitFor([&] { return routes() > before; })) << "no REGISTER logged";
    const std::string text = HV::Test::readLogFolder(logs);
    const std::size_t leak = text.find("proxy-pw");
    EXPECT_EQ(leak, std::string::npos) << text.substr(leak < 300 ? 0 : leak - 300, 600);
    EXPECT_EQ(page().post(alice, "deregister"), "true");
    EXPECT_TRUE(page().waitForEvent(alice, "stateChanged", std::string("unregistered")));
}

// pjsip cuts its log record of a message at its buffer's size. A far end
// (sipp, through kamailio) that answers calls with 486 and To tags of many
// lengths pushes the proxy's Route header of pjsip's ACK across that cut, at
// each byte of its password: no record, whole or cut, shows any piece of the
// password in any log (gzip parts read whole) or "log" event.
TEST_F(SoftphoneTest, NoRecordPjsipCutShortShowsAPieceOfTheProxysPassword)
{
    const std::string secret = "Zq7Vk3Pw9Tx5MabC";
    const std::string routeStart = "Route: <sip:";
    const std::string logs = state()->session.root.file("logs");
    const auto engineLog = [&logs] { return HV::Test::readLogFolder(logs + "/HalvoSoftphone"); };
    EXPECT_EQ(page().post("softphone", "setLogLevel", R"({"event":"debug"})"), "true");
    const std::string alice = page().post(phone(), "account",
                                          R"({"username":"alice","password":")" + kAlice.password +
                                              R"(","domain":")" + HV::Test::kTestSipDomain + R"(","proxy":"px:)" +
                                              secret + "@" + kamailio().address() + R"(","protocol":"udp"})");
    ASSERT_EQ(alice.rfind("account-", 0), 0u) << alice;
    ASSERT_EQ(registerAccount(alice), alice);

    // Calls answered with To tags of the given lengths, each call to its end;
    // then until the engine's log, which its records reach a little later,
    // holds each call's 486 and the ACK of every 486 and 407. The log's
    // earlier records (the ACKs of earlier tests' answered calls among them)
    // are not counted.
    const HV::Test::TempDir folder("hv-e2e-busy");
    const auto call = [&](const std::vector<std::size_t>& lengths) {
        const std::size_t from = engineLog().size();
        std::string tags = "SEQUENTIAL\n";
        for (const std::size_t length : lengths)
            tags += std::string(length, 't') + "\n";
        ASSERT_TRUE(HV::Test::writeTextFile(folder.file("tags.csv"), tags));
        HV::Test::SippOptions far;
        far.scenario = HV::Test::testsSourceDir() + "/e2e/sipp/busy.xml";
        far.calls = static_cast<unsigned>(lengths.size());
        far.timeout = 120s;
        far.extraArguments = {"-inf", folder.file("tags.csv")};
        HV::Test::Sipp sipp;
        ASSERT_TRUE(sipp.start(far)) << sipp.describe();
        const std::string callee = R"({"username":"far","domain":"127.0.0.1:)" + std::to_string(sipp.sipPort()) + "\"}";
        for (std::size_t i = 0; i < lengths.size(); ++i) {
            const std::string id = page().post(alice, "dial", callee);
            ASSERT_EQ(id.rfind("call-", 0), 0u) << id;
            ASSERT_TRUE(page().waitForEvent(id, "stateChanged", std::string("finished"), 15s)) << sipp.describe();
        }
        EXPECT_TRUE(sipp.finish()) << sipp.describe();
        EXPECT_TRUE(HV::Test::waitFor([&] {
            const std::string all = engineLog();
            const std::string text = all.substr(std::min(from, all.size()));
            const std::size_t busy = HV::Test::occurrences(text, "bytes Response msg 486");
            return busy >= lengths.size() && HV::Test::occurrences(text, "bytes Request msg ACK") >=
                                                 busy + HV::Test::occurrences(text, "bytes Response msg 407");
        }));
    };

    // Where the password begins in pjsip's text of the ACK of a call with a
    // short To tag.
    const std::string probe(8, 't');
    call({probe.size()});
    if (HasFatalFailure())
        return;
    const std::string text = engineLog();
    std::size_t passwordAt = std::string::npos;
    for (std::size_t ack = text.find("bytes Request msg ACK"); ack != std::string::npos;
         ack = text.find("bytes Request msg ACK", ack + 1)) {
        const std::size_t end = text.find("\n\t^^^ from:", ack);
        if (text.find(";tag=" + probe + "\r\n", ack) < end && text.find(routeStart, ack) < end) {
            const std::size_t data = text.find(" - ", text.rfind("PJSIP [DEBUG] ", ack)) + 3;
            passwordAt = text.find(routeStart, ack) + routeStart.size() + std::string("px:").size() - data;
        }
    }
    ASSERT_NE(passwordAt, std::string::npos) << "no ACK of the probe's 486 in the engine's log";
    // pj_log keeps the first 3,998 bytes of a longer text. A longer tag moves
    // the password as far; the message's CSeq and size may take some more
    // digits.
    constexpr std::size_t kKept = 3998;
    ASSERT_LT(passwordAt + 40, kKept);
    std::vector<std::size_t> lengths;
    for (std::size_t cut = 0; cut <= secret.size() + 24; ++cut)
        lengths.push_back(probe.size() + kKept - passwordAt + 12 - cut);
    call(lengths);

    page().post(alice, "deregister");
    EXPECT_TRUE(page().waitForEvent(alice, "stateChanged", std::string("unregistered")));
    const std::string events = logEvents();
    EXPECT_EQ(page().post("softphone", "setLogLevel", R"({"event":"warn"})"), "true");
    // Some record was cut within the Route header (its end masked whole).
    const std::string engine = engineLog();
    bool cutInRoute = false;
    for (std::size_t route = engine.find("Route: "); route != std::string::npos && !cutInRoute;
         route = engine.find("Route: ", route + 1))
        cutInRoute = engine.substr(route, engine.find('\n', route) - route).find(";lr>") == std::string::npos;
    EXPECT_TRUE(cutInRoute) << "no record cut within its Route header";
    const std::string all = HV::Test::readLogFolder(logs) + events;
    std::vector<std::string> pieces = {"px:" + secret.substr(0, 1), "<sip:" + secret.substr(0, 1)};
    for (std::size_t at = 0; at + 4 <= secret.size(); ++at)
        pieces.push_back(secret.substr(at, 4));
    for (const std::string& piece : pieces) {
        const std::size_t leak = all.find(piece);
        EXPECT_EQ(leak, std::string::npos) << piece << " in " << all.substr(leak < 300 ? 0 : leak - 300, 600);
    }
}

// A page sets proxies and download URLs with a password in each spelling
// that pjsip or libcurl reads up to the '@' and reads back the proxies that
// are a page's SIP addresses (the others, those with a scheme or a leading
// "//" among them, are refused): no program's log (gzip files included)
// holds one of the passwords.
TEST_F(SoftphoneTest, NoLogHoldsThePasswordOfAProxyOrADownloadUrlInAnySpelling)
{
    const struct {
        std::string password;
        std::string json;  // as the page writes it
        std::string value; // as the engine reads it
        bool accepted = true; // false: no SIP address
    } proxies[] = {
        {"Pw01q", R"(sip:px:Pw01q@127.0.0.1:9)", "sip:px:Pw01q@127.0.0.1:9", false},
        {"Pw02q", R"(px:Pw02q@127.0.0.1:9)", "px:Pw02q@127.0.0.1:9"},
        {"Pw03q", R"(SIPS:px:Pw03q@127.0.0.1:9;transport=tls)", "SIPS:px:Pw03q@127.0.0.1:9;transport=tls", false},
        {"Pw04q", R"(<sip:px:Pw04q@127.0.0.1:9;lr>)", "<sip:px:Pw04q@127.0.0.1:9;lr>", false},
        {"Pw05q", R"(sip:px:Pw05q\"x@127.0.0.1:9)", "sip:px:Pw05q\"x@127.0.0.1:9", false},
        {"Pw06q", R"(sip:px:Pw06q\\bx@127.0.0.1:9)", "sip:px:Pw06q\\bx@127.0.0.1:9", false},
        {"Pw07q", R"(px:Pw07q\u0022\u0020x@127.0.0.1:9)", "px:Pw07q\" x@127.0.0.1:9"},
        {"Pw08q", R"(sip:px:Pw08q\tx@127.0.0.1:9)", "sip:px:Pw08q\tx@127.0.0.1:9", false},
        {"Pw09q", R"(sip:a/b?c:Pw09q@127.0.0.1:9)", "sip:a/b?c:Pw09q@127.0.0.1:9", false},
        {"Pw10q", R"(https:\/\/px:Pw10q\"x@127.0.0.1:9\/)", "https://px:Pw10q\"x@127.0.0.1:9/", false},
        {"Pw11q", R"(sip:px:Pw11q\\\"x@127.0.0.1:9)", "sip:px:Pw11q\\\"x@127.0.0.1:9", false},
        {"Pw12q", R"(px\u003aPw12q\u0040127.0.0.1:9)", "px:Pw12q@127.0.0.1:9"},
        {"Pw13q", R"(//px:Pw13q@127.0.0.1:9)", "//px:Pw13q@127.0.0.1:9", false},
        {"Pw14q", R"(sip:px:Pw14q\n@127.0.0.1:9)", "sip:px:Pw14q\n@127.0.0.1:9", false},
        {"Pw15q", R"(px:Pw15q%22%20x@127.0.0.1:9)", "px:Pw15q%22%20x@127.0.0.1:9"},
    };
    const struct {
        std::string password;
        std::string json;
    } urls[] = {
        {"Dw01q", R"(https://uq:Dw01q\"x@127.0.0.1:9)"},
        {"Dw02q", R"(https://ub:Dw02q\\bx@127.0.0.1:9)"},
        {"Dw03q", R"(https:\/\/ue:Dw03q\u0022\u0020x@127.0.0.1:9)"},
        {"Dw04q", R"(https://ut:Dw04q\t\\\"x@127.0.0.1:9)"},
    };

    std::vector<std::string> accounts;
    for (const auto& proxy : proxies) {
        SCOPED_TRACE(proxy.value);
        const std::string account = aliceWithProxy(proxy.json);
        if (!proxy.accepted) {
            EXPECT_EQ(account, "null");
            continue;
        }
        ASSERT_EQ(account.rfind("account-", 0), 0u) << account;
        accounts.push_back(account);
        EXPECT_EQ(page().get(account, "proxy"), proxy.value);
    }
    for (const auto& url : urls) {
        SCOPED_TRACE(url.json);
        page().post("softphone", "download", R"({"url":")" + url.json + R"(","version":"13.0.0"})");
        EXPECT_TRUE(page().waitForEvent("softphone", "downloadFinished", std::nullopt, 60s));
    }
    for (const std::string& account : accounts)
        page().post(account, "deregister");

    // Until the engine's traces of the proxies read and its records of the
    // downloads, and the service's of the events it relayed, are written.
    const std::string logs = state()->session.root.file("logs");
    std::string text;
    EXPECT_TRUE(HV::Test::waitFor(
        [&] {
            text = HV::Test::readLogFolder(logs);
            return HV::Test::occurrences(text, "m_options.m_proxy") >= accounts.size() &&
                   HV::Test::occurrences(text, "downloading of") >= std::size(urls) &&
                   HV::Test::occurrences(text, "downloadFinished") >= std::size(urls);
        },
        30s));
    for (const auto& secret : proxies) {
        const std::size_t leak = text.find(secret.password);
        EXPECT_EQ(leak, std::string::npos) << text.substr(leak < 300 ? 0 : leak - 300, 600);
    }
    for (const auto& secret : urls) {
        const std::size_t leak = text.find(secret.password);
        EXPECT_EQ(leak, std::string::npos) << text.substr(leak < 300 ? 0 : leak - 300, 600);
    }
}

// Text of the options that goes onto the SIP wire holds no control character:
// a user name, proxy or callee that would write header lines of its own is not
// accepted (status 1), and nothing of it reaches the registrar, which
// challenges every REGISTER and logs each REGISTER and INVITE it receives.
TEST_F(SoftphoneTest, OptionsThatWouldWriteSipHeaderLinesAreRefusedAndNeverSent)
{
    const std::size_t logFrom = kamailio().logSize();
    const std::string domain = HV::Test::kTestSipDomain;
    const std::string accounts[] = {
        R"({"username":"x\r\nX-Injected: yes\r\nX-b: c","password":"pw","domain":")" + domain +
            R"(","proxy":")" + kamailio().address() + R"(","protocol":"udp"})",
        R"({"username":"alice","password":")" + kAlice.password + R"(","domain":")" + domain + R"(","proxy":")" +
            kamailio().address() + R"(\r\nRoute: <sip:127.0.0.1:9;lr>\r\nX-Injected: yes","protocol":"udp"})",
    };
    for (const std::string& options : accounts) {
        SCOPED_TRACE(options);
        const std::string id = page().post(phone(), "account", options);
        EXPECT_EQ(id, "null");
        // Had it been made, its REGISTER would go out now.
        if (id.rfind("account-", 0) == 0)
            page().post(id, "register");
        TestPage::Tree error;
        ASSERT_TRUE(page().get(phone(), "error", error));
        EXPECT_EQ(error.get<std::string>("what", ""), "Failure");
        EXPECT_EQ(error.get<std::string>("details", "-"), "");
    }

    const std::string alice = registered(kAlice);
    ASSERT_FALSE(alice.empty());
    const std::string callees[] = {
        R"({"username":"bob\r\nX-Injected: yes"})",
        R"({"username":"bob","domain":")" + domain + R"(\r\nX-Injected: yes"})",
        R"({"username":"bob\u0000X-Injected: yes"})",
    };
    for (const std::string& callee : callees) {
        SCOPED_TRACE(callee);
        EXPECT_EQ(page().post(alice, "dial", callee), "null");
        TestPage::Tree error;
        ASSERT_TRUE(page().get(alice, "error", error));
        EXPECT_EQ(error.get<std::string>("what", ""), "Failure");
    }
    // A callee kamailio does not know: its INVITE arrives, and the call fails.
    const std::string call = page().post(alice, "dial", R"({"username":"nobody"})");
    ASSERT_EQ(call.rfind("call-", 0), 0u) << call;
    EXPECT_TRUE(page().waitForEvent(call, "stateChanged", std::string("failed")));

    const std::string log = kamailio().log().substr(logFrom);
    EXPECT_NE(log.find("REGISTER to alice, X-Injected: <null>"), std::string::npos) << log;
    EXPECT_NE(log.find("INVITE to nobody, X-Injected: <null>"), std::string::npos) << log;
    EXPECT_EQ(log.find("X-Injected: yes"), std::string::npos) << log;
    EXPECT_EQ(log.find("REGISTER to x"), std::string::npos) << log;
}

// A page's texts are written as SIP writes them. A callee's user name is
// carried escaped ('#' as "%23", a '%' that starts no escape as "%25", a
// quote or a blank escaped; the page's own "%XX" stays, and ';', '?' and '='
// are a user's), so that the far end (sipp, reached through kamailio) reads
// the request's URI whole, the user part the page's text and no parameter but
// the transport nor a header of the page's, and answers each call. What no
// escape carries where the text goes is refused (status 1) and nothing of it
// is sent: a control character in a callee, a quote or a backslash in an
// account's user name (also the digest's quoted user name), a proxy or a
// callee's domain that would add a parameter or a header.
TEST_F(SoftphoneTest, PageTextsAreWrittenAsSipWritesThemAndAddNoParameterOrHeader)
{
    const struct {
        std::string json;    // the callee's user name as the page writes it
        std::string written; // as SIP writes it
    } callees[] = {
        {"*31#", "*31%23"},
        {"#", "%23"},
        {"1%232", "1%232"},
        {"50%", "50%25"},
        {R"(bob\"x y)", "bob%22x%20y"},
        {"bob;x-param=yes?X-Header=yes%22", "bob;x-param=yes?X-Header=yes%22"},
    };
    HV::Test::SippOptions answering;
    answering.scenario = HV::Test::testsSourceDir() + "/pjsip/sipp/answer.xml";
    answering.calls = static_cast<unsigned>(std::size(callees));
    answering.timeout = 120s;
    HV::Test::Sipp peer;
    ASSERT_TRUE(peer.start(answering)) << peer.describe();
    const std::string peerAddress = "127.0.0.1:" + std::to_string(peer.sipPort());
    const std::size_t logFrom = kamailio().logSize();

    expectInjectingAccountsRefused();

    const std::string alice = registered(kAlice);
    ASSERT_FALSE(alice.empty());
    const std::string refused[] = {
        R"({"username":"bob","domain":")" + peerAddress + R"(;x-injected=yes"})",
        R"({"username":"bob","domain":")" + peerAddress + R"(?X-Injected=yes"})",
        R"({"username":"bob","domain":"sip.halvo.test?X-Injected=yes"})",
        R"({"username":"bob\u0001x","domain":")" + peerAddress + "\"}",
        R"({"username":"bob\r\nX-Injected: yes","domain":")" + peerAddress + "\"}",
        R"({"username":"bob","domain":")" + peerAddress + R"(>;x-injected=yes"})",
    };
    for (const std::string& callee : refused) {
        SCOPED_TRACE(callee);
        const std::string call = page().post(alice, "dial", callee);
        EXPECT_EQ(call, "null");
        if (call.rfind("call-", 0) == 0)
            waitForCallEnd(call);
        TestPage::Tree error;
        ASSERT_TRUE(page().get(alice, "error", error));
        EXPECT_EQ(error.get<std::string>("what", ""), "Failure");
    }

    for (const auto& callee : callees) {
        SCOPED_TRACE(callee.json);
        const std::string call =
            page().post(alice, "dial", R"({"username":")" + callee.json + R"(","domain":")" + peerAddress + "\"}");
        ASSERT_EQ(call.rfind("call-", 0), 0u) << call;
        EXPECT_EQ(page().get(call, "callee"), "sip:" + callee.written + "@" + peerAddress + ";transport=UDP");
        EXPECT_TRUE(page().waitForEvent(call, "stateChanged", std::string("accepted"), 15s)) << peer.describe();
        EXPECT_EQ(page().post(call, "hangup"), "true");
        EXPECT_TRUE(waitForCallEnd(call));
    }
    EXPECT_TRUE(peer.finish()) << peer.describe();
    const std::string received = peer.messages();
    EXPECT_EQ(HV::Test::occurrences(received, "INVITE sip:"), std::size(callees)) << received;
    for (const auto& callee : callees) {
        EXPECT_NE(received.find("INVITE sip:" + callee.written + "@" + peerAddress + ";transport=UDP SIP/2.0"),
                  std::string::npos)
            << callee.written << " in " << received;
    }
    EXPECT_EQ(received.find("\nX-Header"), std::string::npos) << received;

    // kamailio had alice's REGISTER and INVITEs, her credentials alone, and
    // nothing of the refused texts.
    const std::string log = kamailio().log().substr(logFrom);
    EXPECT_NE(log.find(R"(REGISTER credentials: Digest username="alice", realm="sip.halvo.test")"), std::string::npos)
        << log;
    for (const char* unsent : {"evil", "realm=x", "X-Injected: yes", ";x-injected=yes", "bob\x01"})
        EXPECT_EQ(log.find(unsent), std::string::npos) << unsent << " in " << log;
}

// pjsip's dump of a REGISTER, relayed to the page as a "log" event, keeps in
// the service's log its request line, Via, From, To, Call-ID, CSeq and
// Contact: only the password of the proxy's Route is masked there.
TEST_F(SoftphoneTest, ARelayedRegisterDumpKeepsItsRequestLineAndHeadersInTheServicesLog)
{
    const std::string serviceLogs = state()->session.root.file("logs") + "/HalvoSoftphoneService";
    const std::string secret = "Zq7Kx9Vw";
    EXPECT_EQ(page().post("softphone", "setLogLevel", R"({"event":"debug"})"), "true");
    const std::string alice = aliceWithProxy("px:" + secret + "@" + kamailio().address());
    ASSERT_EQ(alice.rfind("account-", 0), 0u) << alice;
    EXPECT_EQ(registerAccount(alice), alice);
    logEvents();
    EXPECT_EQ(page().post("softphone", "setLogLevel", R"({"event":"warn"})"), "true");
    deregister({{alice, kAlice.user}});

    // The service's line of the event of the first REGISTER sent.
    std::string line;
    EXPECT_TRUE(HV::Test::waitFor(
        [&] {
            std::istringstream lines(HV::Test::readLogFolder(serviceLogs));
            for (std::string next; std::getline(lines, next);) {
                if (next.find("SOFTPHONE MESSAGE") != std::string::npos &&
                    next.find("Request msg REGISTER") != std::string::npos && next.find("CSeq: ") != std::string::npos)
                    line = next;
            }
            return !line.empty();
        },
        30s));
    const std::string route = "Route: <sip:" + kamailio().address() + ";transport=UDP;lr>";
    for (const std::string& part :
         {std::string(R"(\nREGISTER sip:sip.halvo.test;transport=UDP SIP\/2.0\r\nVia: SIP\/2.0\/UDP 127.0.0.1:)"),
          std::string(R"(\r\nFrom: <sip:alice@sip.halvo.test>;tag=)"),
          std::string(R"(\r\nTo: <sip:alice@sip.halvo.test>\r\nCall-ID: )"), std::string(R"(\r\nCSeq: )"),
          std::string(R"( REGISTER\r\n)"), std::string(R"(\r\nContact: <sip:alice@127.0.0.1:)"), route})
        EXPECT_NE(line.find(part), std::string::npos) << part << " not in " << line;
    EXPECT_EQ(HV::Test::readLogFolder(serviceLogs).find(secret.substr(2, 4)), std::string::npos);
}

// Accounts whose user names SIP carries escaped register with From and To
// written alike, and are rung whatever the To of a call spells.
TEST_F(SoftphoneTest, AccountsOfEscapedUserNamesRegisterAndAreRungWhateverTheirAddressSpells)
{
    expectEscapedUsersRegisteredAndRung();
}

// A call that the registrar routes to one of several accounts on the engine
// rings that account whatever host its To names, also among accounts of one
// user at two registrars or of two domains at one, and whatever the length
// of its To; another user's never does.
TEST_F(SoftphoneTest, ACallRingsTheAccountTheRegistrarRoutesItToWhateverHostItsToNames)
{
    const std::uint16_t port = HV::Test::freeLoopbackPort(HV::Test::Transport::Udp);
    ASSERT_NE(port, 0);
    expectCallsRingTheAccountsTheRegistrarRoutesThemTo(port);
    expectAccountsOfOneUserRungByTheCallsRoutedToThem();
}

TEST_F(SoftphoneTest, HostNamesCompareWithoutCaseAndIPv4OctetsGoUpTo255)
{
    expectHostNamesWithoutCaseAndIPv4OctetsUpTo255(kAlice, kamailio().address());
}

// Proxies whose password holds an '@' followed by a blank, a quote or an
// escaped quote (carried escaped), or a tab, DEL, '#' or '/' in a proxy with
// a scheme or a control character (refused), and one holding them
// %-escaped, set through a page, read back and registered through kamailio,
// and a domain holding one: no piece of a password reaches a log (gzip parts
// included) or a "log" event.
TEST_F(SoftphoneTest, NoPieceOfAPasswordThatHoldsAnAtReachesALog)
{
    const std::string logs = state()->session.root.file("logs");
    const auto traces = [&logs] { return HV::Test::occurrences(HV::Test::readLogFolder(logs), "m_options.m_proxy"); };
    const std::size_t tracesBefore = traces();
    const std::string registrar = kamailio().address();
    const struct {
        std::string json;  // as the page writes it
        std::string value; // as the engine reads it
        std::vector<std::string> pieces;
        bool accepted = false; // true: a SIP address
    } proxies[] = {
        {"px:Qa@7 wK93@" + registrar, "px:Qa@7 wK93@" + registrar, {"Qa@7", "wK93"}, true},
        {R"(px:Qb@7\"wK94@)" + registrar, "px:Qb@7\"wK94@" + registrar, {"Qb@7", "wK94"}, true},
        {R"(px:Qe@7\u0020wK97@)" + registrar, "px:Qe@7 wK97@" + registrar, {"Qe@7", "wK97"}, true},
        {"px:Qk%407%20%22wK9d@" + registrar, "px:Qk%407%20%22wK9d@" + registrar, {"Qk%407", "wK9d"}, true},
        {R"(sip:px:Qf@\t@#wK98@)" + registrar + ";lr", "sip:px:Qf@\t@#wK98@" + registrar + ";lr", {"Qf@", "wK98"}},
        {"px:Qg@\x7f@/wK99@" + registrar, "px:Qg@\x7f@/wK99@" + registrar, {"Qg@", "wK99"}},
        {R"(<sip:px:Qh@\\\"@ wK9a@)" + registrar + ";lr>", "<sip:px:Qh@\\\"@ wK9a@" + registrar + ";lr>",
         {"Qh@", "wK9a"}},
    };
    std::vector<std::string> pieces = {"Qc@7", "wK95"};
    std::vector<std::pair<std::string, std::string>> accounts;
    for (const auto& proxy : proxies) {
        SCOPED_TRACE(proxy.value);
        pieces.insert(pieces.end(), proxy.pieces.begin(), proxy.pieces.end());
        const std::string account = aliceWithProxy(proxy.json);
        // Refused: its request was logged all the same.
        if (!proxy.accepted) {
            EXPECT_EQ(account, "null");
            continue;
        }
        ASSERT_EQ(account.rfind("account-", 0), 0u) << account;
        accounts.emplace_back(account, std::string());
        EXPECT_EQ(page().get(account, "proxy"), proxy.value);
        page().post(account, "register");
    }
    // A domain with user information is refused; its request was read.
    EXPECT_EQ(page().post(phone(), "account",
                          R"({"username":"alice","password":")" + kAlice.password +
                              R"(","domain":"dx:Qc@7 wK95@sip.halvo.test","protocol":"udp"})"),
              "null");
    deregister(accounts);

    // Until the engine's traces of the proxies read, and the service's line
    // of the refused request, are written.
    std::string text;
    EXPECT_TRUE(HV::Test::waitFor(
        [&] {
            text = HV::Test::readLogFolder(logs);
            return HV::Test::occurrences(text, "m_options.m_proxy") >= tracesBefore + accounts.size() &&
                   text.find(R"("password":"*","domain":"sip.halvo.test","protocol":"udp"})") != std::string::npos;
        },
        30s));
    const std::string events = logEvents();
    for (const std::string& piece : pieces) {
        const std::size_t leak = text.find(piece);
        EXPECT_EQ(leak, std::string::npos) << piece << " in " << text.substr(leak < 300 ? 0 : leak - 300, 600);
        const std::size_t sent = events.find(piece);
        EXPECT_EQ(sent, std::string::npos) << piece << " in " << events.substr(sent < 300 ? 0 : sent - 300, 600);
    }
}

// Accounts whose password names them (an extension "1001" with the password
// "1001", its SIP ports from 10011 and RTP ports from 10010; "dana" with the
// password "halvo" in sip.halvo.test) register through kamailio, twice: the
// password is masked where a key or a URL shows it, never in the account's
// name, its numbers or its host, and each account says so once, at its
// first registration.
TEST_F(SoftphoneTest, APasswordThatNamesItsAccountStarsOutNoNameNumberOrHost)
{
    const std::string logs = state()->session.root.file("logs");
    const std::string extension = account(kExtension, HV::Test::kTestSipDomain, nullptr,
                                          R"(,"sip":{"port":10011,"range":10},"rtp":{"port":10010,"range":10})");
    const std::string dana = account(kDana);
    for (const std::string& account : {extension, dana}) {
        ASSERT_EQ(account.rfind("account-", 0), 0u) << account;
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(registerAccount(account), account);
            EXPECT_EQ(page().post(account, "deregister"), "true");
            EXPECT_TRUE(page().waitForEvent(account, "stateChanged", std::string("unregistered")));
        }
    }
    const std::string events = logEvents();

    // Until the engine's records of the deregistrations are written.
    const std::string deregistered = "Deregistration of dana@sip.halvo.test";
    std::string text;
    EXPECT_TRUE(HV::Test::waitFor(
        [&] {
            text = HV::Test::readLogFolder(logs);
            return HV::Test::occurrences(text, deregistered) >= 2;
        },
        30s));
    for (const char* shown : {"1001@sip.halvo.test:", "sip:1001@sip.halvo.test", "attempt with port 10011", ":10011",
                              "rtp_cfg.port=10010", "dana@sip.halvo.test:", "CSeq: "})
        EXPECT_NE(text.find(shown), std::string::npos) << shown;
    for (const char* starred : {"*@sip.halvo.test", "sip.*.test", ":*1", "=*0", "CSeq: *", "port *"}) {
        const std::size_t at = text.find(starred);
        EXPECT_EQ(at, std::string::npos) << starred << " in " << text.substr(at < 300 ? 0 : at - 300, 600);
    }
    const std::string engineText = HV::Test::readLogFolder(logs + "/HalvoSoftphone");
    for (const char* user : {"1001", "dana"}) {
        const std::string warning = "Account " + std::string(user) + "@sip.halvo.test:" + kamailio().address() +
                                    ", password exists: its password is its user name or part of its host name, "
                                    "and cannot be kept out of the logs without hiding the account itself";
        EXPECT_EQ(HV::Test::occurrences(engineText, warning), 1u) << warning;
        EXPECT_EQ(HV::Test::occurrences(events, warning), 1u) << warning;
    }
}

TEST_F(SoftphoneTest, DialsTheFarEndWithAudioBothWaysAndDtmf)
{
    Baresip bob(farEnd(true));
    ASSERT_TRUE(bob.start());
    const std::string alice = registered(kAlice);
    ASSERT_FALSE(alice.empty());

    const std::string call = connectedCall(alice, bob);
    ASSERT_FALSE(call.empty());
    EXPECT_EQ(page().get(alice, "lastCall"), call);
    EXPECT_EQ(page().get(call, "direction"), "outcoming");
    // The addresses as pjsua has them: ours as the account's, the far end's
    // as dialled.
    EXPECT_EQ(page().get(call, "caller"), "sip:alice@sip.halvo.test");
    EXPECT_EQ(page().get(call, "callee"), "sip:bob@sip.halvo.test;transport=UDP");

    // The far end's tone is heard on our speakers.
    const auto heard = daemon()->recordTone("speakers.monitor", 8000, kFarEndTone, 1500ms);
    ASSERT_GT(heard.size(), 4000u);
    EXPECT_NEAR(HV::Test::dominantFrequency(heard, 8000), kFarEndTone, 15);
    EXPECT_GT(HV::Test::toneLevel(heard, 8000, kFarEndTone), 0.01);

    // DTMF reaches the far end as telephone events.
    const std::size_t logFrom = bob.logSize();
    EXPECT_EQ(page().post(call, "dtmf", R"("5")"), "true");
    EXPECT_TRUE(bob.waitForLog("received event: '5'", 30s, logFrom)) << bob.log().substr(logFrom);
    EXPECT_EQ(page().post(call, "dtmf", R"("5x")"), "false");
    TestPage::Tree error;
    ASSERT_TRUE(page().get(call, "error", error));
    EXPECT_EQ(error.get<std::string>("what", ""), "Unsupported DTMF format");
    EXPECT_EQ(page().get(call, "state"), "accepted");

    EXPECT_TRUE(HV::Test::waitFor([&]() { return page().get(call, "duration") != "0"; }, 10s));
    EXPECT_EQ(page().post(call, "hangup"), "true");
    EXPECT_TRUE(page().waitForEvent(call, "stateChanged", std::string("finished")));
    EXPECT_TRUE(bob.waitForLog("session closed", 10s));

    // Our microphone reached the far end: its recording of what it received.
    HV::Test::TempDir converted("hv-e2e-sound");
    const auto recordings = HV::Test::receivedRecordings(bob.recordingsDir(), 8000, 4000, converted.file("received.raw"));
    EXPECT_FALSE(recordings.empty()) << "no recording of the received audio";
    for (const auto& [name, received] : recordings) {
        ASSERT_GT(received.size(), 4000u) << name;
        const std::vector<std::int16_t> middle(received.begin() + received.size() / 4, received.end());
        EXPECT_NEAR(HV::Test::dominantFrequency(middle, 8000), kMicrophoneTone, 20) << name;
    }
}

TEST_F(SoftphoneTest, TakesTheFarEndsCallAndDeclinesTheNext)
{
    Baresip carol({kCarol, kamailio().address()});
    ASSERT_TRUE(carol.start());
    const std::string alice = registered(kAlice);
    ASSERT_FALSE(alice.empty());

    ASSERT_TRUE(carol.command("dial", "sip:alice@sip.halvo.test"));
    TestPage::Event offered;
    ASSERT_TRUE(page().waitForEvent(alice, "incomingCall", std::nullopt, 10s, &offered));
    ASSERT_EQ(offered.data.size(), 1u) << offered.text;
    const std::string call = offered.data.front();
    EXPECT_EQ(page().get(alice, "lastCall"), call);
    EXPECT_EQ(page().get(call, "state"), "ringing");
    EXPECT_EQ(page().get(call, "direction"), "incoming");
    // The addresses of the INVITE's From and To.
    EXPECT_EQ(page().get(call, "caller"), "<sip:carol@sip.halvo.test>");
    EXPECT_EQ(page().get(call, "callee"), "<sip:alice@sip.halvo.test>");
    EXPECT_TRUE(carol.waitForLog("180 Ringing", 30s));

    EXPECT_EQ(page().post(call, "accept"), "true");
    EXPECT_TRUE(page().waitForEvent(call, "stateChanged", std::string("accepting")));
    ASSERT_TRUE(page().waitForEvent(call, "stateChanged", std::string("accepted")));
    EXPECT_TRUE(carol.waitForLog("Call established", 10s));
    ASSERT_TRUE(carol.command("hangup"));
    EXPECT_TRUE(page().waitForEvent(call, "stateChanged", std::string("finished")));

    // The next call is declined by the page: the caller gets 603.
    const std::size_t logFrom = carol.logSize();
    ASSERT_TRUE(carol.command("dial", "sip:alice@sip.halvo.test"));
    TestPage::Event next;
    ASSERT_TRUE(page().waitForEvent(alice, "incomingCall", std::nullopt, 10s, &next));
    ASSERT_EQ(next.data.size(), 1u) << next.text;
    const std::string declined = next.data.front();
    EXPECT_NE(declined, call);
    EXPECT_EQ(page().post(declined, "decline"), "true");
    EXPECT_TRUE(page().waitForEvent(declined, "stateChanged", std::string("finished")));
    EXPECT_TRUE(carol.waitForLog("603 Decline", 10s, logFrom)) << carol.log().substr(logFrom);
}

// The page has what its request caused before the answer: the call's
// "finished" comes before the answer to the hangup of a call bob answered,
// and before the answer to the decline of carol's ringing call, every time.
TEST_F(SoftphoneTest, HangupAndDeclineAreAnsweredAfterTheCallHasFinished)
{
    Baresip bob(farEnd(false));
    ASSERT_TRUE(bob.start());
    Baresip carol({kCarol, kamailio().address()});
    ASSERT_TRUE(carol.start());
    const std::string alice = registered(kAlice);
    ASSERT_FALSE(alice.empty());

    constexpr int kRounds = 20;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::size_t bobFrom = bob.logSize();
        const std::string call = connectedCall(alice, bob);
        ASSERT_FALSE(call.empty());
        expectFinishedBeforeTheAnswer(call, "hangup");
        ASSERT_TRUE(bob.waitForLog("session closed", 10s, bobFrom)) << bob.log().substr(bobFrom);

        const std::size_t carolFrom = carol.logSize();
        ASSERT_TRUE(carol.command("dial", "sip:alice@sip.halvo.test"));
        const std::string offered = offeredCall(alice);
        ASSERT_FALSE(offered.empty());
        expectFinishedBeforeTheAnswer(offered, "decline");
        ASSERT_TRUE(carol.waitForLog("603 Decline", 10s, carolFrom)) << carol.log().substr(carolFrom);
    }
}

TEST_F(SoftphoneTest, ACallThePageRejectsWhileItRingsEndsFinishedNotMissed)
{
    // carol calls alice; alice calls bob, who lets it ring.
    Baresip carol({kCarol, kamailio().address()});
    ASSERT_TRUE(carol.start());
    BaresipOptions ringing{kBob, kamailio().address()};
    ringing.autoAnswer = false;
    Baresip bob(ringing);
    ASSERT_TRUE(bob.start());
    const std::string alice = registered(kAlice);
    ASSERT_FALSE(alice.empty());

    struct Case {
        const char* method;
        bool incoming;
        const char* farEndSees; // in the far end's log once the call is gone
    };
    const Case cases[] = {
        {"forbid", true, "403 Forbidden"},
        {"tryAnotherAccount", true, "499 "},
        {"decline", false, "session closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        Baresip& farEnd = c.incoming ? carol : bob;
        const std::size_t logFrom = farEnd.logSize();
        std::string call;
        if (c.incoming) {
            ASSERT_TRUE(carol.command("dial", "sip:alice@sip.halvo.test"));
            TestPage::Event offered;
            ASSERT_TRUE(page().waitForEvent(alice, "incomingCall", std::nullopt, 10s, &offered));
            ASSERT_EQ(offered.data.size(), 1u) << offered.text;
            call = offered.data.front();
        } else {
            call = page().post(alice, "dial", R"({"username":"bob"})");
            ASSERT_EQ(call.rfind("call-", 0), 0u) << call;
            ASSERT_TRUE(page().waitForEvent(call, "stateChanged", std::string("ringing"), 10s));
        }
        ASSERT_TRUE(farEnd.waitForLog(c.incoming ? "180 Ringing" : "Incoming call", 10s, logFrom));
        EXPECT_EQ(page().get(call, "state"), "ringing");

        EXPECT_EQ(page().post(call, c.method), "true");
        TestPage::Event ended;
        ASSERT_TRUE(page().waitForEvent(call, "stateChanged", std::nullopt, 10s, &ended));
        EXPECT_EQ(ended.data, std::vector<std::string>{"finished"}) << ended.text;
        EXPECT_EQ(page().get(call, "state"), "finished");
        EXPECT_TRUE(farEnd.waitForLog(c.farEndSees, 10s, logFrom)) << farEnd.log().substr(logFrom);
    }
}

// Anyone who reaches the account's SIP port may send it an INVITE, with any
// caller; only a call through the registrar rings the page.
TEST_F(SoftphoneTest, OnlyACallThroughTheRegistrarRingsThePage)
{
    std::uint16_t port = 0;
    const std::string alice = registeredOnFreePort(kAlice, port);
    ASSERT_FALSE(alice.empty());
    expectOnlyCallsThroughTheRegistrarRing(alice, kAlice, port);
}

// A caller's display name is read as the INVITE's From holds it: whole, however
// long (the INVITE is over 5 kB, through kamailio over UDP, and the answer well
// over the 4096 bytes the engine reads), and with U+FFFD in place of bytes that
// are not UTF-8, which the page's client would refuse. The page declines: the
// caller gets 603.
TEST_F(SoftphoneTest, ACallersDisplayNameIsReadWholeAsUtf8AndTheCallDeclined)
{
    const std::string alice = registered(kAlice);
    ASSERT_FALSE(alice.empty());

    std::string longName;
    for (std::size_t i = 0; i < 5000; ++i)
        longName += static_cast<char>('A' + i % 26);
    const struct {
        std::string name;
        std::string read;
    } callers[] = {
        {longName, longName},
        {"Caro\x9A\xFF", "Caro\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& caller : callers) {
        SCOPED_TRACE(caller.read.substr(0, 20));
        const std::string expected = "\"" + caller.read + "\" <sip:sipp@127.0.0.1";
        const std::string read = declinedCallerNamed(alice, kAlice, caller.name);
        ASSERT_FALSE(read.empty());
        EXPECT_EQ(read.substr(0, expected.size()), expected);
        EXPECT_EQ(read.back(), '>') << read.substr(expected.size());
    }
}

// Anyone who reaches the engine's SIP port can send bytes that are not UTF-8;
// pjsip's records of what it cannot parse quote them, and go to the page as
// "log" events at the default level. The page's client, which ends the
// connection at a text frame that is not UTF-8 as a browser does, reads them
// with U+FFFD in their place and stays connected.
TEST_F(SoftphoneTest, DatagramsThatAreNotUtf8ReachThePageRepairedAndItsConnectionStays)
{
    std::uint16_t port = 0;
    const std::string alice = registeredOnFreePort(kAlice, port);
    ASSERT_FALSE(alice.empty());

    // Each datagram has a Max-Forwards that is no number: pjsip's record of
    // the parse error quotes the whole datagram.
    const std::string fffd = "\xEF\xBF\xBD";
    const auto datagram = [port](const std::string& from, const std::string& callId, const std::string& body) {
        return "OPTIONS sip:alice@127.0.0.1:" + std::to_string(port) +
               " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bK-utf8\r\nMax-Forwards: none\r\nFrom: " + from +
               ";tag=1\r\nTo: <sip:alice@127.0.0.1>\r\nCall-ID: " + callId +
               "\r\nCSeq: 1 OPTIONS\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const struct {
        std::string datagram;
        std::string quoted; // as a "log" event quotes it; empty: pjsip need not log it
    } cases[] = {
        {datagram("<sip:\x9A\xFF@x>", "utf8-a", ""), "From: <sip:" + fffd + fffd + "@x>"},
        {datagram("<sip:bob@x>", "\xC3(a", ""), "Call-ID: " + fffd + "(a"},
        {datagram("<sip:bob@x>", "utf8-c", "\xFF-body"), fffd + "-body"},
        {"\x9A\xFF\xFE garbage \xC0\xAF\r\n\r\n", ""},
    };
    for (const auto& c : cases)
        ASSERT_TRUE(HV::Test::sendUdpDatagram(c.datagram, port));

    // The page's next request is answered on the same connection.
    EXPECT_EQ(page().get("softphone", "version"), "12.5.4");
    for (const auto& c : cases) {
        if (!c.quoted.empty()) {
            EXPECT_TRUE(page().waitForLog(c.quoted)) << c.quoted;
        }
    }
    EXPECT_EQ(page().get(alice, "state"), "registered");
}

// Every text argument a page hands the engine, 1 KiB and 2 KiB long and as
// long as the engine's message bound lets it be: each request is answered and
// the engine serves on. Accounts made of such texts register through
// kamailio, DTMF texts go to a call bob answered, and calls dialled to such
// callees end.
TEST_F(SoftphoneTest, EveryTextOfAnyLengthIsAnsweredAndTheEngineServesOn)
{
    Baresip bob(farEnd(false));
    ASSERT_TRUE(bob.start());
    const std::string alice = registered(kAlice);
    ASSERT_FALSE(alice.empty());
    const std::string call = connectedCall(alice, bob);
    ASSERT_FALSE(call.empty());

    std::vector<HV::Test::TextArgument> texts = {
        {"softphone", "createPhone", R"({"contextId":")", R"(","version":"12.5.4","engine":"pjsip"})", 'c', nullptr},
        {"softphone", "createPhone", R"({"contextId":"page-1","version":")", R"(","engine":"pjsip"})", 'v', nullptr},
        {"softphone", "createPhone", R"({"contextId":"page-1","version":"12.5.4","engine":")", "\"}", 'e', nullptr},
        {"softphone", "createPhone", R"({"contextId":"page-1","version":"12.5.4","engine":"pjsip","browser":")",
         R"(","date":"x"})", 'b', nullptr},
        {"softphone", "createPhone", R"({"contextId":"page-1","version":"12.5.4","engine":"pjsip","date":")", "\"}",
         'd', nullptr},
        {"softphone", "setLogLevel", R"({"file":")", "\"}", 'f', nullptr},
        {"softphone", "setLogLevel", R"({"event":")", "\"}", 'g', nullptr},
        {"softphone", "download", R"({"url":")", R"(","version":"13.0.0"})", 'h', nullptr},
        {"softphone", "download", R"({"url":"https://127.0.0.1:9","version":")", "\"}", '1', nullptr},
        {"softphone", "switchTo", "\"", "\"", '2', nullptr},
        {call, "dtmf", "\"", "\"", '5', nullptr},
        {call, "dtmf", "\"", "\"", 'x', nullptr},
    };
    const std::vector<HV::Test::TextArgument> accounts = accountTexts(kamailio().address());
    texts.insert(texts.end(), accounts.begin(), accounts.end());
    expectEveryLengthAnswered(texts);
    EXPECT_EQ(page().get(call, "state"), "accepted");
    EXPECT_EQ(page().post(call, "hangup"), "true");
    EXPECT_TRUE(page().waitForEvent(call, "stateChanged", std::string("finished")));

    // The callee's texts reach kamailio whole, in the INVITE's To.
    const std::size_t logFrom = kamailio().logSize();
    expectEveryLengthAnswered(calleeTexts(alice));
    EXPECT_EQ(page().get(alice, "state"), "registered");
    const std::string log = kamailio().log().substr(logFrom);
    EXPECT_NE(log.find("INVITE to " + std::string(2048, 'b') + ","), std::string::npos) << log.substr(0, 600);
}

TEST_F(SoftphoneTest, AnAnswerLargerThanTheEnginesReadLimitIsAnswered)
{
    // Every "/" is written escaped: a request under the engine's read limit
    // gets an answer well above it.
    const std::string username(2500, '/');
    const std::string id = page().post(phone(), "account",
                                       R"({"username":")" + username + R"(","password":"x","domain":")" +
                                           std::string(HV::Test::kTestSipDomain) + R"(","protocol":"udp"})");
    ASSERT_EQ(id.rfind("account-", 0), 0u) << id;
    EXPECT_EQ(page().get(id, "username"), username);
    EXPECT_EQ(page().get(id, "state"), "unregistered");
}

TEST_F(SoftphoneTest, ANewAddressRefreshesTheRegistrationAndTheCall)
{
    Baresip bob(farEnd(false));
    ASSERT_TRUE(bob.start());
    const std::string alice = registered(kAlice);
    ASSERT_FALSE(alice.empty());
    const std::string call = connectedCall(alice, bob);
    ASSERT_FALSE(call.empty());

    // Let the binding age, so that a refresh shows.
    std::vector<Binding> before;
    ASSERT_TRUE(waitForBindings(
        kAlice,
        [](const auto& bindings) {
            const auto left = contactExpiry(bindings, kAlice);
            return left && *left + 3 <= 3600;
        },
        &before));
    const unsigned aged = *contactExpiry(before, kAlice);

    const std::size_t logFrom = bob.logSize();
    AddedInterface added("hve2e0", "10.213.0.1/24");
    ASSERT_TRUE(added.isAdded());

    // The account registers again, and the call is offered again with new
    // media; it goes on, and the far end is still heard.
    EXPECT_TRUE(waitForBindings(kAlice, [aged](const auto& bindings) {
        const auto left = contactExpiry(bindings, kAlice);
        return left && *left > aged + 1;
    }));
    EXPECT_TRUE(bob.waitForLog("got re-INVITE", 60s, logFrom)) << bob.log().substr(logFrom);
    EXPECT_EQ(page().get(alice, "state"), "registered");
    const auto heard = daemon()->recordTone("speakers.monitor", 8000, kFarEndTone, 1500ms);
    EXPECT_EQ(page().get(call, "state"), "accepted");
    EXPECT_NEAR(HV::Test::dominantFrequency(heard, 8000), kFarEndTone, 15);

    EXPECT_EQ(page().post(call, "hangup"), "true");
    EXPECT_TRUE(page().waitForEvent(call, "stateChanged", std::string("finished")));
}

// Between two checks the test sees the binding the first one kept: the
// interval is scaled like a wait on a slow machine.
struct ShortCheckInterval {
    static std::optional<std::string> checkInterval() { return std::to_string(2000 * HV::Test::timeScale()); }
    static constexpr HV::Test::KamailioTls kTls = HV::Test::KamailioTls::Off;
};

using KeepAliveTest = SoftphoneSuite<ShortCheckInterval>;

TEST_F(KeepAliveTest, WithoutHeartbeatsTheAccountIsDeregistered)
{
    const std::string alice = registered(kAlice);
    ASSERT_FALSE(alice.empty());

    // Each check acknowledges the page's heartbeat since the one before.
    ASSERT_TRUE(page().waitForEvent(alice, "heartbeat", std::nullopt, 10s));
    EXPECT_EQ(page().post(alice, "heartbeat"), "true");
    ASSERT_TRUE(page().waitForEvent(alice, "heartbeat", std::nullopt, 10s));
    EXPECT_TRUE(waitForBindings(kAlice, [](const auto& b) { return contactExpiry(b, kAlice).has_value(); }));

    // No heartbeat since: the next check deregisters the account.
    ASSERT_TRUE(page().waitForEvent(alice, "stateChanged", std::string("unregistered"), 10s));
    EXPECT_EQ(page().get(alice, "state"), "unregistered");
    EXPECT_EQ(page().get(alice, "error"), "null");
    EXPECT_TRUE(waitForBindings(kAlice, [](const auto& b) { return !contactExpiry(b, kAlice); }));
}

struct TlsRegistrar {
    static std::optional<std::string> checkInterval() { return std::nullopt; }
    static constexpr HV::Test::KamailioTls kTls = HV::Test::KamailioTls::On;
};

using TlsTest = SoftphoneSuite<TlsRegistrar>;

// The engine program itself over TLS: the handshake, and the check of the
// registrar's certificate against the trusted roots.
TEST_F(TlsTest, RegistersOverTlsAndRefusesARegistrarWithAnUntrustedCertificate)
{
    const std::string alice = registered(kAlice);
    ASSERT_FALSE(alice.empty());
    EXPECT_TRUE(waitForBindings(kAlice, [](const auto& b) { return contactExpiry(b, kAlice).has_value(); }));

    // A registrar whose certificate comes from a CA the engine does not trust.
    Kamailio untrusted({kCarol}, HV::Test::KamailioTls::On);
    ASSERT_TRUE(untrusted.start());
    const std::string carol = account(kCarol, HV::Test::kTestSipDomain, &untrusted);
    ASSERT_EQ(carol.rfind("account-", 0), 0u) << carol;
    EXPECT_EQ(page().post(carol, "register"), "true");
    ASSERT_TRUE(page().waitForEvent(carol, "stateChanged", std::string("unregistered")));
    TestPage::Tree error;
    ASSERT_TRUE(page().get(carol, "error", error));
    EXPECT_EQ(error.get<std::string>("what", ""), "Registration is failed");
    EXPECT_EQ(error.get<std::string>("details", ""), "Certificate verification error");
}

} // namespace SoftphonePeerTest
