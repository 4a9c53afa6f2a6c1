// The CounterPath engine from a page's side: a WebSocket client on port 8083
// drives the real service, which starts the real engine; its SIP SDK is the
// stand-in over a simulated SIP network that the test drives through its
// control socket. Beside it, in the same engine process, a PJSIP phone runs
// against kamailio and a baresip far end; both hear one private PulseAudio.
// Everything runs in a network namespace of the test's own.

#include "HVPulseAudioFixture.h"
#include "HVPrivateNetwork.h"
#include "HVServiceTestSupport.h"
#include "HVStandinControlClient.h"
#include "HVTestBaresip.h"
#include "HVTestKamailio.h"
#include "HVTestPage.h"
#include "HVTestPageSession.h"
#include "HVTestTempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using HV::Test::Baresip;
using HV::Test::Kamailio;
using HV::Test::SipUser;
using HV::Test::TestPage;

// Named for this file: the end-to-end tests share one translation unit.
namespace CounterPathPeerTest {

using HV::Test::g_privateNetwork;

const SipUser kAlice{"alice", "alice-secret"};
const SipUser kBob{"bob", "bob-secret"};
const char kChannel[] = "counterpath";
const char kCaller[] = "sip:carol@sip.halvo.test";

struct Sound {
    static std::vector<std::string> lines()
    {
        return {"load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers",
                "load-module module-null-sink sink_name=headset sink_properties=device.description=Headset",
                "load-module module-sine-source source_name=mic frequency=1000 rate=16000",
                "set-default-sink speakers", "set-default-source mic"};
    }
};

// The ids of a list answer ("captureDevices" ...).
std::vector<std::string> idsIn(const TestPage::Tree& list)
{
    std::vector<std::string> ids;
    for (const auto& element : list)
        ids.push_back(element.second.data());
    return ids;
}

// The control client ends before the session.
struct SuiteState {
    HV::Test::PageSession session{"hv-counterpath", kChannel};
    std::unique_ptr<HV::Test::StandinControlClient> control;

    std::string controlPath() const { return session.root.file("standin-control"); }
};

// One service with its engine, kamailio, PulseAudio and the stand-in's
// control socket per suite; one page with a counterpath and a pjsip phone.
class CounterPathTest : public HV::Test::PageSuite<Sound, SuiteState> {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(g_privateNetwork) << "the test needs a network namespace of its own for port 8083";
        PageSuite::SetUpTestSuite();
        if (::testing::Test::HasFatalFailure())
            return;
        SuiteState& s = *state();
        ASSERT_TRUE(s.session.start({{kAlice, kBob},
                                     "counterpath",
                                     {{"HV_SOFTPHONE_ACCOUNT_CHECK_INTERVAL", std::nullopt},
                                      {"PULSE_SERVER", daemon()->server()},
                                      {"HV_CPCAPI2_STANDIN_CONTROL", s.controlPath()}}}));
        // The engine opens the control socket when its SDK starts.
        s.control = std::make_unique<HV::Test::StandinControlClient>(s.controlPath());
    }

    void SetUp() override
    {
        PageSuite::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(control("register-result 200"), "ok");
    }

    void TearDown() override
    {
        if (!state())
            return;
        for (const std::string& account : m_accounts)
            page().post(account, "deregister");
        endTest();
    }

    static std::string control(const std::string& command) { return state()->control->send(command); }

    // An account of the phone (deregistered at the end of the test).
    std::string account(const std::string& phoneId, const SipUser& user, const std::string& proxy = "")
    {
        const std::string id = page().post(phoneId, "account",
                                           R"({"username":")" + user.user + R"(","password":")" + user.password +
                                               R"(","domain":")" + user.domain + R"(","proxy":")" + proxy +
                                               R"(","protocol":"udp"})");
        if (id.rfind("account-", 0) == 0)
            m_accounts.push_back(id);
        return id;
    }

    // The counterpath phone's account for user, registered; empty on failure.
    std::string registered(const SipUser& user)
    {
        return registerAccount(account(phone(), user));
    }

    // A call from kCaller to the account's user, as the page sees it ringing.
    std::string ringingCall(const std::string& account, const SipUser& user)
    {
        EXPECT_EQ(control("incoming " + user.user + " " + kCaller), "ok");
        return offeredCall(account);
    }

    // The active device of a list ("captureDevices", "playbackDevices") of
    // the counterpath phone; empty without one.
    static std::string activeDevice(const std::string& list)
    {
        TestPage::Tree devices;
        EXPECT_TRUE(page().get(phone(), list, devices));
        for (const std::string& device : idsIn(devices)) {
            if (page().get(device, "isActive") == "true")
                return device;
        }
        return std::string();
    }

    // The SDK hands its events over in order: once a volume change sent after
    // the far end's requests is heard, the requests before it were handled.
    static void waitUntilHandled()
    {
        static unsigned level = 20;
        const std::string speaker = activeDevice("playbackDevices");
        ASSERT_FALSE(speaker.empty());
        const std::string marker = std::to_string(++level);
        ASSERT_EQ(control("volume 50 " + marker), "ok");
        ASSERT_TRUE(page().waitForEvent(speaker, "volumeChanged", marker, 10s));
    }

