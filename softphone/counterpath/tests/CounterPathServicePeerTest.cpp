// The CounterPath engine service against the SDK stand-in's simulated network
// and a private PulseAudio daemon: set-up, requests with scripted answers,
// waits that end at their bound, and shutdown. One service per process: the
// SDK event loop does not start again once stopped, so shutdown comes last.

#include "../../../libs/channel-message/tests/HVLogCapture.h"
#include "HVCounterPathServiceFixture.h"
#include "HVPulseAudioFixture.h"
#include "HVStandinControlClient.h"

#include "HVCounterPathTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using HV::Test::CounterPath::eventually;
using HV::Test::CounterPath::contains;
using HV::Test::CounterPath::Devices;

using namespace std::chrono_literals;
using CPCAPI2::SipAccount::SipAccountSettings;
using HV::Status;

constexpr auto kAnswerTimeout = 600ms;

class CounterPathServiceTest : public HV::Test::PulseAudioSuite<Devices> {
protected:
    static void SetUpTestSuite()
    {
        PulseAudioSuite::SetUpTestSuite();
        controlPath = std::make_unique<HV::Test::StandinControlPath>();
        log = std::make_unique<HV::Test::LogCapture>();
        cpLog = std::make_unique<HV::Test::CpLogCapture>();
        service = std::make_unique<HV::Test::RecordingService>(kAnswerTimeout);
        service->initialize();
    }
    static void TearDownTestSuite()
    {
        service.reset();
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
        if (!control)
            control = std::make_unique<HV::Test::StandinControlClient>(controlPath->path());
        ASSERT_EQ(control->send("register-result 200"), "ok");
        ASSERT_EQ(control->send("answers on"), "ok");
    }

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
        const auto account = service->createAccount(settings(user), CPCAPI2::SipConversationSettings{});
        EXPECT_TRUE(account.status().isSuccess());
        const std::size_t before = service->statuses().size();
        EXPECT_TRUE(service->registerAccount(account.get()).isSuccess());
        EXPECT_TRUE(eventually([&] { return service->statuses().size() > before; }));
        EXPECT_EQ(service->statuses().back(), 1);
        return account.get();
    }

    static inline std::unique_ptr<HV::Test::StandinControlPath> controlPath;
    static inline std::unique_ptr<HV::Test::LogCapture> log;
    static inline std::unique_ptr<HV::Test::CpLogCapture> cpLog;
    static inline std::unique_ptr<HV::Test::RecordingService> service;
    static inline std::unique_ptr<HV::Test::StandinControlClient> control;
};

TEST_F(CounterPathServiceTest, SetUpStartsTheSdkWithItsLogger)
{
    EXPECT_EQ(service->version(), "1.0 stand-in");
    EXPECT_TRUE(contains(log->messages(log4cplus::INFO_LOG_LEVEL), "SIP SDK started, version 1.0 stand-in"));
    // The SDK's own line, written during start, reached the "CP" logger.
    const auto records = cpLog->records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& record) {
        return record.level == log4cplus::INFO_LOG_LEVEL && record.message == "phone started";
    }));
}

TEST_F(CounterPathServiceTest, SdkLogLinesByLevelAndThePollingFilter)
{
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
        const std::size_t before = cpLog->records().size();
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
    EXPECT_TRUE(contains(log->messages(log4cplus::TRACE_LOG_LEVEL), "username=alice, domain=halvo.test, password=***"));
    for (const auto& level : {log4cplus::TRACE_LOG_LEVEL, log4cplus::DEBUG_LOG_LEVEL, log4cplus::INFO_LOG_LEVEL})
        EXPECT_FALSE(contains(log->messages(level), "pw-alice-secret"));
    for (const auto& record : cpLog->records())
        EXPECT_EQ(record.message.find("pw-alice-secret"), std::string::npos);
    EXPECT_TRUE(contains(log->messages(log4cplus::DEBUG_LOG_LEVEL), "created new account: " + std::to_string(alice)));
    EXPECT_TRUE(service->deregisterAccount(alice, false).isSuccess());
    // Without an engine nothing was counted registered: no wait for the end.
    EXPECT_TRUE(eventually([&] { return service->statuses().back() == 3; }));
    // Destroyed: a second deregistration is refused by the SDK.
    EXPECT_EQ(service->deregisterAccount(alice, false).code(), Status::Code::Failure);

    // Refused and timed-out registrations leave nothing to wait for.
    for (const char* code : {"403", "408", "cert"}) {
        SCOPED_TRACE(code);
        ASSERT_EQ(control->send(std::string("register-result ") + code), "ok");
        const auto account = service->createAccount(settings("bob"), CPCAPI2::SipConversationSettings{});
        ASSERT_TRUE(account.status().isSuccess());
        const std::size_t before = service->statuses().size();
        ASSERT_TRUE(service->registerAccount(account.get()).isSuccess());
        ASSERT_TRUE(eventually([&] { return service->statuses().size() > before; }));
        EXPECT_EQ(service->statuses().back(), std::string(code) == "403" ? 3 : 6);
        EXPECT_TRUE(service->deregisterAccount(account.get(), true).isSuccess());
        // The end of this account before the next one starts.
        EXPECT_TRUE(eventually([&] { return service->statuses().size() == before + 2; }));
    }

    // An account the SDK refuses to configure.
    const std::size_t errorsBefore = log->messages(log4cplus::ERROR_LOG_LEVEL).size();
    const auto refused = service->createAccount(settings(""), CPCAPI2::SipConversationSettings{});
    EXPECT_EQ(refused.status().code(), Status::Code::AccountCreationFailed);
    const auto errors = log->messages(log4cplus::ERROR_LOG_LEVEL);
    ASSERT_EQ(errors.size(), errorsBefore + 3);
    EXPECT_EQ(errors[errorsBefore].rfind("unable to configure settings for account: ", 0), 0u);
    EXPECT_EQ(errors[errorsBefore + 1].rfind("unable to set handler for account: ", 0), 0u);
    EXPECT_EQ(errors[errorsBefore + 2], "unable to create new account");

    EXPECT_EQ(service->registerAccount(4242).code(), Status::Code::Failure);
}

