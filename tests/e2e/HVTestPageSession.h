#pragma once

// What an end-to-end suite runs for its page: kamailio with the suite's
// users, the real service (the test as its parent) with its engine in a
// sandbox of its own, and one page on one channel with one phone; and the
// base of such a suite, with its private PulseAudio daemon.

#include "HVPulseAudioFixture.h"
#include "HVTestEngineHarness.h"
#include "HVTestKamailio.h"
#include "HVTestFiles.h"
#include "HVTestPage.h"
#include "HVTestSipp.h"
#include "HVTestTempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace HV::Test {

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

    // Folders under a temporary folder named after `name`; nothing starts yet.
    PageSession(const std::string& name, const std::string& channel);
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

    // sipp calls the account's user through kamailio over UDP with the
    // display name `name` in From; the page reads the offered call's caller
    // and declines it, and sipp must get 603. The caller as read; empty when
    // no call came.
    static std::string declinedCallerNamed(const std::string& account, const SipUser& user, const std::string& name)
    {
        SippOptions options;
        options.scenario = testsSourceDir() + "/e2e/sipp/long-caller.xml";
        options.remote = kamailio().address();
        options.service = user.user;
        options.keys = {{"domain", user.domain}, {"caller_name", name}};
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
        EXPECT_EQ(page().post(call, "decline"), "true");
        TestPage::Event ended;
        EXPECT_TRUE(page().waitForEvent(call, "stateChanged", std::nullopt, std::chrono::seconds(10), &ended));
        EXPECT_EQ(ended.data, std::vector<std::string>{"finished"}) << ended.text;
        EXPECT_TRUE(sipp.finish()) << sipp.describe();
        EXPECT_NE(sipp.messages().find("SIP/2.0 603"), std::string::npos);
        return caller;
    }

    // Only a call that came through the account's registrar rings the page:
    // sipp calls the user straight at the engine's SIP port on 127.0.0.1 (as
    // the REGISTER's Contact gives it), as "Someone"
    // <sip:someone@elsewhere.example>, from another host and from another
    // port of kamailio's host; each call is forbidden (403) and the page
    // hears of none. A call through kamailio still rings.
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
        }
        // The answer comes after whatever the engine wrote before it.
        EXPECT_EQ(page().get("softphone", "version"), "12.5.4");
        EXPECT_FALSE(page().hasEvent(account, "incomingCall")) << page().describe();
        EXPECT_NE(declinedCallerNamed(account, user, "Carol"), "");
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
