#pragma once

// What an end-to-end suite runs for its page: kamailio with the suite's
// users, the real service (the test as its parent) with its engine in a
// sandbox of its own, and one page on one channel with one phone; and the
// base of such a suite, with its private PulseAudio daemon.

#include "HVPulseAudioFixture.h"
#include "HVTestEngineHarness.h"
#include "HVTestKamailio.h"
#include "HVTestPage.h"
#include "HVTestTempDir.h"

#include <gtest/gtest.h>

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
    };

    // Folders under a temporary folder named after `name`; nothing starts yet.
    PageSession(const std::string& name, const std::string& channel);
    // The page first, so that the service stops its engine in order; then the
    // service, which must exit with 0 and leave no sanitizer report.
    ~PageSession();
    PageSession(const PageSession&) = delete;
    PageSession& operator=(const PageSession&) = delete;

    // Starts kamailio, installs the built engine as version 12.5.4, starts
    // the service (which names each engine's channel itself), opens the page
    // and creates the phone "page-1" of that version.
    ::testing::AssertionResult start(const Options& options);

    TempDir root;
    std::unique_ptr<Kamailio> kamailio;
    EngineHarness service;
    TestPage page;
    std::string phone; // the phone's object id; empty until it is created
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
