#pragma once

// What an end-to-end suite runs for its page: kamailio with the suite's
// users, the real service (the test as its parent) with its engine in a
// sandbox of its own, and one page on one channel with one phone; and the
// base of such a suite, with its private PulseAudio daemon.

#include "HVPulseAudioFixture.h"
#include "HVServiceTestSupport.h"
#include "HVTestEngineHarness.h"
#include "HVTestKamailio.h"
#include "HVTestFiles.h"
#include "HVTestPage.h"
#include "HVTestSipp.h"
#include "HVTestTempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace HV::Test {

// The largest request body the engine reads (HV::Stream::kMaxMessageLength).
constexpr std::size_t kEngineMessageBound = 4095;

// A text argument of a page's request: its args are `before`, the text (made
// of `fill`, which JSON writes as it is) and `after`.
struct TextArgument {
    std::string objectId;
    std::string method;
    std::string before;
    std::string after;
    char fill = 'a';
    // Runs with each answer (e.g. registers the account it made); may be empty.
    std::function<void(const std::string& answer)> then;
};

class PageSession {
public:
    struct Options {
        std::vector<SipUser> users;          // kamailio's
        std::string engine;                  // the phone's: "pjsip", "counterpath"
        // Changes to the service's environment beside the sandbox's.
        std::map<std::string, std::optional<std::string>> environment;
        // With KamailioTls::On the registrar's CA is the service's only trusted root.
        KamailioTls tls = KamailioTls::Off;
    };

    // Folders under a temporary folder named after `name`; nothing starts
    // yet. The page waits up to pageReadTimeout for each answer.
    PageSession(const std::string& name, const std::string& channel,
                std::chrono::milliseconds pageReadTimeout = std::chrono::seconds(30));
    // Stops what runs (see stop).
    ~PageSession();
    PageSession(const PageSession&) = delete;
    PageSession& operator=(const PageSession&) = delete;

    // Starts kamailio, installs the built engine as version 12.5.4, starts
    // the service (which names each engine's channel itself), opens the page
    // and creates the phone "page-1" of that version.
    ::testing::AssertionResult start(const Options& options);

    // The page first, so that the service stops its engine in order; then the
    // service, which must exit with 0 within `patience` and leave no sanitizer
    // report. The folders stay until the session ends.
    void stop(std::chrono::seconds patience = std::chrono::seconds(15));

    TempDir root;
    std::unique_ptr<Kamailio> kamailio;
    EngineHarness service;
    TestPage page;
    std::string phone; // the phone's object id; empty until it is created

private:
    bool m_stopped = false;
};

// The sound script of most suites: a "Speakers" null sink and a sine
// microphone of `MicrophoneHz`, both the defaults.
template <unsigned MicrophoneHz>
struct SpeakersAndMicrophone {
    static std::vector<std::string> lines()
    {
        return {"load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers",
                "load-module module-sine-source source_name=mic frequency=" + std::to_string(MicrophoneHz) +
                    " rate=16000",
                "set-default-sink speakers", "set-default-source mic"};
    }
};

// Base of an end-to-end suite: one PulseAudio daemon (`Sound` gives its
// script) and one `State`, whose member `session` is the suite's
// PageSession, made before the suite's first test and ended after its last.
// The suite's own SetUpTestSuite calls this one, then starts the session.
template <typename Sound, typename State>
class PageSuite : public PulseAudioSuite<Sound> {
protected:
    static void SetUpTestSuite()
    {
        PulseAudioSuite<Sound>::SetUpTestSuite();
        if (::testing::Test::HasFatalFailure())
            return;
        state() = std::make_unique<State>();
    }

    static void TearDownTestSuite()
    {
        state().reset();
        PulseAudioSuite<Sound>::TearDownTestSuite();
    }

    void SetUp() override
    {
        PulseAudioSuite<Sound>::SetUp();
        ASSERT_TRUE(state() && !state()->session.phone.empty()) << "the suite did not start";
    }

    // After a test: the page's events forgotten and, when it failed, its state shown.
    static void endTest()
    {
        page().forgetEvents();
        if (::testing::Test::HasFailure())
            std::cerr << page().describe() << std::endl;
    }

