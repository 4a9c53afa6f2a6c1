/*
 * Checks kamailio as a test registrar. It must answer a SIP OPTIONS on loopback and stop along
 * with its object. It must start under a PATH without /usr/sbin. It must accept a REGISTER only
 * with the user's own password, including for a user of the parent domain.
 */
#include "HVTestKamailio.h"
#include "HVTestSip.h"
#include "HVTestSipp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace std::chrono_literals;
using HV::Test::Kamailio;
using HV::Test::SipUser;

namespace {

TEST(KamailioPeerTest, AnswersOptionsOnLoopback)
{
    pid_t pid = 0;
    {
        Kamailio kamailio;
        ASSERT_TRUE(kamailio.start());
        pid = kamailio.pid();
        ASSERT_NE(kamailio.port(), 0);

        // The Call-ID and Via branch passed here are the values the response must echo back in its
        // headers.
        auto reply = HV::Test::exchangeSipOverUdp(
            HV::Test::makeOptionsRequest(kamailio.port(), "options-test-1", "z9hG4bK-options-1"), kamailio.port(), 10s);
        ASSERT_TRUE(reply.has_value()) << kamailio.log();
        auto response = HV::Test::parseSipResponse(*reply);
        ASSERT_TRUE(response.has_value()) << *reply;
        EXPECT_EQ(response->status, 200) << *reply;
        EXPECT_EQ(response->header("Call-ID"), "options-test-1");
        EXPECT_EQ(response->header("CSeq"), "1 OPTIONS");
        EXPECT_NE(response->header("Via").find("branch=z9hG4bK-options-1"), std::string::npos) << *reply;
        EXPECT_NE(response->header("To").find("tag="), std::string::npos) << *reply;
    }
    EXPECT_TRUE(HV::Test::processGone(pid));
}

// An ordinary user's PATH on Debian leaves out /usr/sbin, where kamailio
// lives: a benchmark run by such a user starts it all the same.
TEST(KamailioPeerTest, StartsForAnOrdinaryUsersPath)
{
    const char* before = std::getenv("PATH");
    // An unset PATH is saved as an empty string and restored as an empty string.
    const std::string saved = before ? before : "";
    ::setenv("PATH", "/usr/local/bin:/usr/bin:/bin:/usr/games", 1);
    Kamailio kamailio;
    const ::testing::AssertionResult started = kamailio.start();
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_TRUE(started);
    const auto reply = HV::Test::exchangeSipOverUdp(
        HV::Test::makeOptionsRequest(kamailio.port(), "options-path-1", "z9hG4bK-path-1"), kamailio.port(), 10s);
    EXPECT_TRUE(reply.has_value()) << kamailio.log();
}

struct RegisterCase {
    const char* scenario;
    const char* password;
    // This is what runSipp must report. For register-refused.xml, a passing run is the expected
    // refusal, so that case is true with a wrong password.
    bool succeeds;
};

TEST(KamailioPeerTest, RegisterNeedsTheRightPassword)
{
    SipUser alice{"alice", "alice-secret"};
    SipUser carol{"carol", "carol-secret", HV::Test::kTestSipParentDomain};
    Kamailio kamailio({alice, carol});
    ASSERT_TRUE(kamailio.start());

    // Every case is run by sipp as alice; the last uses a password kamailio does know, but for
    // carol.
    const RegisterCase cases[] = {
        {"register.xml", "alice-secret", true},
        {"register-refused.xml", "wrong", true},
        {"register.xml", "wrong", false},
        {"register.xml", "carol-secret", false}, // another user's password
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + " with " + c.password);
        HV::Test::SippOptions sipp;
        sipp.scenario = HV::Test::sippScenario(c.scenario);
        sipp.remote = kamailio.address();
        sipp.service = alice.user;
        sipp.authPassword = c.password;
        // All cases register alice in her own domain.
        sipp.keys["domain"] = alice.domain;
        sipp.timeout = 15s;
        EXPECT_EQ(static_cast<bool>(HV::Test::runSipp(sipp)), c.succeeds);
    }

    // A user of the parent domain registers there.
    HV::Test::SippOptions sipp;
    // Carol's SipUser names the parent domain, so her REGISTER uses that domain key.
    sipp.scenario = HV::Test::sippScenario("register.xml");
    sipp.remote = kamailio.address();
    sipp.service = carol.user;
    sipp.authPassword = carol.password;
    sipp.keys["domain"] = carol.domain;
    EXPECT_TRUE(HV::Test::runSipp(sipp));
}

} // namespace
