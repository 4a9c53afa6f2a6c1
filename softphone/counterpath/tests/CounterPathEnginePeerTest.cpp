// The CounterPath engine, made by its registered factory, against the SDK
// stand-in's simulated network and a private PulseAudio daemon: what the
// page cannot reach (letters in DTMF, the SIP code of a rejection, the
// account's port settings, volume reports of both roles). One engine per
// process: the SDK event loop does not start again once stopped.

#include "../../../libs/channel-message/tests/HVLogCapture.h"
#include "HVCounterPathEngine.h"
#include "HVEnvironmentManager.h"
#include "HVPulseAudioFixture.h"
#include "HVStandinControlClient.h"

#include "HVCounterPathTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using HV::Test::CounterPath::contains;
using HV::Test::CounterPath::Devices;
using HV::Test::CounterPath::Recorder;

using namespace std::chrono_literals;
using HV::Engine;
using HV::Status;

class CounterPathEngineTest : public HV::Test::PulseAudioSuite<Devices> {
protected:
    static void SetUpTestSuite()
    {
        PulseAudioSuite::SetUpTestSuite();
        controlPath = std::make_unique<HV::Test::StandinControlPath>();
        log = std::make_unique<HV::Test::LogCapture>();
        recorder = std::make_unique<Recorder>();
        const auto factory = HV::EnvironmentManager::registry().at(Engine::CounterPath);
        engine = factory(recorder->callbacks());
        engine->initialize({});
    }
    static void TearDownTestSuite()
    {
        if (engine)
            engine->destroy();
        engine.reset();
        control.reset();
        log.reset();
        controlPath.reset();
        PulseAudioSuite::TearDownTestSuite();
    }
    void SetUp() override
    {
        PulseAudioSuite::SetUp();
        ASSERT_TRUE(engine && engine->isValid());
        if (!control)
            control = std::make_unique<HV::Test::StandinControlClient>(controlPath->path());
        ASSERT_EQ(control->send("register-result 200"), "ok");
    }

    static HV::Options::Account options(const std::string& user)
    {
        HV::Options::Account account;
        account.m_username = user;
        account.m_domain = "halvo.test";
        account.m_password = "pw-" + user;
        account.m_protocol = HV::Options::Transport::UDP;
        return account;
    }

    // A registered account of the user.
    static int registered(const std::string& user)
    {
        const HV::Result<int> account = engine->createAccount(options(user));
        EXPECT_TRUE(account.status().isSuccess());
        if (!account.hasElement())
            return -1;
        EXPECT_TRUE(engine->registerAccount(account.get()).isSuccess());
        EXPECT_EQ(recorder->take("registered " + std::to_string(account.get())),
                  "registered " + std::to_string(account.get()) + " 'halvo.test'");
        return account.get();
    }

    // The id of the next incoming call from caller to user.
    static int incoming(const std::string& user, const std::string& caller)
    {
        EXPECT_EQ(control->send("incoming " + user + " " + caller), "ok");
        const std::string line = recorder->take("incoming ");
        EXPECT_NE(line.find(" " + caller + " sip:" + user + "@halvo.test"), std::string::npos) << line;
        std::istringstream words(line);
        std::string word;
        int accountId = 0;
        int callId = -1;
        words >> word >> accountId >> callId;
        return callId;
    }

    static inline std::unique_ptr<HV::Test::StandinControlPath> controlPath;
    static inline std::unique_ptr<HV::Test::LogCapture> log;
    static inline std::unique_ptr<Recorder> recorder;
    static inline boost::shared_ptr<Engine> engine;
    static inline std::unique_ptr<HV::Test::StandinControlClient> control;
};

TEST_F(CounterPathEngineTest, OneEngineWithFixedAnswers)
{
    Recorder other;
    EXPECT_EQ(HV::EnvironmentManager::registry().at(Engine::CounterPath)(other.callbacks()), engine);
    EXPECT_EQ(engine->phoneState(), "");
    EXPECT_TRUE(engine->setPtime(20).isSuccess());
    EXPECT_EQ(engine->ptime(), 0u);
    const auto call = engine->makeCall(1, HV::Options::Callee{"bob", "halvo.test"});
    EXPECT_EQ(call.status().code(), Status::Code::OutgoingCallCreationFailed);
    EXPECT_FALSE(call.hasElement());
    EXPECT_EQ(HV::to_cp_transport(HV::Options::Transport::Unspecified), 1);
    EXPECT_EQ(HV::to_cp_transport(HV::Options::Transport::UDP), 2);
    EXPECT_EQ(HV::to_cp_transport(HV::Options::Transport::TCP), 3);
    EXPECT_EQ(HV::to_cp_transport(HV::Options::Transport::TLS), 4);
}