    // Deregisters the accounts (id, kamailio user; no user: the account is not
    // on the suite's kamailio) and waits until kamailio has taken the
    // un-REGISTER of each one that was registered, so that no binding of
    // theirs is offered a later call.
    static void deregister(const std::vector<std::pair<std::string, std::string>>& accounts)
    {
        const std::size_t logFrom = kamailio().logSize();
        std::map<std::string, std::size_t> unregistrations;
        for (const auto& [account, user] : accounts) {
            if (!user.empty() && page().get(account, "state") == "registered") {
                ++unregistrations[user];
                EXPECT_EQ(page().post(account, "deregister"), "true") << account;
            } else {
                page().post(account, "deregister");
            }
        }
        for (const auto& [user, count] : unregistrations)
            EXPECT_TRUE(kamailio().waitForUnregistrations(user, count, logFrom));
    }

    // Registers the account (an id that "account" answered) and waits until
    // it is registered: the id, or empty when that fails.
    static std::string registerAccount(const std::string& id)
    {
        EXPECT_EQ(page().post(id, "register"), "true");
        const auto done = page().waitForEvent(id, "stateChanged", std::string("registered"));
        EXPECT_TRUE(done);
        return done ? id : std::string();
    }

    // The call the page is offered next on the account, ringing; empty when
    // none came.
    static std::string offeredCall(const std::string& account)
    {
        TestPage::Event offered;
        const auto arrived = page().waitForEvent(account, "incomingCall", std::nullopt, std::chrono::seconds(10),
                                                 &offered);
        EXPECT_TRUE(arrived);
        if (!arrived || offered.data.size() != 1)
            return std::string();
        const std::string call = offered.data.front();
        EXPECT_EQ(page().get(call, "state"), "ringing");
        return call;
    }

    // sipp calls the account's user through kamailio (or `registrar`) over
    // UDP with the display name `name` in From and `to` as the whole To (the
    // user's address when empty); the page reads the offered call's caller
    // (and its callee into `callee`) and declines it, and sipp must get 603.
    // The caller as read; empty when no call came.
    static std::string declinedCallerNamed(const std::string& account, const SipUser& user, const std::string& name,
                                           const std::string& to = std::string(),
                                           const Kamailio* registrar = nullptr, std::string* callee = nullptr)
    {
        SippOptions options;
        options.scenario = testsSourceDir() + "/e2e/sipp/long-caller.xml";
        options.remote = (registrar ? *registrar : kamailio()).address();
        options.service = user.user;
        options.keys = {{"domain", user.domain},
                        {"caller_name", name},
                        {"to", to.empty() ? "<sip:" + user.user + "@" + user.domain + ">" : to}};
        options.timeout = std::chrono::seconds(20);
        Sipp sipp;
        EXPECT_TRUE(sipp.start(options)) << sipp.describe();
        TestPage::Event offered;
        if (!page().waitForEvent(account, "incomingCall", std::nullopt, std::chrono::seconds(10), &offered) ||
            offered.data.size() != 1) {
            ADD_FAILURE() << "no call offered: " << offered.text << sipp.describe();
            return std::string();
        }
        const std::string call = offered.data.front();
        const std::string caller = page().get(call, "caller");
        if (callee)
            *callee = page().get(call, "callee");
        EXPECT_EQ(page().post(call, "decline"), "true");
        TestPage::Event ended;
        EXPECT_TRUE(page().waitForEvent(call, "stateChanged", std::nullopt, std::chrono::seconds(10), &ended));
        EXPECT_EQ(ended.data, std::vector<std::string>{"finished"}) << ended.text;
        EXPECT_TRUE(sipp.finish()) << sipp.describe();
        // The offered call rang before the page declined it.
        const std::size_t rang = sipp.messages().find("SIP/2.0 180");
        EXPECT_NE(rang, std::string::npos) << sipp.messages();
        EXPECT_LT(rang, sipp.messages().find("SIP/2.0 603")) << sipp.messages();
        return caller;
    }