TEST_F(CounterPathServiceTest, CallsAgainstTheFarEnd)
{
    const unsigned carol = registered("carol");
    ASSERT_EQ(control->send("incoming carol sip:dave@halvo.test"), "ok");
    ASSERT_TRUE(eventually([&] { return !service->conversations().empty(); }));
    const unsigned call = service->conversations().back();
    EXPECT_TRUE(service->acceptCall(call).isSuccess());
    EXPECT_TRUE(service->sendDtmf(call, 11).isSuccess());
    EXPECT_EQ(service->sendDtmf(call, 16).code(), Status::Code::Failure);
    ASSERT_EQ(control->send("media-change sip:dave@halvo.test"), "ok");
    ASSERT_TRUE(eventually([&] { return service->mediaChanges() == 1; }));
    EXPECT_TRUE(service->hangupCall(call).isSuccess());
    EXPECT_EQ(service->hangupCall(call).code(), Status::Code::Failure);
    EXPECT_EQ(service->acceptCall(call).code(), Status::Code::Failure);

    ASSERT_EQ(control->send("incoming carol sip:erin@halvo.test"), "ok");
    ASSERT_TRUE(eventually([&] { return service->conversations().size() == 2; }));
    EXPECT_TRUE(service->rejectCall(service->conversations().back(), 603).isSuccess());
    EXPECT_EQ(service->rejectCall(service->conversations().back(), 603).code(), Status::Code::Failure);

    // Quality reports: one reporter per account.
    CPCAPI2::CallQuality::CallQualityReporterConfig config;
    config.accountId = carol;
    config.reportingServiceSipUri = "sip:collector@halvo.test";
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
    EXPECT_TRUE(service->setCodecPriority(codecs.get()[2].id, 950).isSuccess());
    EXPECT_EQ(service->setCodecPriority(99, 1).code(), Status::Code::Failure);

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
    EXPECT_EQ(service->setPlaybackDeviceVolume(0, 101).code(), Status::Code::Failure);

    EXPECT_TRUE(service->setSilenceSupression(CPCAPI2::Media::VadMode_Off).isSuccess());
    EXPECT_TRUE(service->setAutoEchoCancellation(CPCAPI2::Media::EchoCancellationMode_Default).isSuccess());
    CPCAPI2::Media::GainSettings gain;
    EXPECT_TRUE(service->setAutoGainControl(gain).isSuccess());
    EXPECT_TRUE(contains(log->messages(log4cplus::TRACE_LOG_LEVEL), "rxConfig.mode=0, txConfig.mode=0"));
    gain.txConfig.mode = 9;
    EXPECT_EQ(service->setAutoGainControl(gain).code(), Status::Code::Failure);
}

TEST_F(CounterPathServiceTest, WaitsOnAnSdkThatNeverAnswersEndAtTheirBound)
{
    const unsigned frank = registered("frank");
    ASSERT_EQ(control->send("answers off"), "ok");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(service->getCodecs().status().code(), Status::Code::Failure);
    EXPECT_EQ(service->getAudioDevices().status().code(), Status::Code::Failure);
    EXPECT_EQ(service->getActiveDevicesVolumeInfo().status().code(), Status::Code::Failure);
    // Without an engine the SDK's account events are dropped: no registration
    // is counted, so there is none to wait for.
    EXPECT_TRUE(service->deregisterAccount(frank, false).isSuccess());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3 * kAnswerTimeout);
    EXPECT_TRUE(contains(log->messages(log4cplus::ERROR_LOG_LEVEL), "the SIP SDK did not answer within 600 ms"));
    ASSERT_EQ(control->send("answers on"), "ok");
    // Answers flow again.
    const auto codecs = service->getCodecs();
    ASSERT_TRUE(codecs.status().isSuccess());
    EXPECT_EQ(codecs.get().size(), 6u);
}

// Last: the SDK event loop stops for good.
TEST_F(CounterPathServiceTest, ZShutdownStopsThePumpAndReleasesThePhone)
{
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
