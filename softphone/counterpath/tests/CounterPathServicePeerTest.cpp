// The CounterPath engine service against the SDK stand-in's simulated network
// and a private PulseAudio daemon: set-up, requests with scripted answers,
// the SDK's events reaching the engine, waits that end at their bound, and
// shutdown. One SDK event loop per process: it does not start again once
// stopped, so shutdown comes last.

#include "../../../libs/channel-message/tests/HVLogCapture.h"
#include "HVCounterPathEngine.h"
#include "HVCounterPathServiceFixture.h"
#include "HVEnvironmentManager.h"
#include "HVPulseAudioFixture.h"
#include "HVStandinControlClient.h"

#include "HVCounterPathTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using HV::Test::CounterPath::eventually;
using HV::Test::CounterPath::contains;
using HV::Test::CounterPath::Devices;
using HV::Test::CounterPath::Recorder;

using namespace std::chrono_literals;
using CPCAPI2::SipAccount::SipAccountSettings;
using HV::Status;

// Long enough for an answer of the stand-in on a loaded machine.
constexpr auto kAnswerTimeout = 3000ms;

// All suite state is static, so one service, one engine and the process's single SDK event loop
// persist across every test in this file. The counters of the recording service, such as
// statuses() and conversations(), therefore keep growing from test to test. Tests read only the
// entries added after a snapshot, or the last entry.
class CounterPathServiceTest : public HV::Test::PulseAudioSuite<Devices> {
protected:
    // The order matters. The log captures exist before service->initialize(), so the SDK's
    // start-up lines are recorded for SetUpStartsTheSdkWithItsLogger. The control path exists
    // before anything reaches the simulated network.
    static void SetUpTestSuite()
    {
        PulseAudioSuite::SetUpTestSuite();
        controlPath = std::make_unique<HV::Test::StandinControlPath>();
        log = std::make_unique<HV::Test::LogCapture>();
        cpLog = std::make_unique<HV::Test::CpLogCapture>();
        // Every request that waits for an SDK answer is bounded by kAnswerTimeout.
        // WaitsOnAnSdkThatNeverAnswersEndAtTheirBound relies on this bound being 3000 ms per wait.
        service = std::make_unique<HV::Test::RecordingService>(kAnswerTimeout);
        service->initialize();
        // The process's engine, made as the program makes it: the service's
        // handlers report to it. Its own service runs a second phone on the
        // same network and SDK event loop.
        recorder = std::make_unique<Recorder>();
        // Built through the same registry factory the program uses. Its callbacks write lines into
        // recorder, and tests pick those lines out with take().
        engine = HV::EnvironmentManager::registry().at(HV::Engine::CounterPath)(recorder->callbacks());
        engine->initialize({});
    }
    // Tears down roughly in reverse of set-up: the service and engine first, then the control
    // client, the log captures and the control path, and the PulseAudio suite last.
    static void TearDownTestSuite()
    {
        service.reset();
        if (engine)
            engine->destroy();
        engine.reset();
        control.reset();
        cpLog.reset();
        log.reset();
        controlPath.reset();
        PulseAudioSuite::TearDownTestSuite();
    }
    void SetUp() override
    {
        PulseAudioSuite::SetUp();
        ASSERT_TRUE(service->isValid());
        ASSERT_TRUE(engine && engine->isValid());
        if (!control)
            control = std::make_unique<HV::Test::StandinControlClient>(controlPath->path());
        ASSERT_EQ(control->send("register-result 200"), "ok");
        ASSERT_EQ(control->send("answers on"), "ok");
    }

    // The password ends in "-secret" so the accounts test can search every log for it and prove it
    // never appears.
    static SipAccountSettings settings(const std::string& user)
    {
        SipAccountSettings account;
        account.username = user;
        account.domain = "halvo.test";
        account.password = "pw-" + user + "-secret";
        account.userAgent = "Halvo test";
        return account;
    }

    // An account registered with the simulated registrar.
    static unsigned registered(const std::string& user)
    {
        // Uses default conversation settings; only the account settings vary between tests.
        const auto account = service->createAccount(settings(user), CPCAPI2::SipConversationSettings{});
        EXPECT_TRUE(account.status().isSuccess());
        // Registration completes asynchronously. The status count is taken before the request, and
        // the wait ends when a newer status arrives. A status of 1 is the value
        // SipAccountStatus_Registered prints as in the event-log test.
        const std::size_t before = service->statuses().size();
        EXPECT_TRUE(service->registerAccount(account.get()).isSuccess());
        EXPECT_TRUE(eventually([&] { return service->statuses().size() > before; }));
        EXPECT_EQ(service->statuses().back(), 1);
        const std::string line = "registered " + std::to_string(account.get()) + " 'halvo.test'";
        // take(line) returns the recorded line that matches, so equality also checks the domain
        // the engine received.
        EXPECT_EQ(recorder->take(line), line);
        return account.get();
    }