    // Only a call that came through the account's registrar rings the page:
    // sipp calls the user straight at the engine's SIP port on 127.0.0.1 (as
    // the REGISTER's Contact gives it), as "Someone"
    // <sip:someone@elsewhere.example>, from another host and from another
    // port of kamailio's host; each call is forbidden (403), with no 180
    // Ringing first, and the page hears of none. A call through kamailio
    // still rings.
    static void expectOnlyCallsThroughTheRegistrarRing(const std::string& account, const SipUser& user,
                                                      std::uint16_t sipPort)
    {
        for (const char* source : {"127.0.0.2", "127.0.0.1"}) {
            SCOPED_TRACE(source);
            SippOptions options;
            options.scenario = testsSourceDir() + "/e2e/sipp/straight-caller.xml";
            options.remote = "127.0.0.1:" + std::to_string(sipPort);
            options.local = source;
            options.service = user.user;
            options.keys = {{"domain", user.domain}};
            options.timeout = std::chrono::seconds(20);
            Sipp sipp;
            EXPECT_TRUE(sipp.start(options)) << sipp.describe();
            EXPECT_TRUE(sipp.finish()) << sipp.describe();
            EXPECT_NE(sipp.messages().find("SIP/2.0 403"), std::string::npos) << sipp.messages();
            EXPECT_EQ(sipp.messages().find("SIP/2.0 180"), std::string::npos) << sipp.messages();
        }
        // The answer comes after whatever the engine wrote before it.
        EXPECT_EQ(page().get("softphone", "version"), "12.5.4");
        EXPECT_FALSE(page().hasEvent(account, "incomingCall")) << page().describe();
        EXPECT_NE(declinedCallerNamed(account, user, "Carol"), "");
    }