TEST_F(CounterPathEngineTest, AccountsWithPortsAndRegistrationOutcomes)
{
    HV::Options::Account account = options("alice");
    account.m_sipPorts = HV::Options::PortRange(5060, 10);
    account.m_rtpPorts = HV::Options::PortRange(40000, 1);
    account.m_rtcpXrEnabled = true;
    account.m_rtcpXrInterval = 30;
    const HV::Result<int> alice = engine->createAccount(account);
    ASSERT_TRUE(alice.status().isSuccess());
    const auto debug = log->messages(log4cplus::DEBUG_LOG_LEVEL);
    EXPECT_TRUE(contains(debug, "account options: minSipPort = 5060, maxSipPort = 5069"));
    EXPECT_TRUE(contains(debug, "account options: min audio rtp port = 40000, max audio rtp port = 40000"));
    EXPECT_TRUE(engine->registerAccount(alice.get()).isSuccess());
    EXPECT_EQ(recorder->take("registered "), "registered " + std::to_string(alice.get()) + " 'halvo.test'");
    EXPECT_TRUE(engine->deregisterAccount(alice.get(), false).isSuccess());
    // The SDK's end of a registration is reported as its failure.
    EXPECT_EQ(recorder->take("failed "), "failed " + std::to_string(alice.get()) + " 10 OK");

    // A refused registration reaches the account manager as status 10 with
    // the registrar's reason.
    ASSERT_EQ(control->send("register-result 403"), "ok");
    const HV::Result<int> bob = engine->createAccount(options("bob"));
    ASSERT_TRUE(bob.status().isSuccess());
    EXPECT_TRUE(engine->registerAccount(bob.get()).isSuccess());
    EXPECT_EQ(recorder->take("failed "), "failed " + std::to_string(bob.get()) + " 10 Forbidden");
    EXPECT_TRUE(engine->deregisterAccount(bob.get(), true).isSuccess());

    // An account the SDK refuses to configure.
    EXPECT_EQ(engine->createAccount(options("")).status().code(), Status::Code::AccountCreationFailed);
}

TEST_F(CounterPathEngineTest, CallsWithDtmfAndRejectionCodes)
{
    const int carol = registered("carol");
    const int call = incoming("carol", "sip:dave@halvo.test");
    ASSERT_GT(call, 0);
    // A ringing call refuses every DTMF code: the first ends the loop; a text
    // without DTMF characters sends nothing and succeeds.
    EXPECT_EQ(engine->sendDtmf(call, "1a").code(), Status::Code::Failure);
    EXPECT_TRUE(engine->sendDtmf(call, "x").isSuccess());
    EXPECT_TRUE(engine->sendDtmf(call, "").isSuccess());
    EXPECT_TRUE(engine->acceptCall(call).isSuccess());
    EXPECT_EQ(recorder->take("accepted "), "accepted " + std::to_string(call));
    EXPECT_TRUE(engine->sendDtmf(call, "12#aD*").isSuccess());
    EXPECT_TRUE(engine->hangupCall(call).isSuccess());
    EXPECT_EQ(recorder->take("finished "), "finished " + std::to_string(call));

    // Each rejection code ends a ringing call as declined.
    for (const unsigned reason : {603u, 403u, 499u}) {
        SCOPED_TRACE(reason);
        const int next = incoming("carol", "sip:erin@halvo.test");
        EXPECT_TRUE(engine->rejectCall(next, reason).isSuccess());
        EXPECT_EQ(recorder->take("declined "), "declined " + std::to_string(next));
    }
    EXPECT_EQ(engine->rejectCall(4242, 603).code(), Status::Code::Failure);
    EXPECT_TRUE(engine->deregisterAccount(carol, false).isSuccess());
}

TEST_F(CounterPathEngineTest, DevicesVolumesAndCodecs)
{
    engine->refreshDevices();
    const auto devices = engine->devices();
    ASSERT_EQ(devices.size(), 2u);
    const auto capture = engine->activeCaptureDevice();
    const auto playback = engine->activePlaybackDevice();
    ASSERT_TRUE(capture.hasElement() && playback.hasElement());
    EXPECT_TRUE(devices[0].isCaptureDevice && !devices[0].isPlaybackDevice);
    EXPECT_EQ(devices[1].name, "Speakers");
    EXPECT_EQ(playback.get(), devices[1].deviceId);

    // A far-side change is reported for both roles on the main event loop.
    EXPECT_EQ(control->send("volume 33 44"), "ok");
    const std::string captureLine = "capture " + std::to_string(capture.get()) + " 33 0";
    const std::string playbackLine = "playback " + std::to_string(playback.get()) + " 44 0";
    EXPECT_EQ(recorder->take(captureLine), captureLine);
    EXPECT_EQ(recorder->take(playbackLine), playbackLine);
    EXPECT_EQ(engine->getCaptureDeviceVolume(capture.get()).get(), 33u);

    EXPECT_TRUE(engine->mutePlaybackDevice(playback.get(), true).isSuccess());
    EXPECT_TRUE(engine->isPlaybackDeviceMuted(playback.get()).get());
    // The other role's device is not the one the SDK would mute.
    EXPECT_EQ(engine->mutePlaybackDevice(capture.get(), false).code(), Status::Code::MuteFailed);
    EXPECT_EQ(engine->setCaptureDeviceVolume(playback.get(), 10).code(), Status::Code::VolumeNotSet);
    EXPECT_EQ(engine->getCaptureDeviceVolume(playback.get()).status().code(), Status::Code::Failure);
    EXPECT_TRUE(engine->mutePlaybackDevice(playback.get(), false).isSuccess());
    // A device the SDK does not know is refused and does not become active.
    EXPECT_EQ(engine->activateCaptureDevice(4242).code(), Status::Code::Failure);
    EXPECT_EQ(engine->activeCaptureDevice().get(), capture.get());

    // The same name after a refresh is active again.
    engine->refreshDevices();
    EXPECT_EQ(engine->activePlaybackDevice().get(), playback.get());

    std::vector<std::string> names;
    for (const auto& codec : engine->codecs())
        names.push_back(codec.name);
    EXPECT_EQ(names, (std::vector<std::string>{"OPUS", "G722", "PCMU", "PCMA"}));
    EXPECT_EQ(engine->setCodecPriority("GSM", 5).code(), Status::Code::CodecPriorityNotSet);
    EXPECT_TRUE(engine->setCodecPriority("G722", 5).isSuccess());
    EXPECT_EQ(engine->codecs()[1].priority, 5u);
    EXPECT_FALSE(contains(recorder->lines(), "silenceSupression"));
}

} // namespace