    static inline std::unique_ptr<HV::Test::StandinControlPath> controlPath;
    static inline std::unique_ptr<HV::Test::LogCapture> log;
    static inline std::unique_ptr<HV::Test::CpLogCapture> cpLog;
    static inline std::unique_ptr<HV::Test::RecordingService> service;
    static inline std::unique_ptr<Recorder> recorder;
    static inline boost::shared_ptr<HV::Engine> engine;
    static inline std::unique_ptr<HV::Test::StandinControlClient> control;
};

TEST_F(CounterPathServiceTest, SetUpStartsTheSdkWithItsLogger)
{
    // The SDK's version string is exposed by the service exactly as the SDK reports it.
    EXPECT_EQ(service->version(), "1.0 stand-in");
    EXPECT_TRUE(contains(log->messages(log4cplus::INFO_LOG_LEVEL), "SIP SDK started, version 1.0 stand-in"));
    // The SDK's own line, written during start, reached the "CP" logger.
    const auto records = cpLog->records();
    // The "CP" log holds other SDK lines too. any_of finds the start-up line at INFO wherever it
    // falls.
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& record) {
        return record.level == log4cplus::INFO_LOG_LEVEL && record.message == "phone started";
    }));
}

TEST_F(CounterPathServiceTest, SdkLogLinesByLevelAndThePollingFilter)
{
    // Drives the SDK-facing logger directly, with SDK level numbers, to check the level mapping
    // and the filter on polling noise.
    auto& logger = HV::CounterPathEngineService::phoneLogger();
    const struct {
        int level;
        std::string message;
        bool kept;
        log4cplus::LogLevel as;
    } cases[] = {
        {3, "AudioImpl::GetMicrophoneVolume", false, 0},
        {3, "AudioImpl::GetSpeakerStatus()", false, 0},
        {3, "AudioImpl::GetVolume", false, 0},
        {4, "AudioImpl::GetMicrophoneVolume", true, log4cplus::DEBUG_LOG_LEVEL},
        {3, "AudioImpl::GetMicrophoneVolume(1)", true, log4cplus::INFO_LOG_LEVEL},
        {3, "AudioImpl::GetMicrophoneVolume.", true, log4cplus::INFO_LOG_LEVEL},
        {1, "failed", true, log4cplus::ERROR_LOG_LEVEL},
        {2, "careful", true, log4cplus::WARN_LOG_LEVEL},
        {0, "level zero", true, log4cplus::TRACE_LOG_LEVEL},
        {5, "level five", true, log4cplus::TRACE_LOG_LEVEL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The record count before each call decides whether exactly one record was added (kept) or
        // none (dropped).
        const std::size_t before = cpLog->records().size();
        // logMessage reports true for dropped lines as well as kept ones.
        EXPECT_TRUE(logger.logMessage(c.level, "Audio", "x", __FILE__, __LINE__, "y", c.message.c_str()));
        const auto records = cpLog->records();
        ASSERT_EQ(records.size(), before + (c.kept ? 1 : 0));
        if (c.kept) {
            EXPECT_EQ(records.back().level, c.as);
            EXPECT_EQ(records.back().message, c.message);
        }
    }
}

TEST_F(CounterPathServiceTest, AccountsAgainstTheScriptedRegistrar)
{
    // The settings' trace shows no password.
    const unsigned alice = registered("alice");
    // The settings trace shows the masked form "password=***". The loops below check that the real
    // password reaches no log level and no SDK record.
    EXPECT_TRUE(contains(log->messages(log4cplus::TRACE_LOG_LEVEL), "username=alice, domain=halvo.test, password=***"));
    for (const auto& level : {log4cplus::TRACE_LOG_LEVEL, log4cplus::DEBUG_LOG_LEVEL, log4cplus::INFO_LOG_LEVEL})
        EXPECT_FALSE(contains(log->messages(level), "pw-alice-secret"));
    for (const auto& record : cpLog->records())
        EXPECT_EQ(record.message.find("pw-alice-secret"), std::string::npos);
    EXPECT_TRUE(contains(log->messages(log4cplus::DEBUG_LOG_LEVEL), "created new account: " + std::to_string(alice)));
    // The registration was counted, so deregisterAccount returns only after the SDK reports its
    // end. That end is the last status, 3.
    EXPECT_TRUE(service->deregisterAccount(alice, false).isSuccess());
    // The registration was counted: the request returned once the SDK
    // reported its end, which reaches the engine as a failure.
    EXPECT_EQ(service->statuses().back(), 3);
    EXPECT_EQ(recorder->take("failed " + std::to_string(alice) + " "), "failed " + std::to_string(alice) + " 10 OK");
    // Destroyed: a second deregistration is refused by the SDK.
    EXPECT_EQ(service->deregisterAccount(alice, false).code(), Status::Code::Failure);

    // Refused and timed-out registrations reach the engine with the
    // registrar's reason and leave nothing to wait for.
    const struct {
        const char* result;
        const char* reason;
    } outcomes[] = {{"403", "Forbidden"}, {"408", "Request Timeout"}, {"cert", "Certificate validation failure"}};
    for (const auto& outcome : outcomes) {
        const std::string code = outcome.result;
        SCOPED_TRACE(code);
        ASSERT_EQ(control->send("register-result " + code), "ok");
        const auto account = service->createAccount(settings("bob"), CPCAPI2::SipConversationSettings{});
        ASSERT_TRUE(account.status().isSuccess());
        const std::size_t before = service->statuses().size();
        ASSERT_TRUE(service->registerAccount(account.get()).isSuccess());
        ASSERT_TRUE(eventually([&] { return service->statuses().size() > before; }));
        // The first new status for this account is 3 when the registrar answers 403, and 6 for the
        // other two outcomes.
        EXPECT_EQ(service->statuses()[before], code == "403" ? 3 : 6);
        const std::string failed = "failed " + std::to_string(account.get()) + " ";
        EXPECT_EQ(recorder->take(failed), failed + "10 " + outcome.reason);
        // The service ends the failed registration itself.
        ASSERT_TRUE(eventually([&] { return service->statuses().size() == before + 2; }));
        EXPECT_EQ(service->statuses().back(), 3);
        // Deregistering with true still succeeds after the service has already ended the
        // registration.
        EXPECT_TRUE(service->deregisterAccount(account.get(), true).isSuccess());
    }

    // An account the SDK refuses to configure.
    const std::size_t errorsBefore = log->messages(log4cplus::ERROR_LOG_LEVEL).size();
    // An empty username is refused by the SDK. The service then logs exactly three errors in a
    // fixed order: configure, set handler, create.
    const auto refused = service->createAccount(settings(""), CPCAPI2::SipConversationSettings{});
    EXPECT_EQ(refused.status().code(), Status::Code::AccountCreationFailed);
    const auto errors = log->messages(log4cplus::ERROR_LOG_LEVEL);
    ASSERT_EQ(errors.size(), errorsBefore + 3);
    // rfind(prefix, 0) == 0 tests only that the message starts with the prefix, since the account
    // part that follows varies.
    EXPECT_EQ(errors[errorsBefore].rfind("unable to configure settings for account: ", 0), 0u);
    EXPECT_EQ(errors[errorsBefore + 1].rfind("unable to set handler for account: ", 0), 0u);
    EXPECT_EQ(errors[errorsBefore + 2], "unable to create new account");

    // An account id the service never created is refused rather than registered.
    EXPECT_EQ(service->registerAccount(4242).code(), Status::Code::Failure);
}

TEST_F(CounterPathServiceTest, CallsAgainstTheFarEnd)
{
    const unsigned carol = registered("carol");
    ASSERT_EQ(control->send("incoming carol sip:dave@halvo.test"), "ok");
    // The incoming call appears in conversations() asynchronously; back() is the newest
    // conversation.
    ASSERT_TRUE(eventually([&] { return !service->conversations().empty(); }));
    const unsigned call = service->conversations().back();
    const std::string callId = std::to_string(call);
    EXPECT_EQ(recorder->take("incoming "),
              "incoming " + std::to_string(carol) + " " + callId +
                  " sip:dave@halvo.test sip:carol@halvo.test from 'halvo.test'");
    EXPECT_TRUE(service->acceptCall(call).isSuccess());
    EXPECT_EQ(recorder->take("accepted "), "accepted " + callId);
    // A DTMF code of 11 is accepted on the connected call, while 16 is refused.
    EXPECT_TRUE(service->sendDtmf(call, 11).isSuccess());
    EXPECT_EQ(service->sendDtmf(call, 16).code(), Status::Code::Failure);
    // The connected call's re-offer is answered by the service.
    ASSERT_EQ(control->send("media-change sip:dave@halvo.test"), "ok");
    ASSERT_TRUE(eventually([&] { return service->mediaChanges() == 1; }));
    EXPECT_TRUE(eventually([&] {
        const auto records = cpLog->records();
        return std::any_of(records.begin(), records.end(), [](const auto& record) {
            return record.message == "200 OK to the re-offer of sip:dave@halvo.test";
        });
    }));
    EXPECT_TRUE(service->hangupCall(call).isSuccess());
    EXPECT_EQ(recorder->take("finished "), "finished " + callId);
    // After hangup the conversation id is dead: both hangup and accept on it fail.
    EXPECT_EQ(service->hangupCall(call).code(), Status::Code::Failure);
    EXPECT_EQ(service->acceptCall(call).code(), Status::Code::Failure);

    ASSERT_EQ(control->send("incoming carol sip:erin@halvo.test"), "ok");
    ASSERT_TRUE(eventually([&] { return service->conversations().size() == 2; }));
    // Rejecting with 603 ends the ringing call as declined, and a second rejection of the same id
    // fails.
    EXPECT_TRUE(service->rejectCall(service->conversations().back(), 603).isSuccess());
    EXPECT_EQ(recorder->take("declined "), "declined " + std::to_string(service->conversations().back()));
    EXPECT_EQ(service->rejectCall(service->conversations().back(), 603).code(), Status::Code::Failure);

    // Quality reports: one reporter per account.
    CPCAPI2::CallQuality::CallQualityReporterConfig config;
    config.accountId = carol;
    config.reportingServiceSipUri = "sip:collector@halvo.test";
    // Enabling twice and disabling twice all succeed, so repeating either request is not an error;
    // an unknown account fails.
    EXPECT_TRUE(service->enableRtcpXR(carol, config).isSuccess());
    EXPECT_TRUE(service->enableRtcpXR(carol, config).isSuccess());
    EXPECT_TRUE(service->disableRtcpXR(carol).isSuccess());
    EXPECT_TRUE(service->disableRtcpXR(carol).isSuccess());
    config.accountId = 4242;
    EXPECT_EQ(service->enableRtcpXR(4242, config).code(), Status::Code::Failure);
    EXPECT_TRUE(service->deregisterAccount(carol, false).isSuccess());
}

TEST_F(CounterPathServiceTest, DevicesCodecsVolumesAndAudioSettings)
{
    // The simulated audio setup has two devices, with capture first and "Speakers" second.
    // Activating the speaker as capture, or the unknown id 999, is refused.
    const auto devices = service->getAudioDevices();
    ASSERT_TRUE(devices.status().isSuccess());
    ASSERT_EQ(devices.get().size(), 2u);
    EXPECT_EQ(devices.get()[0].deviceType, CPCAPI2::Media::AudioDeviceType_Capture);
    EXPECT_EQ(devices.get()[1].friendlyName, "Speakers");
    EXPECT_TRUE(service->activateCaptureDevice(devices.get()[0].id).isSuccess());
    EXPECT_TRUE(service->activatePlaybackDevice(devices.get()[1].id).isSuccess());
    EXPECT_EQ(service->activateCaptureDevice(devices.get()[1].id).code(), Status::Code::Failure);
    EXPECT_EQ(service->activatePlaybackDevice(999).code(), Status::Code::Failure);

    const auto codecs = service->getCodecs();
    ASSERT_TRUE(codecs.status().isSuccess());
    EXPECT_EQ(codecs.get().size(), 6u);
    // Priorities are set by codec id taken from getCodecs(); the unknown id 99 fails.
    EXPECT_TRUE(service->setCodecPriority(codecs.get()[2].id, 950).isSuccess());
    EXPECT_EQ(service->setCodecPriority(99, 1).code(), Status::Code::Failure);

    // Volume and mute set here must be visible in the next getActiveDevicesVolumeInfo() record:
    // microphone at 40, speaker muted.
    EXPECT_TRUE(service->setCaptureDeviceVolume(0, 40).isSuccess());
    EXPECT_TRUE(service->mutePlaybackDevice(0, true).isSuccess());
    auto volume = service->getActiveDevicesVolumeInfo();
    ASSERT_TRUE(volume.status().isSuccess());
    EXPECT_EQ(volume.get().micVolumeLevel, 40u);
    EXPECT_TRUE(volume.get().speakerMuted);
    // Changed on the far side: the next query waits for a new record.
    ASSERT_EQ(control->send("volume 30 70"), "ok");
    volume = service->getActiveDevicesVolumeInfo();
    ASSERT_TRUE(volume.status().isSuccess());
    EXPECT_EQ(volume.get().micVolumeLevel, 30u);
    EXPECT_EQ(volume.get().speakerVolumeLevel, 70u);
    EXPECT_TRUE(service->mutePlaybackDevice(0, false).isSuccess());
    // A playback volume of 101 is refused, while 40 was accepted above.
    EXPECT_EQ(service->setPlaybackDeviceVolume(0, 101).code(), Status::Code::Failure);

    EXPECT_TRUE(service->setSilenceSupression(CPCAPI2::Media::VadMode_Off).isSuccess());
    EXPECT_TRUE(service->setAutoEchoCancellation(CPCAPI2::Media::EchoCancellationMode_Default).isSuccess());
    CPCAPI2::Media::GainSettings gain;
    EXPECT_TRUE(service->setAutoGainControl(gain).isSuccess());
    // Default GainSettings are traced with both modes as 0.
    EXPECT_TRUE(contains(log->messages(log4cplus::TRACE_LOG_LEVEL), "rxConfig.mode=0, txConfig.mode=0"));
    // Success whatever the SDK makes of it (a mode it refuses).
    gain.txConfig.mode = 9;
    // Mode 9 still returns success, whatever the SDK does with it.
    EXPECT_TRUE(service->setAutoGainControl(gain).isSuccess());
}

TEST_F(CounterPathServiceTest, WaitsOnAnSdkThatNeverAnswersEndAtTheirBound)
{
    const unsigned frank = registered("frank");
    // With answers off, each of the three queries below waits the full kAnswerTimeout and then
    // fails. The deregistration waits once more, for at least 4 × 3000 ms = 12000 ms in all.
    ASSERT_EQ(control->send("answers off"), "ok");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(service->getCodecs().status().code(), Status::Code::Failure);
    EXPECT_EQ(service->getAudioDevices().status().code(), Status::Code::Failure);
    EXPECT_EQ(service->getActiveDevicesVolumeInfo().status().code(), Status::Code::Failure);
    // The registration was counted: its end is waited for, up to the bound.
    const Status deregistered = service->deregisterAccount(frank, false);
    EXPECT_EQ(deregistered.code(), Status::Code::Failure);
    EXPECT_EQ(deregistered.details(), "the SIP SDK did not end the registration in time");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4 * kAnswerTimeout);
    // The logged error names the bound in milliseconds, "3000 ms" here.
    EXPECT_TRUE(contains(log->messages(log4cplus::ERROR_LOG_LEVEL), "the SIP SDK did not answer within " +
                                                                 std::to_string(kAnswerTimeout.count()) + " ms"));
    // Answers are turned back on so that later requests in this test, and the shutdown test, get
    // replies. The deregistration's late end then still reaches the engine as a failure line.
    ASSERT_EQ(control->send("answers on"), "ok");
    // The late end still reaches the engine.
    EXPECT_EQ(recorder->take("failed " + std::to_string(frank) + " "), "failed " + std::to_string(frank) + " 10 OK");
    // Answers flow again.
    const auto codecs = service->getCodecs();
    ASSERT_TRUE(codecs.status().isSuccess());
    EXPECT_EQ(codecs.get().size(), 6u);
}

// Last: the SDK event loop stops for good.
TEST_F(CounterPathServiceTest, ZShutdownStopsThePumpAndReleasesThePhone)
{
    // A registered account makes sure shutdown has a live phone to release.
    const unsigned grace = registered("grace");
    (void)grace;
    service->destroy();
    EXPECT_FALSE(service->isValid());
    EXPECT_TRUE(contains(log->messages(log4cplus::INFO_LOG_LEVEL), "SIP SDK stopped"));
    EXPECT_TRUE(HV::Util::Singleton<HV::CounterPathEventLoop>::instance()->isStopped());
    // The phone is gone: the far end reaches no account.
    EXPECT_EQ(control->send("incoming grace sip:x@halvo.test"), "error no registered account grace");
    // Set up again: the stopped loop cannot pump, so the service stays invalid.
    service->initialize();
    EXPECT_FALSE(service->isValid());
    EXPECT_TRUE(contains(log->messages(log4cplus::ERROR_LOG_LEVEL), "the SDK event loop has stopped"));
}

} // namespace