    // Accounts whose user names SIP carries escaped ("*31#", "50%") or which
    // hold escapes of their own ("al%41ice", "a%3Ab") register at a kamailio
    // of their own (over UDP) with From and To written alike, as SIP writes
    // the name; each is rung through it whatever its To spells, the user
    // escaped or not and the host in capitals or not: the page is offered
    // every call and declines it.
    static void expectEscapedUsersRegisteredAndRung()
    {
        struct Spelled {
            SipUser user;
            std::string written;              // as SIP writes the user
            std::vector<std::string> toUsers; // spellings of the user in a call's To
        };
        const Spelled accounts[] = {
            {{"*31#", "Pw-star-Qx4v"}, "*31%23", {"*31%23", "%2A31%23"}},
            {{"50%", "Pw-pct-Jz8k"}, "50%25", {"50%25"}},
            {{"al%41ice", "Pw-alA-Vq2w"}, "alAice", {"al%41ice", "alAice", "%61l%41%69ce"}},
            {{"a%3Ab", "Pw-ab-Kx7j"}, "a%3ab", {"a%3Ab", "a%3ab", "%61%3a%62"}},
        };
        std::vector<SipUser> subscribers;
        for (const Spelled& account : accounts)
            subscribers.push_back(account.user);
        Kamailio registrar(subscribers);
        ASSERT_TRUE(registrar.start());
        for (const Spelled& account : accounts) {
            SCOPED_TRACE(account.user.user);
            const std::size_t from = registrar.logSize();
            const std::string id = page().post(phone(), "account",
                                               R"({"username":")" + account.user.user + R"(","password":")" +
                                                   account.user.password + R"(","domain":")" + kTestSipDomain +
                                                   R"(","proxy":")" + registrar.address() + R"(","protocol":"udp"})");
            ASSERT_EQ(id.rfind("account-", 0), 0u) << id << " " << page().get(phone(), "error");
            EXPECT_EQ(page().get(id, "username"), account.user.user);
            ASSERT_EQ(registerAccount(id), id) << registrar.log().substr(from);
            const std::string address = "sip:" + account.written + "@" + kTestSipDomain;
            EXPECT_NE(registrar.log().find("REGISTER of " + address + " as " + address + "\n", from), std::string::npos)
                << registrar.log().substr(from);
            SipUser called = account.user;
            called.user = account.written;
            bool capitals = false;
            for (const std::string& toUser : account.toUsers) {
                capitals = !capitals;
                const std::string to = toUser + "@" + (capitals ? "SIP.HALVO.TEST" : kTestSipDomain);
                SCOPED_TRACE(to);
                EXPECT_NE(declinedCallerNamed(id, called, "Carol", "<sip:" + to + ">", &registrar), "")
                    << registrar.log().substr(from);
            }
            const std::size_t unregisteredFrom = registrar.logSize();
            EXPECT_EQ(page().post(id, "deregister"), "true");
            EXPECT_TRUE(registrar.waitForUnregistrations(account.written, 1, unregisteredFrom));
        }
    }

    // sipp calls `called` through `registrar`, which routes the call to the
    // Contact registered for it, with `to` as the whole To; the engine must
    // forbid it (403) with no 180 first.
    static void expectForbiddenThroughRegistrar(const SipUser& called, const std::string& to,
                                                const Kamailio& registrar)
    {
        SippOptions options;
        options.scenario = testsSourceDir() + "/e2e/sipp/forbidden-caller.xml";
        options.remote = registrar.address();
        options.service = called.user;
        options.keys = {{"domain", called.domain}, {"to", to}};
        options.timeout = std::chrono::seconds(20);
        Sipp sipp;
        EXPECT_TRUE(sipp.start(options)) << sipp.describe();
        EXPECT_TRUE(sipp.finish()) << sipp.describe() << registrar.log();
    }

    // Accounts alice, al%41ice and a%3Ab on one engine, registered in that
    // order (alice's the lowest account id) through a kamailio of their own
    // on the one SIP port `sipPort`. Kamailio routes each call to the Contact
    // its request URI names; the account that registered that Contact takes
    // it, and its To's user alone decides, read through its escapes: the To
    // at the domain, in capitals with another port, at an alias domain, at the
    // registrar's address or at the Contact's rings that account once (the
    // page declines it: 603). Another user's To, also behind a display name
    // holding the account's address, and a call routed to a%3Ab that names
    // alice get 403 and ring nobody.
    static void expectCallsRingTheAccountsTheRegistrarRoutesThemTo(std::uint16_t sipPort)
    {
        struct Routed {
            SipUser user;
            std::string written; // as SIP writes the user, the registrar's key
        };
        const Routed accounts[] = {
            {{"alice", "Pw-al-Mn3r"}, "alice"},
            {{"al%41ice", "Pw-alA-Vq2w"}, "alAice"},
            {{"a%3Ab", "Pw-ab-Kx7j"}, "a%3ab"},
        };
        std::vector<SipUser> subscribers;
        for (const Routed& account : accounts)
            subscribers.push_back(account.user);
        Kamailio registrar(subscribers);
        ASSERT_TRUE(registrar.start());
        std::vector<std::string> ids;
        for (const Routed& account : accounts) {
            const std::string id =
                page().post(phone(), "account",
                            R"({"username":")" + account.user.user + R"(","password":")" + account.user.password +
                                R"(","domain":")" + kTestSipDomain + R"(","proxy":")" + registrar.address() +
                                R"(","protocol":"udp","sip":{"port":")" + std::to_string(sipPort) + R"("}})");
            ASSERT_EQ(id.rfind("account-", 0), 0u) << id << " " << page().get(phone(), "error");
            ASSERT_EQ(registerAccount(id), id) << registrar.log();
            ids.push_back(id);
        }
        const std::string contact = "127.0.0.1:" + std::to_string(sipPort);
        const struct {
            std::size_t account; // routed to
            std::string to;      // the To's address; with `rings` false, the whole To
            bool rings;
        } calls[] = {
            {0, "alice@sip.halvo.test", true},
            {0, "alice@SIP.HALVO.TEST:5999", true},
            {0, "alice@halvo.test", true},
            {0, "alice@" + registrar.address(), true},
            {0, "alice@" + contact, true},
            {0, "al%69ce@halvo.test", true},
            {1, "al%41ice@halvo.test", true},
            {1, "alAice@" + contact, true},
            {2, "a%3Ab@sip.halvo.test", true},
            {2, "%61%3a%62@" + contact, true},
            {0, "<sip:bob@sip.halvo.test>", false},
            {0, "\"sip:alice@sip.halvo.test\" <sip:bob@sip.halvo.test>", false},
            {2, "<sip:alice@sip.halvo.test>", false},
        };
        for (const auto& call : calls) {
            const Routed& account = accounts[call.account];
            SCOPED_TRACE(account.user.user + " called as " + call.to);
            const std::size_t from = registrar.logSize();
            SipUser called = account.user;
            called.user = account.written;
            if (call.rings)
                EXPECT_NE(declinedCallerNamed(ids[call.account], called, "Carol", "<sip:" + call.to + ">", &registrar),
                          "")
                    << registrar.log().substr(from);
            else
                expectForbiddenThroughRegistrar(called, call.to, registrar);
            // Whatever the engine wrote comes before this answer: no account
            // holds another offer.
            EXPECT_EQ(page().get("softphone", "version"), "12.5.4");
            for (const std::string& id : ids)
                EXPECT_FALSE(page().hasEvent(id, "incomingCall")) << id << " " << page().describe();
        }
        const std::size_t unregisteredFrom = registrar.logSize();
        for (const std::string& id : ids)
            EXPECT_EQ(page().post(id, "deregister"), "true");
        for (const Routed& account : accounts)
            EXPECT_TRUE(registrar.waitForUnregistrations(account.written, 1, unregisteredFrom));
    }

    // alice at three registrars (alice@sip.halvo.test at each, with a
    // password of each) and alice of two domains at the second and the third,
    // which keep each domain's bindings apart; over UDP, over TCP at the
    // third: five accounts of one user on the engine, each on a SIP port of
    // its own. A registrar
    // routes each call to the Contact of the account it is for (or, for a
    // request URI with ";hv-route=address", to that Contact's address with
    // the URI as it came), and that account is offered it (the page declines
    // it: 603) whatever host its To names: another account's domain,
    // registrar or Contact. A To of 300 to 500 bytes (display name, host,
    // parameters) is read whole: the call rings and the page reads its callee
    // as sent. Another user's To, long or not, is forbidden (403). No other
    // account is offered a call.
    static void expectAccountsOfOneUserRungByTheCallsRoutedToThem()
    {
        const SipUser atFirst{"alice", "Pw-one-Ra4t"};
        const SipUser atSecond{"alice", "Pw-two-Hc8e"};
        const SipUser ofPbx{"alice", "Pw-pbx-Wd5u", "pbx.halvo.test"};
        const SipUser atThird{"alice", "Pw-tcp-Zb6n"};
        const SipUser ofPbxAtThird{"alice", "Pw-tpx-Qe2m", "pbx.halvo.test"};
        Kamailio first({atFirst});
        Kamailio second({atSecond, ofPbx}, KamailioTls::Off, KamailioBindings::ByUserAndDomain);
        Kamailio third({atThird, ofPbxAtThird}, KamailioTls::Off, KamailioBindings::ByUserAndDomain);
        ASSERT_TRUE(first.start());
        ASSERT_TRUE(second.start());
        ASSERT_TRUE(third.start());
        const std::uint16_t port = freeLoopbackPort(
            {{Transport::Udp, 0}, {Transport::Udp, 1}, {Transport::Udp, 2}, {Transport::Tcp, 3}, {Transport::Tcp, 4}});
        ASSERT_NE(port, 0);
        const struct {
            const SipUser& user;
            const Kamailio& registrar;
            const char* protocol;
        } accounts[] = {{atFirst, first, "udp"}, {atSecond, second, "udp"}, {ofPbx, second, "udp"},
                        {atThird, third, "tcp"}, {ofPbxAtThird, third, "tcp"}};
        std::vector<std::string> ids;
        for (std::size_t index = 0; index < std::size(accounts); ++index) {
            const auto& account = accounts[index];
            const std::string id =
                page().post(phone(), "account",
                            R"({"username":"alice","password":")" + account.user.password + R"(","domain":")" +
                                account.user.domain + R"(","proxy":")" + account.registrar.address() +
                                R"(","protocol":")" + account.protocol + R"(","sip":{"port":")" +
                                std::to_string(port + index) + R"("}})");
            ASSERT_EQ(id.rfind("account-", 0), 0u) << id << " " << page().get(phone(), "error");
            ASSERT_EQ(registerAccount(id), id) << account.registrar.log();
            ids.push_back(id);
        }

        const auto contact = [port](std::size_t index) { return "127.0.0.1:" + std::to_string(port + index); };
        // A host of 292 bytes, 455 bytes of parameters.
        std::string longHost;
        for (char label = 'a'; longHost.size() < 280; ++label)
            longHost += std::string(46, label) + ".";
        longHost += "halvo.test";
        std::string longParameters;
        for (char name = 'a'; longParameters.size() < 400; ++name)
            longParameters += ";x-" + std::string(1, name) + "=" + std::string(60, 'p');
        const std::string display300 = "\"" + std::string(300, 'D') + "\" ";
        const std::string display150 = "\"" + std::string(150, 'E') + "\" ";
        const std::string host132 = std::string(60, 'h') + "." + std::string(60, 'i') + ".halvo.test";
        const std::string parameters195 = longParameters.substr(0, 195);
        const struct {
            std::size_t account; // routed to
            std::string to;      // the whole To
            bool rings;
            bool byAddress = false; // ";hv-route=address"
        } calls[] = {
            {0, "<sip:alice@sip.halvo.test>", true},
            {0, "<sip:alice@pbx.halvo.test>", true},
            {0, "<sip:alice@" + second.address() + ">", true},
            {0, "<sip:alice@" + contact(1) + ">", true},
            {1, "<sip:alice@sip.halvo.test>", true},
            {1, "<sip:alice@pbx.halvo.test>", true},
            {1, "<sip:alice@" + first.address() + ">", true},
            {1, "<sip:alice@" + contact(0) + ">", true},
            {2, "<sip:alice@sip.halvo.test>", true},
            {2, "<sip:alice@" + contact(1) + ">", true},
            {0, "<sip:alice@pbx.halvo.test>", true, true},
            {1, "<sip:alice@sip.halvo.test>", true, true},
            {2, "<sip:alice@sip.halvo.test>", true, true},
            {3, "<sip:alice@sip.halvo.test>", true},
            {3, "<sip:alice@pbx.halvo.test>", true, true},
            {4, "<sip:alice@sip.halvo.test>", true},
            {4, "<sip:alice@sip.halvo.test>", true, true},
            {0, display300 + "<sip:alice@sip.halvo.test>", true},
            {1, "<sip:alice@" + longHost + ">", true},
            {2, "<sip:alice@pbx.halvo.test" + longParameters + ">", true},
            {1, display150 + "<sip:alice@" + host132 + parameters195 + ">", true},
            {0, "<sip:bob@sip.halvo.test>", false},
            {1, "<sip:bob@sip.halvo.test>", false},
            {2, "<sip:bob@pbx.halvo.test>", false},
            {3, "<sip:bob@sip.halvo.test>", false},
            {4, "<sip:bob@pbx.halvo.test>", false},
            {2, display300 + "<sip:bob@pbx.halvo.test" + longParameters + ">", false},
        };
        for (const auto& call : calls) {
            const auto& account = accounts[call.account];
            SCOPED_TRACE(ids[call.account] + " called as " + call.to + (call.byAddress ? " by address" : ""));
            SipUser called = account.user;
            if (call.byAddress)
                called.domain += ";hv-route=address";
            const std::size_t from = account.registrar.logSize();
            if (call.rings) {
                std::string callee;
                EXPECT_NE(declinedCallerNamed(ids[call.account], called, "Carol", call.to, &account.registrar, &callee),
                          "")
                    << account.registrar.log().substr(from);
                // As sent, but that SIP writes no port in a To.
                const std::size_t host = call.to.find('@');
                if (call.to.find(':', host) == std::string::npos)
                    EXPECT_EQ(callee, call.to);
                else
                    EXPECT_EQ(callee, call.to.substr(0, call.to.find(':', host)) + ">");
            } else {
                expectForbiddenThroughRegistrar(called, call.to, account.registrar);
            }
            EXPECT_EQ(page().get("softphone", "version"), "12.5.4");
            for (const std::string& id : ids)
                EXPECT_FALSE(page().hasEvent(id, "incomingCall")) << id << " " << page().describe();
        }

        const std::size_t firstFrom = first.logSize();
        const std::size_t secondFrom = second.logSize();
        const std::size_t thirdFrom = third.logSize();
        for (const std::string& id : ids)
            EXPECT_EQ(page().post(id, "deregister"), "true");
        EXPECT_TRUE(first.waitForUnregistrations("alice", 1, firstFrom));
        EXPECT_TRUE(second.waitForUnregistrations("alice", 2, secondFrom));
        EXPECT_TRUE(third.waitForUnregistrations("alice", 2, thirdFrom));
    }

    // Host names compare without case: an account whose domain is written in
    // capitals, with a port of its own, registers through the suite's
    // kamailio. A dotted-decimal host with an octet over 255 is no host: such
    // a proxy, or a callee's domain, is not accepted (status 1) and nothing
    // of it is sent.
    static void expectHostNamesWithoutCaseAndIPv4OctetsUpTo255(const SipUser& user, const std::string& proxy)
    {
        const auto options = [&user](const std::string& domain, const std::string& proxyText) {
            return R"({"username":")" + user.user + R"(","password":")" + user.password + R"(","domain":")" + domain +
                   R"(","proxy":")" + proxyText + R"(","protocol":"udp"})";
        };
        const std::size_t from = kamailio().logSize();
        const std::string id = page().post(phone(), "account", options("SIP.HALVO.TEST:5999", proxy));
        ASSERT_EQ(id.rfind("account-", 0), 0u) << id << " " << page().get(phone(), "error");
        ASSERT_EQ(registerAccount(id), id) << kamailio().log().substr(from);
        // SIP writes no port in a From or To.
        const std::string address = "sip:" + user.user + "@SIP.HALVO.TEST";
        EXPECT_NE(kamailio().log().find("REGISTER of " + address + " as " + address + "\n", from), std::string::npos)
            << kamailio().log().substr(from);

        for (const std::string& callee : {std::string(R"({"username":"bob","domain":"999.1.1.1"})"),
                                          std::string(R"({"username":"bob","domain":"256.0.0.1:)") +
                                              std::to_string(kamailio().port()) + "\"}"}) {
            SCOPED_TRACE(callee);
            EXPECT_EQ(page().post(id, "dial", callee), "null");
            TestPage::Tree error;
            ASSERT_TRUE(page().get(id, "error", error));
            EXPECT_EQ(error.get<std::string>("what", ""), "Failure");
        }
        const std::string octetOver255 = "999.1.1.1:" + std::to_string(kamailio().port());
        EXPECT_EQ(page().post(phone(), "account", options(kTestSipDomain, octetOver255)), "null");
        TestPage::Tree error;
        ASSERT_TRUE(page().get(phone(), "error", error));
        EXPECT_EQ(error.get<std::string>("what", ""), "Failure");
        deregister({{id, user.user}});
        EXPECT_EQ(kamailio().log().find("999.1.1.1", from), std::string::npos);
        EXPECT_EQ(kamailio().log().find("256.0.0.1", from), std::string::npos);
    }

    // Sends each argument with a text of 1 KiB, of 2 KiB and as long as the
    // engine's message bound lets it be: every request is answered (a value,
    // null or false; no error), the engine's version is read after it, and the
    // engine that answers at the end is the one that ran before.
    static void expectEveryLengthAnswered(const std::vector<TextArgument>& arguments)
    {
        const std::vector<pid_t> before = engines();
        EXPECT_EQ(before.size(), 1u);
        for (const TextArgument& argument : arguments) {
            // 0: the longest, reckoned with the request's own id.
            for (std::size_t length : {std::size_t(1024), std::size_t(2048), std::size_t(0)}) {
                if (length == 0)
                    length = kEngineMessageBound -
                             page().postSize(argument.objectId, argument.method, argument.before + argument.after);
                SCOPED_TRACE(argument.objectId + "." + argument.method + " " + argument.before + "<" +
                             std::to_string(length) + " '" + argument.fill + "'>" + argument.after);
                const std::string args = argument.before + std::string(length, argument.fill) + argument.after;
                ASSERT_LE(page().postSize(argument.objectId, argument.method, args), kEngineMessageBound);
                TestPage::Tree answer;
                ASSERT_TRUE(page().post(argument.objectId, argument.method, args, answer));
                if (argument.then)
                    argument.then(answer.data());
                ASSERT_EQ(page().get("softphone", "version"), "12.5.4");
            }
        }
        EXPECT_EQ(engines(), before);
    }

    // The texts of the phone's account options, each in options that are
    // otherwise those of an account in the test domain through `proxy`; an
    // account made of them registers and deregisters.
    static std::vector<TextArgument> accountTexts(const std::string& proxy)
    {
        const std::vector<std::pair<std::string, std::string>> options = {
            {"username", "u1"}, {"password", "pw"}, {"domain", kTestSipDomain}, {"proxy", proxy}, {"protocol", "udp"}};
        const auto registerAndDrop = [](const std::string& answer) {
            if (answer.rfind("account-", 0) != 0)
                return;
            TestPage::Tree ignored;
            EXPECT_TRUE(page().post(answer, "register", "{}", ignored));
            EXPECT_TRUE(page().post(answer, "deregister", "{}", ignored));
        };
        std::vector<TextArgument> texts;
        char fill = 'k';
        for (const auto& [key, value] : options) {
            // The options with '|' where the text goes (a domain's lies under
            // the accepted one).
            std::string json;
            for (const auto& [other, otherValue] : options) {
                const std::string text = other != key ? otherValue : key == "domain" ? "|." + value : "|";
                json += (json.empty() ? "{\"" : ",\"") + other + "\":\"" + text + "\"";
            }
            const std::size_t at = json.find('|');
            texts.push_back({phone(), "account", json.substr(0, at), json.substr(at + 1) + "}", fill++, registerAndDrop});
        }
        texts.push_back({phone(), "setCodecPriority", R"({"name":")", R"(","priority":1})", 'P', nullptr});
        return texts;
    }

    // Account options whose user name would end the digest's quoted user
    // name, or whose proxy would add a parameter or a header to the Route of
    // its requests: none is accepted (status 1). Had one been, its REGISTER
    // would go out through kamailio now, which logs the parts that the text
    // would add ("evil", "realm=x", ";x-injected=yes", "X-Injected: yes").
    static void expectInjectingAccountsRefused()
    {
        const std::string proxy = kamailio().address();
        const auto options = [](const std::string& username, const std::string& proxyText) {
            return R"({"username":")" + username + R"(","password":"pw","domain":")" + kTestSipDomain +
                   R"(","proxy":")" + proxyText + R"(","protocol":"udp"})";
        };
        for (const std::string& refused :
             {options(R"(alice\",realm=\"evil)", proxy), options(R"(alice\"\\,realm=x\\)", proxy),
              options("alice", proxy + ";x-injected=yes"), options("alice", proxy + "?X-Injected=yes")}) {
            SCOPED_TRACE(refused);
            const std::string id = page().post(phone(), "account", refused);
            EXPECT_EQ(id, "null");
            if (id.rfind("account-", 0) == 0) {
                page().post(id, "register");
                page().waitForEvent(id, "stateChanged", std::string("unregistered"));
                page().post(id, "deregister");
            }
            TestPage::Tree error;
            ASSERT_TRUE(page().get(phone(), "error", error));
            EXPECT_EQ(error.get<std::string>("what", ""), "Failure");
        }
    }

    // The callee's texts of a dial on the account; a call made to them ends.
    static std::vector<TextArgument> calleeTexts(const std::string& account)
    {
        const auto callEnds = [](const std::string& answer) {
            if (answer.rfind("call-", 0) == 0) {
                EXPECT_TRUE(waitForCallEnd(answer));
            }
        };
        return {{account, "dial", R"({"username":")", "\"}", 'b', callEnds},
                {account, "dial", R"({"username":"bob","domain":")", ".halvo.test\"}", 'd', callEnds}};
    }

    // Waits until the call has ended (finished, missed or failed); within the
    // page's read time-out, which would end its connection.
    static ::testing::AssertionResult waitForCallEnd(const std::string& call,
                                                     std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const std::string state = page().get(call, "state");
            if (state == "finished" || state == "missed" || state == "failed")
                return ::testing::AssertionSuccess();
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !page().waitForEvent(call, "stateChanged", std::nullopt, left))
                return ::testing::AssertionFailure() << call << " is still " << page().get(call, "state");
        }
    }

    // The engines the suite's service runs.
    static std::vector<pid_t> engines()
    {
        return childProcesses(state()->session.service.pid(),
                              state()->session.root.file("bin") + "/12.5.4/HalvoSoftphone");
    }

    // Calls a method that ends the call ("hangup", "decline", ...), which
    // answers true only after the call's "finished" has come; takes it.
    static void expectFinishedBeforeTheAnswer(const std::string& call, const std::string& method)
    {
        EXPECT_EQ(page().post(call, method), "true");
        EXPECT_TRUE(page().hasEvent(call, "stateChanged", std::string("finished")))
            << "the answer to " << method << " came before the call's \"finished\"";
        EXPECT_TRUE(page().waitForEvent(call, "stateChanged", std::string("finished")));
    }

    static TestPage& page() { return state()->session.page; }
    static const std::string& phone() { return state()->session.phone; }
    static Kamailio& kamailio() { return *state()->session.kamailio; }

    static std::unique_ptr<State>& state()
    {
        static std::unique_ptr<State> running;
        return running;
    }
};

} // namespace HV::Test