private:
    std::vector<std::string> m_accounts;
};

TEST_F(CounterPathTest, RegistersInTheTestDomainAndARefusedRegisterFailsWithTheReason)
{
    const std::string alice = account(phone(), kAlice);
    ASSERT_EQ(alice.rfind("account-", 0), 0u) << alice;
    EXPECT_EQ(page().post(alice, "register"), "true");
    ASSERT_TRUE(page().waitForEvent(alice, "stateChanged", std::string("registered")));
    EXPECT_EQ(page().get(alice, "state"), "registered");
    EXPECT_EQ(page().get(alice, "error"), "null");

    // The registrar refuses the next account with 403.
    ASSERT_EQ(control("register-result 403"), "ok");
    const std::string refused = account(phone(), kBob);
    ASSERT_EQ(refused.rfind("account-", 0), 0u) << refused;
    EXPECT_EQ(page().post(refused, "register"), "true");
    ASSERT_TRUE(page().waitForEvent(refused, "stateChanged", std::string("unregistered")));
    TestPage::Tree error;
    ASSERT_TRUE(page().get(refused, "error", error));
    EXPECT_EQ(error.get<std::string>("what", ""), "Registration is failed");
    EXPECT_EQ(error.get<std::string>("details", ""), "Forbidden");
    EXPECT_EQ(page().get(alice, "state"), "registered");

    EXPECT_EQ(page().post(alice, "deregister"), "true");
    EXPECT_TRUE(page().waitForEvent(alice, "stateChanged", std::string("unregistered")));
}

