/*
 * Runs baresip as a far-end SIP peer for sipp in three ways: registered and called through
 * kamailio with proxy authentication, listening for a direct call and recording what it hears, and
 * failing its start when the registrar refuses its password. Each test waits on baresip's log
 * lines for call set-up and teardown.
 */
#include "HVTestBaresip.h"
#include "HVTestKamailio.h"
#include "HVTestSip.h"
#include "HVTestSipp.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace std::chrono_literals;
using HV::Test::Baresip;
using HV::Test::Kamailio;
using HV::Test::SipUser;

namespace {

// Kamailio is given both users; baresip registers as bob, and sipp calls as alice.
const SipUser kAlice{"alice", "alice-secret"};
const SipUser kBob{"bob", "bob-secret"};

TEST(BaresipPeerTest, RegisteredFarEndAnswersACallThroughTheProxy)
{
    Kamailio kamailio({kAlice, kBob});
    ASSERT_TRUE(kamailio.start());
    pid_t farEnd = 0;
    {
        Baresip baresip({kBob, kamailio.address()});
        ASSERT_TRUE(baresip.start());
        farEnd = baresip.pid();

        std::string reply;
        // The registration info reply must name bob's address of record before any call is placed.
        ASSERT_TRUE(baresip.command("reginfo", "", &reply));
        EXPECT_NE(reply.find("bob@sip.halvo.test"), std::string::npos) << reply;

        HV::Test::SippOptions call;
        call.scenario = HV::Test::sippScenario("call.xml");
        call.remote = kamailio.address();
        call.service = kAlice.user;
        // With a password set, sipp answers the proxy's challenge, so both a 407 and a 200 are
        // expected in its messages.
        call.authPassword = kAlice.password;
        call.keys = {{"domain", HV::Test::kTestSipDomain}, {"callee", kBob.user}};
        call.timeout = 20s;
        HV::Test::Sipp sipp;
        ASSERT_TRUE(sipp.start(call));
        EXPECT_TRUE(sipp.finish());
        EXPECT_TRUE(baresip.waitForLog("Call established: sip:alice@sip.halvo.test", 10s));
        EXPECT_TRUE(baresip.waitForLog("session closed", 10s));
        std::string messages = sipp.messages();
        EXPECT_NE(messages.find("SIP/2.0 407"), std::string::npos) << messages;
        EXPECT_NE(messages.find("SIP/2.0 200 "), std::string::npos) << messages;
    }
    // Leaving the block destroys the Baresip object, and its process must be gone afterwards.
    EXPECT_TRUE(HV::Test::processGone(farEnd));
}

TEST(BaresipPeerTest, ListeningFarEndAnswersADirectCall)
{
    HV::Test::BaresipOptions options{SipUser{"dave"}};
    options.recordAudio = true;
    Baresip baresip(options);
    ASSERT_TRUE(baresip.start());
    // With no registrar, sipp reaches baresip at its own loopback port, which also serves as the
    // domain.
    std::string address = "127.0.0.1:" + std::to_string(baresip.sipPort());
    EXPECT_EQ(baresip.contactUri(), "sip:dave@" + address);

    HV::Test::SippOptions call;
    call.scenario = HV::Test::sippScenario("call.xml");
    call.remote = address;
    call.service = kAlice.user;
    call.keys = {{"domain", address}, {"callee", "dave"}};
    call.timeout = 20s;
    EXPECT_TRUE(HV::Test::runSipp(call));
    EXPECT_TRUE(baresip.waitForLog("Call established", 10s));
    EXPECT_TRUE(baresip.waitForLog("session closed", 10s));

    // The tone it sent was recorded (a WAV header and samples).
    bool recorded = false;
    // A single .wav file above 1000 bytes counts as a recording; otherwise baresip's log is
    // printed.
    for (const auto& entry : std::filesystem::directory_iterator(baresip.recordingsDir()))
        recorded = recorded || (entry.path().extension() == ".wav" && entry.file_size() > 1000);
    EXPECT_TRUE(recorded) << baresip.log();
}

TEST(BaresipPeerTest, RefusedRegistrationFailsTheStart)
{
    Kamailio kamailio({kBob});
    ASSERT_TRUE(kamailio.start());
    Baresip baresip({SipUser{kBob.user, "wrong"}, kamailio.address()});
    auto started = baresip.start();
    EXPECT_FALSE(started);
    // The result of start() carries the reason in its message, which must mention the refusal.
    EXPECT_NE(std::string(started.message()).find("refused"), std::string::npos) << started.message();
}

} // namespace