TEST_F(CounterPathTest, AnIncomingCallIsAcceptedWithDtmfAndEndedByTheFarEnd)
{
    const std::string alice = registered(kAlice);
    ASSERT_FALSE(alice.empty());
    const std::string call = ringingCall(alice, kAlice);
    ASSERT_FALSE(call.empty());
    EXPECT_EQ(page().get(call, "direction"), "incoming");
    EXPECT_EQ(page().get(call, "caller"), kCaller);
    EXPECT_EQ(page().get(alice, "lastCall"), call);

    // DTMF needs a connected call.
    EXPECT_EQ(page().post(call, "dtmf", R"("1")"), "false");

    // The far end's media change request does not answer a ringing call.
    EXPECT_EQ(control(std::string("media-change ") + kCaller), "ok");
    waitUntilHandled();
    EXPECT_EQ(page().get(call, "state"), "ringing");
    EXPECT_EQ(page().post(call, "accept"), "true");
    ASSERT_TRUE(page().waitForEvent(call, "stateChanged", std::string("accepting")));
    ASSERT_TRUE(page().waitForEvent(call, "stateChanged", std::string("accepted")));
    EXPECT_FALSE(page().hasEvent(call, "stateChanged", std::string("finished")));

    EXPECT_EQ(page().post(call, "dtmf", R"("12#*")"), "true");
    EXPECT_EQ(page().post(call, "dtmf", R"("5x")"), "false");
    TestPage::Tree error;
    ASSERT_TRUE(page().get(call, "error", error));
    EXPECT_EQ(error.get<std::string>("what", ""), "Unsupported DTMF format");
    // A media change of a connected call is answered; the call stays.
    EXPECT_EQ(control(std::string("media-change ") + kCaller), "ok");
    waitUntilHandled();
    EXPECT_EQ(page().post(call, "dtmf", R"("0")"), "true");
    EXPECT_EQ(page().get(call, "state"), "accepted");
    EXPECT_FALSE(page().hasEvent(call, "stateChanged", std::string("finished")));

    EXPECT_EQ(control(std::string("hangup ") + kCaller), "ok");
    EXPECT_TRUE(page().waitForEvent(call, "stateChanged", std::string("finished")));
    EXPECT_EQ(page().get(call, "state"), "finished");
}

TEST_F(CounterPathTest, AMediaChangeLeavesARingingCallToThePage)
{
    const std::string alice = registered(kAlice);
    ASSERT_FALSE(alice.empty());
    const std::string call = ringingCall(alice, kAlice);
    ASSERT_FALSE(call.empty());
    EXPECT_EQ(control(std::string("media-change ") + kCaller), "ok");
    waitUntilHandled();
    EXPECT_EQ(page().get(call, "state"), "ringing");
    EXPECT_FALSE(page().hasEvent(call, "stateChanged"));
    // Still unanswered in the SDK: the page's answer is the one that counts.
    EXPECT_EQ(page().post(call, "accept"), "true");
    ASSERT_TRUE(page().waitForEvent(call, "stateChanged", std::string("accepted")));
    EXPECT_EQ(control(std::string("hangup ") + kCaller), "ok");
    EXPECT_TRUE(page().waitForEvent(call, "stateChanged", std::string("finished")));
}

TEST_F(CounterPathTest, AFarEndThatGivesUpLeavesACallMissed)
{
    const std::string alice = registered(kAlice);
    ASSERT_FALSE(alice.empty());
    const std::string call = ringingCall(alice, kAlice);
    ASSERT_FALSE(call.empty());
    EXPECT_EQ(control(std::string("hangup ") + kCaller), "ok");
    EXPECT_TRUE(page().waitForEvent(call, "stateChanged", std::string("missed")));
}

TEST_F(CounterPathTest, DeclineAndForbidEndARingingCall)
{
    const std::string alice = registered(kAlice);
    ASSERT_FALSE(alice.empty());
    for (const std::string verb : {"decline", "forbid"}) {
        SCOPED_TRACE(verb);
        const std::string call = ringingCall(alice, kAlice);
        ASSERT_FALSE(call.empty());
        expectFinishedBeforeTheAnswer(call, verb);
        EXPECT_EQ(page().get(call, "state"), "finished");
        // The conversation is gone from the simulated network.
        EXPECT_NE(control(std::string("hangup ") + kCaller), "ok");
    }
}

TEST_F(CounterPathTest, DialAnswersNullWithTheFailedStatus)
{
    const std::string dave = registered(SipUser{"dave", "dave-secret"});
    ASSERT_FALSE(dave.empty());
    EXPECT_EQ(page().post(dave, "dial", R"({"username":"bob"})"), "null");
    TestPage::Tree error;
    ASSERT_TRUE(page().get(dave, "error", error));
    EXPECT_EQ(error.get<std::string>("what", ""), "Outcoming call creation is failed");
    EXPECT_EQ(page().get(dave, "lastCall"), "null");
    // The SDK has no conversation with the callee.
    EXPECT_NE(control("hangup sip:bob@sip.halvo.test"), "ok");
}

TEST_F(CounterPathTest, ListsTheSoundServersDevicesAndControlsTheActiveOnes)
{
    TestPage::Tree list;
    ASSERT_TRUE(page().get(phone(), "playbackDevices", list));
    const std::vector<std::string> playback = idsIn(list);
    ASSERT_TRUE(page().get(phone(), "captureDevices", list));
    const std::vector<std::string> capture = idsIn(list);
    ASSERT_FALSE(playback.empty());
    ASSERT_FALSE(capture.empty());
    std::vector<std::string> names;
    std::string activePlayback;
    std::string inactivePlayback;
    for (const std::string& device : playback) {
        names.push_back(page().get(device, "description"));
        (page().get(device, "isActive") == "true" ? activePlayback : inactivePlayback) = device;
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "Speakers"), names.end());
    ASSERT_FALSE(activePlayback.empty());

    // The same sound server, as the pjsip phone lists it.
    const std::string pjsipPhone = page().post("softphone", "createPhone",
                                               R"({"contextId":"page-2","version":"12.5.4","engine":"pjsip"})");
    ASSERT_EQ(pjsipPhone.rfind("phone-", 0), 0u) << pjsipPhone;
    ASSERT_TRUE(page().get(pjsipPhone, "playbackDevices", list));
    bool speakers = false;
    for (const std::string& device : idsIn(list))
        speakers = speakers || page().get(device, "description").find("Speakers") != std::string::npos;
    EXPECT_TRUE(speakers);

    // Volume and mute of the active device read back.
    EXPECT_EQ(page().post(activePlayback, "setVolume", "35"), "true");
    EXPECT_EQ(page().get(activePlayback, "volume"), "35");
    EXPECT_EQ(page().post(activePlayback, "mute", "true"), "true");
    EXPECT_EQ(page().get(activePlayback, "isMuted"), "true");
    EXPECT_EQ(page().post(activePlayback, "mute", "false"), "true");
    EXPECT_EQ(page().get(activePlayback, "isMuted"), "false");
    // A volume the SDK refuses is a failure, and the level stays.
    EXPECT_EQ(page().post(activePlayback, "setVolume", "101"), "false");
    EXPECT_EQ(page().get(activePlayback, "volume"), "35");

    // The SDK controls only the active device: another one is not muted
    // behind its name.
    ASSERT_FALSE(inactivePlayback.empty());
    EXPECT_EQ(page().post(inactivePlayback, "mute", "true"), "false");
    EXPECT_EQ(page().get(activePlayback, "isMuted"), "false");

    // The far side's own volume change reaches the active devices.
    page().forgetEvents();
    EXPECT_EQ(control("volume 20 60"), "ok");
    TestPage::Event changed;
    ASSERT_TRUE(page().waitForEvent(activePlayback, "volumeChanged", std::string("60"), 10s, &changed));
    EXPECT_EQ(page().get(activePlayback, "volume"), "60");
}

TEST_F(CounterPathTest, CodecsAndAudioSettings)
{
    // The SDK's enabled codecs in its order; disabled ones are left out.
    TestPage::Tree codecs;
    ASSERT_TRUE(page().get(phone(), "codecs", codecs));
    std::vector<std::string> names;
    for (const auto& codec : codecs)
        names.push_back(codec.second.get<std::string>("name", ""));
    EXPECT_EQ(names, (std::vector<std::string>{"OPUS", "G722", "PCMU", "PCMA"}));

    EXPECT_EQ(page().post(phone(), "setCodecPriority", R"({"name":"PCMU","priority":950})"), "true");
    ASSERT_TRUE(page().get(phone(), "codecs", codecs));
    for (const auto& codec : codecs) {
        if (codec.second.get<std::string>("name", "") == "PCMU") {
            EXPECT_EQ(codec.second.get<unsigned>("priority", 0), 950u);
        }
    }
    for (const char* name : {"GSM", "AMR"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(page().post(phone(), "setCodecPriority", std::string(R"({"name":")") + name + R"(","priority":1})"),
                  "false");
        TestPage::Tree error;
        ASSERT_TRUE(page().get(phone(), "error", error));
        EXPECT_EQ(error.get<std::string>("what", ""), "Unable to set priority of specified codec");
    }

    // The engine's defaults, then each switch as set; ptime is fixed.
    EXPECT_EQ(page().get(phone(), "silenceSupression"), "false");
    EXPECT_EQ(page().get(phone(), "autoEchoCancellation"), "true");
    EXPECT_EQ(page().get(phone(), "autoGainControl"), "false");
    for (const char* value : {"true", "false"}) {
        for (const std::string setting : {"SilenceSupression", "AutoEchoCancellation", "AutoGainControl"}) {
            SCOPED_TRACE(setting + " " + value);
            EXPECT_EQ(page().post(phone(), "set" + setting, value), "true");
            std::string property = setting;
            property[0] = static_cast<char>(std::tolower(property[0]));
            EXPECT_EQ(page().get(phone(), property), value);
        }
    }
    EXPECT_EQ(page().post(phone(), "setAutoEchoCancellation", "true"), "true");
    EXPECT_EQ(page().post(phone(), "setPtime", "20"), "true");
    EXPECT_EQ(page().get(phone(), "ptime"), "0");
}

TEST_F(CounterPathTest, APJSIPCallAndACounterPathCallAtOnce)
{
    const std::string pjsipPhone = page().post("softphone", "createPhone",
                                               R"({"contextId":"page-3","version":"12.5.4","engine":"pjsip"})");
    ASSERT_EQ(pjsipPhone.rfind("phone-", 0), 0u) << pjsipPhone;
    HV::Test::BaresipOptions farEnd{kBob, kamailio().address()};
    Baresip bob(farEnd);
    ASSERT_TRUE(bob.start());
    const std::string pjsipAlice = account(pjsipPhone, kAlice, kamailio().address());
    ASSERT_EQ(page().post(pjsipAlice, "register"), "true");
    ASSERT_TRUE(page().waitForEvent(pjsipAlice, "stateChanged", std::string("registered")));
    const std::string pjsipCall = page().post(pjsipAlice, "dial", R"({"username":"bob"})");
    ASSERT_EQ(pjsipCall.rfind("call-", 0), 0u) << pjsipCall;
    ASSERT_TRUE(page().waitForEvent(pjsipCall, "stateChanged", std::string("accepted"), 15s));

    const std::string alice = registered(kAlice);
    ASSERT_FALSE(alice.empty());
    const std::string call = ringingCall(alice, kAlice);
    ASSERT_FALSE(call.empty());
    EXPECT_EQ(page().post(call, "accept"), "true");
    ASSERT_TRUE(page().waitForEvent(call, "stateChanged", std::string("accepted")));

    EXPECT_EQ(page().get(pjsipCall, "state"), "accepted");
    EXPECT_EQ(page().get(call, "state"), "accepted");
    EXPECT_TRUE(bob.waitForLog("Call established", 10s));

    EXPECT_EQ(page().post(call, "hangup"), "true");
    EXPECT_TRUE(page().waitForEvent(call, "stateChanged", std::string("finished")));
    EXPECT_EQ(page().get(pjsipCall, "state"), "accepted");
    EXPECT_EQ(page().post(pjsipCall, "hangup"), "true");
    EXPECT_TRUE(page().waitForEvent(pjsipCall, "stateChanged", std::string("finished")));
}

} // namespace CounterPathPeerTest
