// The SDK stand-in's simulated network against a private PulseAudio daemon,
// driven through its control socket; and its SIP agent, a real child process,
// registered at kamailio and called by baresip.

#include "HVAgentConnection.h"
#include "HVAgentPhone.h"
#include "HVFolders.h"
#include "HVPulseAudioFixture.h"
#include "HVStandinControlClient.h"
#include "HVTestBaresip.h"
#include "HVTestFiles.h"
#include "HVTestKamailio.h"
#include "HVTestSipp.h"
#include "HVTestTempDir.h"
#include "HVTestWait.h"
#include "cpcapi2.h"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Passed to posix_spawn in spawnOnSocket, so each spawned process inherits this process's
// environment, including the log and TMPDIR variables set for the agent suite.
extern char** environ;

using namespace std::chrono_literals;

using namespace CPCAPI2;

namespace {

// PulseAudio commands for the suite's private daemon: a null sink and a 440 Hz sine source, the
// two devices the device test expects each query to list.
struct Devices {
    static std::vector<std::string> lines()
    {
        // The sink's description, Speakers, is the friendly name the device test expects for the
        // playback device.
        return {"load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers",
                "load-module module-sine-source source_name=microphone frequency=440"};
    }
};

// Every event as one line, with the thread it came on.
class Recorder : public PhoneHandler,
                 public SipAccount::SipAccountHandler,
                 public SipConversation::SipConversationHandler,
                 public Media::AudioHandler {
public:
    // Events in arrival order, one formatted line each; tests compare them as whole strings.
    std::vector<std::string> events;
    // The thread of each event, kept index for index with events so pump can check them.
    std::vector<std::thread::id> threads;
    // The handle of the latest new conversation, which tests then accept, reject or end.
    SipConversation::SipConversationHandle lastConversation = 0;
    // The latest device list, replaced by each list update.
    cpc::vector<Media::AudioDeviceInfo> devices;

    int onError(const cpc::string& module, const PhoneErrorEvent& event) override
    {
        return add("phone error " + module + " " + event.errorText);
    }
    int onAccountStatusChanged(SipAccount::SipAccountHandle, const SipAccount::SipAccountStatusChangedEvent& e) override
    {
        // Enum values print as their numbers: a successful registration reads status 1 200 OK.
        return add("status " + std::to_string(e.accountStatus) + " " + std::to_string(e.signalingStatusCode) + " " +
                   e.signalingResponseText);
    }
    int onError(SipAccount::SipAccountHandle, const SipAccount::ErrorEvent& event) override
    {
        return add("account error " + event.errorText);
    }
    int onNewConversation(SipConversation::SipConversationHandle h, const SipConversation::NewConversationEvent& e) override
    {
        lastConversation = h;
        // new <type> <local address> <remote address>, the local one being the ringing account's
        // address.
        return add("new " + std::to_string(e.conversationType) + " " + e.localAddress + " " + e.remoteAddress);
    }
    int onConversationEnded(SipConversation::SipConversationHandle, const SipConversation::ConversationEndedEvent& e) override
    {
        // ended <reason> <SIP code> <signalling event>, e.g. ended 1110 603 Reject after a local
        // reject.
        return add("ended " + std::to_string(e.endReason) + " " + std::to_string(e.sipResponseCode) + " " +
                   e.signallingEndEvent);
    }
    int onConversationStateChanged(SipConversation::SipConversationHandle,
                                   const SipConversation::ConversationStateChangedEvent& e) override
    {
        return add("state " + std::to_string(e.conversationState) + " " + e.remoteAddress);
    }
    int onConversationMediaChangeRequest(SipConversation::SipConversationHandle,
                                         const SipConversation::ConversationMediaChangeRequestEvent&) override
    {
        return add("media-change");
    }
    int onAudioDeviceListUpdated(const Media::AudioDeviceListUpdatedEvent& e) override
    {
        devices = e.deviceInfo;
        return add("devices " + std::to_string(e.deviceInfo.size()));
    }
    int onAudioCodecListUpdated(const Media::AudioCodecListUpdatedEvent& e) override
    {
        return add("codecs " + std::to_string(e.codecInfo.size()));
    }
    int onAudioDeviceVolume(const Media::AudioDeviceVolumeEvent& e) override
    {
        // The two mute flags are joined with no space: microphone unmuted and speaker muted gives
        // 01, as in volume 30 70 01.
        return add("volume " + std::to_string(e.micVolumeLevel) + " " + std::to_string(e.speakerVolumeLevel) + " " +
                   std::to_string(e.micMuted) + std::to_string(e.speakerMuted));
    }

    // The events delivered by one pump, then forgotten.
    std::vector<std::string> take()
    {
        std::vector<std::string> taken;
        // Swapping empties events, so each call returns only what arrived since the last one;
        // threads is left for pump to check and clear.
        taken.swap(events);
        return taken;
    }

private:
    int add(const std::string& event)
    {
        events.push_back(event);
        threads.push_back(std::this_thread::get_id());
        // Every handler returns 0 through here.
        return 0;
    }
};

// Each test gets a new phone whose handlers are all the one recorder, with the control socket
// scripted to register with 200 and to deliver events.
class StandinTest : public HV::Test::PulseAudioSuite<Devices> {
protected:
    void SetUp() override
    {
        PulseAudioSuite::SetUp();
        // The control path object sets HV_CPCAPI2_STANDIN_CONTROL when first made; it has to exist
        // before Phone::create, which gives null without that variable.
        controlPath();
        phone = Phone::create();
        // If create failed the test stops here, and TearDown sees phone still null.
        ASSERT_NE(phone, nullptr);
        phone->start(&recorder, true);
        audio = Media::Audio::getInterface(Media::MediaManager::getInterface(phone));
        accounts = SipAccount::SipAccountManager::getInterface(phone);
        conversations = SipConversation::SipConversationManager::getInterface(phone);
        // Audio events go to the recorder too, so device and codec lines land in the same list as
        // account events.
        audio->setHandler(&recorder);
        control = std::make_unique<HV::Test::StandinControlClient>(controlPath().path());
        // The control socket's defaults for this fixture: registrations answer 200 and queued
        // events come out at each pump.
        ASSERT_EQ(control->send("register-result 200"), "ok");
        ASSERT_EQ(control->send("answers on"), "ok");
    }
    void TearDown() override
    {
        // Released only when one was created.
        if (phone)
            Phone::release(phone);
    }

    static HV::Test::StandinControlPath& controlPath()
    {
        // A function-local static: one folder and one socket path for the whole process, made on
        // first use and removed at exit.
        static HV::Test::StandinControlPath path;
        return path;
    }

    // Events come only from a pump, on the pumping thread.
    std::vector<std::string> pump()
    {
        std::vector<std::string> delivered;
        // A new thread each time: every event must carry this thread's id, which shows events are
        // delivered only on the thread that pumps.
        std::thread pumping([&] {
            phone->processEvents(-1);
            delivered = recorder.take();
            for (const auto& thread : recorder.threads)
                EXPECT_EQ(thread, std::this_thread::get_id());
            // Cleared so the next pump checks only its own events.
            recorder.threads.clear();
        });
        pumping.join();
        return delivered;
    }

    // An account fully set up and enabled with both handlers; the single status line it expects
    // holds only while the script answers 200.
    SipAccount::SipAccountHandle registeredAccount(const std::string& user, const std::string& domain = "halvo.test")
    {
        const SipAccount::SipAccountHandle account = accounts->create();
        SipAccount::SipAccountSettings settings;
        settings.username = user;
        settings.domain = domain;
        settings.password = "secret";
        EXPECT_EQ(accounts->configureSettings(account, settings), 0);
        EXPECT_EQ(accounts->applySettings(account), 0);
        EXPECT_EQ(accounts->setHandler(account, &recorder), 0);
        EXPECT_EQ(conversations->setHandler(account, &recorder), 0);
        EXPECT_EQ(accounts->enable(account), 0);
        // Enabling alone delivers nothing; the registration result comes out at the pump.
        EXPECT_EQ(pump(), std::vector<std::string>{"status 1 200 OK"});
        return account;
    }

    Recorder recorder;
    Phone* phone = nullptr;
    Media::Audio* audio = nullptr;
    SipAccount::SipAccountManager* accounts = nullptr;
    SipConversation::SipConversationManager* conversations = nullptr;
    std::unique_ptr<HV::Test::StandinControlClient> control;
};

// Without the control socket variable no phone is made.
TEST(StandinWithoutNetworkTest, NoControlSocketNoPhone)
{
    ::unsetenv("HV_CPCAPI2_STANDIN_CONTROL");
    EXPECT_EQ(Phone::create(), nullptr);
}

TEST_F(StandinTest, RegistrationOutcomesAsScripted)
{
    // Each script line sets the result the next registration gets; cert yields a status with code
    // 0 and no SIP response.
    const struct {
        std::string script;
        std::vector<std::string> events;
    } cases[] = {
        {"register-result 200", {"status 1 200 OK"}},
        {"register-result 403", {"status 3 403 Forbidden"}},
        {"register-result 408", {"status 6 408 Request Timeout"}},
        {"register-result cert", {"status 6 0 Certificate validation failure"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // Scripted before the account exists, so its registration takes this result.
        ASSERT_EQ(control->send(c.script), "ok");
        const SipAccount::SipAccountHandle account = accounts->create();
        SipAccount::SipAccountSettings settings;
        settings.username = "alice";
        settings.domain = "halvo.test";
        ASSERT_EQ(accounts->configureSettings(account, settings), 0);
        ASSERT_EQ(accounts->applySettings(account), 0);
        ASSERT_EQ(accounts->setHandler(account, &recorder), 0);
        ASSERT_EQ(accounts->enable(account), 0);
        // Checked before pumping: enable only queues its events.
        EXPECT_TRUE(recorder.events.empty()) << "an event before the pump";
        EXPECT_EQ(pump(), c.events);
        // Deregistration always ends in status 3; a second one is harmless.
        EXPECT_EQ(accounts->disable(account, false), 0);
        EXPECT_EQ(pump(), std::vector<std::string>{"status 3 200 OK"});
        // A second disable succeeds, and the pump after it is empty, so no duplicate status goes
        // out.
        EXPECT_EQ(accounts->disable(account, false), 0);
        EXPECT_TRUE(pump().empty());
        EXPECT_EQ(accounts->destroy(account), 0);
    }
    // Requests on accounts that do not exist or are not ready fail.
    EXPECT_NE(accounts->enable(4242), 0);
    // 4242 was never created, so enable and disable on it fail.
    EXPECT_NE(accounts->disable(4242, true), 0);
    const SipAccount::SipAccountHandle bare = accounts->create();
    // A created account that was never configured cannot be enabled.
    EXPECT_NE(accounts->enable(bare), 0);
    // Default settings have an empty username and domain and are refused.
    EXPECT_NE(accounts->configureSettings(bare, SipAccount::SipAccountSettings{}), 0);
}

TEST_F(StandinTest, DeviceQueryGivesTheListThenTheVolume)
{
    ASSERT_EQ(audio->queryDevices(), 0);
    // One query yields the list and then the volume; the volume line shows both levels at 50 and
    // neither muted.
    EXPECT_EQ(pump(), (std::vector<std::string>{"devices 2", "volume 50 50 00"}));
    ASSERT_EQ(recorder.devices.size(), 2u);
    // The capture device, the sine source, comes first and the playback sink second.
    EXPECT_EQ(recorder.devices[0].deviceType, Media::AudioDeviceType_Capture);
    EXPECT_FALSE(recorder.devices[0].friendlyName.empty());
    EXPECT_EQ(recorder.devices[1].deviceType, Media::AudioDeviceType_Playback);
    EXPECT_EQ(recorder.devices[1].friendlyName, "Speakers");
    EXPECT_EQ(audio->setCaptureDevice(recorder.devices[0].id, 0), 0);
    // A playback id is refused as capture device.
    EXPECT_NE(audio->setCaptureDevice(recorder.devices[1].id, 0), 0);
    EXPECT_EQ(audio->setPlaybackDevice(recorder.devices[1].id, 0), 0);

    // The ids stay the same from one list to the next.
    const auto first = recorder.devices;
    // A second query must give the same ids, so ids a caller keeps stay valid across queries.
    ASSERT_EQ(audio->queryDevices(), 0);
    pump();
    ASSERT_EQ(recorder.devices.size(), 2u);
    EXPECT_EQ(recorder.devices[0].id, first[0].id);
    EXPECT_EQ(recorder.devices[1].id, first[1].id);

    // Volumes: set here, changed on the far side, refused above 100.
    EXPECT_EQ(audio->setMicrophoneVolume(20), 0);
    EXPECT_EQ(audio->setSpeakerMute(true), 0);
    // 101 is above the 0 to 100 range and refused.
    EXPECT_NE(audio->setSpeakerVolume(101), 0);
    ASSERT_EQ(control->send("volume 30 70"), "ok");
    // The far side's change carries the speaker mute set here: levels 30 and 70, microphone
    // unmuted, speaker muted.
    EXPECT_EQ(pump(), std::vector<std::string>{"volume 30 70 01"});
    EXPECT_EQ(audio->setSpeakerMute(false), 0);

    ASSERT_EQ(audio->queryCodecs(), 0);
    // Six codecs are listed.
    EXPECT_EQ(pump(), std::vector<std::string>{"codecs 6"});
    EXPECT_EQ(audio->setCodecPriority(3, 100), 0);
    // A priority for codec 3 is accepted and one for 99 refused.
    EXPECT_NE(audio->setCodecPriority(99, 100), 0);
}

TEST_F(StandinTest, IncomingCallsFromTheFarEnd)
{
    // Calls ring only registered accounts, so bob registers first.
    registeredAccount("bob");
    ASSERT_EQ(control->send("incoming bob sip:carol@halvo.test"), "ok");
    // The local address comes from bob's account, the remote one from the command.
    EXPECT_EQ(pump(), std::vector<std::string>{"new 1200 sip:bob@halvo.test sip:carol@halvo.test"});
    const auto answered = recorder.lastConversation;
    EXPECT_EQ(conversations->acknowledgeIncoming(answered), 0);
    // DTMF is refused until accept connects the call.
    EXPECT_NE(conversations->sendDtmf(answered, 1, true), 0) << "DTMF before the call is connected";
    EXPECT_EQ(conversations->accept(answered), 0);
    // Accepting delivers one state change with the caller's address.
    EXPECT_EQ(pump(), std::vector<std::string>{"state 1040 sip:carol@halvo.test"});
    EXPECT_EQ(conversations->sendDtmf(answered, 15, true), 0);
    // Codes 0 to 15 are accepted; 16 is the first refused.
    EXPECT_NE(conversations->sendDtmf(answered, 16, true), 0);
    ASSERT_EQ(control->send("media-change sip:carol@halvo.test"), "ok");
    EXPECT_EQ(pump(), std::vector<std::string>{"media-change"});
    ASSERT_EQ(control->send("hangup sip:carol@halvo.test"), "ok");
    // A far-end hangup on a connected call ends with code 0 and BYE.
    EXPECT_EQ(pump(), std::vector<std::string>{"ended 1110 0 BYE"});
    // Ending a conversation that has already ended fails.
    EXPECT_NE(conversations->end(answered), 0);

    // Rejected here; cancelled by the caller; ended here.
    ASSERT_EQ(control->send("incoming bob sip:dave@halvo.test"), "ok");
    pump();
    // A reject with 603 is reported back with that code.
    EXPECT_EQ(conversations->reject(recorder.lastConversation, 603), 0);
    EXPECT_EQ(pump(), std::vector<std::string>{"ended 1110 603 Reject"});
    ASSERT_EQ(control->send("incoming bob sip:dave@halvo.test"), "ok");
    pump();
    ASSERT_EQ(control->send("hangup sip:dave@halvo.test"), "ok");
    // A far-end hangup before answer reads as the caller's CANCEL, with 487 and a different end
    // reason from the answered cases.
    EXPECT_EQ(pump(), std::vector<std::string>{"ended 1100 487 CANCEL"});
    ASSERT_EQ(control->send("incoming bob sip:dave@halvo.test"), "ok");
    pump();
    // Ending locally a call that was never accepted reports like a connected call's end: code 0
    // and BYE.
    EXPECT_EQ(conversations->end(recorder.lastConversation), 0);
    EXPECT_EQ(pump(), std::vector<std::string>{"ended 1110 0 BYE"});
}

// Accounts of one user at two registrars: a call routed to one registrar's
// account rings that one; a call for the user alone rings the first.
TEST_F(StandinTest, AnIncomingCallRingsTheAccountOfItsRegistrar)
{
    registeredAccount("bob");
    // The same user's second account, at a second registrar's domain.
    registeredAccount("bob", "pbx.halvo.test");
    for (const char* registrar : {"pbx.halvo.test", "halvo.test"}) {
        SCOPED_TRACE(registrar);
        // user@registrar picks the account registered at that domain.
        ASSERT_EQ(control->send(std::string("incoming bob@") + registrar + " sip:carol@halvo.test"), "ok");
        EXPECT_EQ(pump(),
                  std::vector<std::string>{"new 1200 sip:bob@" + std::string(registrar) + " sip:carol@halvo.test"});
        // Each call is rejected and its end pumped away, so the next case starts from an empty
        // list.
        EXPECT_EQ(conversations->reject(recorder.lastConversation, 603), 0);
        pump();
    }
    // The user alone rings the first registered account.
    ASSERT_EQ(control->send("incoming bob sip:carol@halvo.test"), "ok");
    EXPECT_EQ(pump(), std::vector<std::string>{"new 1200 sip:bob@halvo.test sip:carol@halvo.test"});
    EXPECT_EQ(control->send("incoming bob@elsewhere.test sip:carol@halvo.test"),
              "error no registered account bob@elsewhere.test");
}

TEST_F(StandinTest, ControlCommandsAreCheckedAndSilenceHoldsEventsBack)
{
    // Each malformed command gets an error line naming the fault, and the socket keeps answering
    // the next command.
    const struct {
        std::string command;
        std::string answer;
    } cases[] = {
        {"", "error empty command"},
        {"dance", "error unknown command: dance"},
        {"register-result 99", "error register-result takes a SIP status 200 to 699 or cert"},
        {"register-result abc", "error register-result takes a SIP status 200 to 699 or cert"},
        {"incoming nobody sip:x@halvo.test", "error no registered account nobody"},
        {"hangup sip:x@halvo.test", "error no conversation with sip:x@halvo.test"},
        {"media-change sip:x@halvo.test", "error no conversation with sip:x@halvo.test"},
        {"volume 101 0", "error volume takes two levels 0 to 100"},
        {"volume -1 0", "error volume takes two levels 0 to 100"},
        {"volume 10", "error unknown command: volume 10"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(control->send(c.command), c.answer) << c.command;

    // With answers off, events stay queued: the codec list does not come out at this pump.
    ASSERT_EQ(control->send("answers off"), "ok");
    ASSERT_EQ(audio->queryCodecs(), 0);
    EXPECT_TRUE(pump().empty());
    ASSERT_EQ(control->send("answers on"), "ok");
    // Once answers are on again, the held event comes out at the next pump instead of being lost.
    EXPECT_EQ(pump(), std::vector<std::string>{"codecs 6"});
}

} // namespace

namespace {

using Fields = HV::Standin::Agent::Fields;

// The SIP agent beside the test programs, with its logs and working folder
// in a folder of the test's own.
class AgentTest : public HV::Test::PulseAudioSuite<Devices> {
protected:
    // The log and TMPDIR variables are set once for the suite, before any agent starts, so every
    // agent inherits them.
    static void SetUpTestSuite()
    {
        PulseAudioSuite::SetUpTestSuite();
        ::setenv("HV_SOFTPHONE_LOG_DIR", folder().file("logs").c_str(), 1);
        ::setenv("TMPDIR", folder().makeFolder("work").c_str(), 1);
    }
    static HV::Test::TempDir& folder()
    {
        // Made on first use and kept for the whole process.
        static HV::Test::TempDir made("hv-standin-agent");
        return made;
    }
    // The agent's program in the build tree's bin folder, under the protocol's program name.
    static std::string program() { return HV::Test::binaryDir() + "/bin/" + HV::Standin::Agent::kProgramName; }

    // Starts path with the arguments and one end of a socket pair as its
    // standard output; the other end, whose reads wait at most a minute, is
    // ours. The process id, or 0.
    static pid_t spawnOnSocket(const std::string& path, std::vector<std::string> arguments, HV::Descriptor& ours)
    {
        int pair[2];
        // CLOEXEC keeps both ends out of other children; the spawned process gets its end only as
        // the dup2 copy at descriptor 1, which exec does not close.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return 0;
        ours = HV::Descriptor(pair[0]);
        const HV::Descriptor theirs(pair[1]);
        // Reads on our end fail after 60 s without data, instead of hanging a test whose child
        // never writes.
        const timeval bound{60, 0};
        if (::setsockopt(ours.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0)
            return 0;
        posix_spawn_file_actions_t actions;
        if (posix_spawn_file_actions_init(&actions) != 0)
            return 0;
        posix_spawn_file_actions_adddup2(&actions, theirs.get(), 1);
        std::vector<char*> argv;
        // argv needs writable char pointers, hence arguments taken by value and data() of each
        // string.
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0) << path << ": " << std::strerror(rc);
        // 0 on any failure, which callers catch with ASSERT_GT(pid, 0).
        return rc == 0 ? pid : 0;
    }

    // Delivers events until one starts with `prefix`; all delivered so far
    // when it came, none when it did not.
    std::vector<std::string> pumpUntil(HV::Standin::AgentPhone& phone, const std::string& prefix)
    {
        std::vector<std::string> delivered;
        // Pumps again and again until an event with the prefix arrives or waitFor gives up; events
        // from every pump are kept, so earlier lines stay in the result.
        const bool came = HV::Test::waitFor([&] {
            phone.processEvents(-1);
            const std::vector<std::string> taken = recorder.take();
            delivered.insert(delivered.end(), taken.begin(), taken.end());
            // rfind from position 0 matches only at the start, so this tests for the prefix.
            return std::any_of(taken.begin(), taken.end(),
                               [&](const std::string& event) { return event.rfind(prefix, 0) == 0; });
        });
        EXPECT_TRUE(came) << "no event " << prefix;
        // Empty on timeout, so a caller's ASSERT_FALSE(empty) fails then.
        return came ? delivered : std::vector<std::string>();
    }

    Recorder recorder;
};

TEST_F(AgentTest, SettingsTheAgentCannotUseAreRefused)
{
    // Both callbacks do nothing: only the answers to requests matter here.
    HV::Standin::AgentConnection agent([](HV::Standin::AgentConnection&, const Fields&) {}, [](const std::string&) {});
    std::string error;
    ASSERT_TRUE(agent.start(program(), error)) << error;
    // A whole account's request with these settings.
    const auto account = [](const Fields& settings) {
        // A register request whose fixed fields are all well formed, so only the settings appended
        // after them can make it fail.
        Fields request{"register", "7", "alice", "pw", "sip.halvo.test", "", "2", "0", "0", "0", "0"};
        request.insert(request.end(), settings.begin(), settings.end());
        return request;
    };
    // A bad setting's error names the setting, not its value.
    const std::string malformed = "malformed register request: bad setting ";
    const struct {
        Fields request;
        // Answers are 0 alone for success, or 1 followed by the reason.
        Fields answer;
    } cases[] = {
        {{"log-level", "40000"}, {"0"}},
        {{"log-level", "7"}, {"1", "bad log level"}},
        {{"log-level", ""}, {"1", "bad log level"}},
        {{"register", "7", "alice"}, {"1", "malformed register request"}},
        {account({"keep-alive=ten"}), {"1", malformed + "keep-alive"}},
        {account({"keep-alive"}), {"1", malformed + "keep-alive"}},
        {account({"retry-delay=-5"}), {"1", malformed + "retry-delay"}},
        {account({"re-register=407,1000"}), {"1", malformed + "re-register"}},
        {account({"re-register=407,"}), {"1", malformed + "re-register"}},
        {account({"use-proxy=yes"}), {"1", malformed + "use-proxy"}},
        {account({"user-agent=a\r\nVia: x"}), {"1", malformed + "user-agent"}},
        {account({"colour=blue"}), {"1", malformed + "colour"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.back());
        EXPECT_EQ(agent.request(c.request), c.answer);
    }
}

// A registrar out of service answers every REGISTER 503, a failure the first
// account retries after a second. The account goes while its retry is
// pending; the account that takes its place (in the same pjsua slot) fails
// its own REGISTER once, and the old retry never reaches it.
TEST_F(AgentTest, APendingRetryGoesWithItsAccount)
{
    HV::Test::SippOptions options;
    options.scenario = HV::Test::sippScenario("registrar-unavailable.xml");
    options.calls = 50;
    // Its life spans both cases, whatever the agent's pace.
    options.timeout = 300s;
    HV::Test::Sipp registrar;
    ASSERT_TRUE(registrar.start(options)) << registrar.describe();
    // Each account registers through the out-of-service registrar as its proxy.
    const std::string proxy = "127.0.0.1:" + std::to_string(registrar.sipPort());
    const auto account = [&proxy](const std::string& handle, const std::string& user, const Fields& settings) {
        Fields request{"register", handle, user, "pw", "sip.halvo.test", proxy, "2", "0", "0", "0", "0"};
        request.insert(request.end(), settings.begin(), settings.end());
        return request;
    };
    // The first account retries 503 after 1 s.
    const Fields retried{"retry-delay=1", "re-register=503"};

    const struct {
        const char* replacement;
        Fields before; // a request that ends the first account first; empty: none
        Fields request;
        const char* retrying; // the replacement's own retry
    } cases[] = {
        {"the same handle registers again", {}, account("7", "alice", {"retry-delay=30", "re-register=503"}), "1"},
        // No listed failure: nothing is retried (not even by pjsua).
        {"another account after the first's deregistration", {"unregister", "7", "1"},
         account("8", "bob", {"retry-delay=30"}), "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.replacement);
        std::mutex mutex;
        std::vector<Fields> failures; // registration-failed: handle, details, code, retrying
        HV::Standin::AgentConnection agent(
            [&](HV::Standin::AgentConnection&, const Fields& event) {
                std::lock_guard<std::mutex> lock(mutex);
                // Only registration failures are kept, without the event name, so each entry
                // starts with the account handle.
                if (event.front() == "registration-failed")
                    failures.emplace_back(event.begin() + 1, event.end());
            },
            [](const std::string&) {});
        // Counts one handle's failures under the same mutex the event callback takes.
        const auto failuresOf = [&](const std::string& handle) {
            std::lock_guard<std::mutex> lock(mutex);
            return std::count_if(failures.begin(), failures.end(),
                                 [&](const Fields& failure) { return failure.front() == handle; });
        };
        std::string error;
        ASSERT_TRUE(agent.start(program(), error)) << error;

        // The first REGISTER fails once with retrying set, the last expected field being 1.
        ASSERT_EQ(agent.request(account("7", "alice", retried)), Fields{"0"});
        ASSERT_TRUE(HV::Test::waitFor([&] { return failuresOf("7") == 1; }, 30s)) << registrar.describe();
        {
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_EQ(failures.back(), (Fields{"7", "Service Unavailable", "503", "1"}));
            // Cleared so a retry of the first account, if it reached the replacement, would show
            // up as a second entry.
            failures.clear();
        }
        // In the second case the first account is deregistered before the replacement registers.
        if (!c.before.empty()) {
            ASSERT_EQ(agent.request(c.before), Fields{"0"});
        }
        ASSERT_EQ(agent.request(c.request), Fields{"0"});
        // The replacement's handle: 7 again in the first case, 8 in the second.
        const std::string handle = c.request[1];
        ASSERT_TRUE(HV::Test::waitFor([&] { return failuresOf(handle) == 1; }, 30s)) << registrar.describe();
        // Past the first account's retry: nothing more.
        std::this_thread::sleep_for(2s);
        std::lock_guard<std::mutex> lock(mutex);
        // Exactly one failure, the replacement's own, whose retrying flag follows its own
        // re-register list.
        EXPECT_EQ(failures, (std::vector<Fields>{{handle, "Service Unavailable", "503", c.retrying}}));
    }
}

TEST_F(AgentTest, AnAgentWithoutItsLogFolderStartsAndAnswers)
{
    // The path of the agent's log folder taken by a file.
    const std::string logs = folder().makeFolder("taken-logs");
    ASSERT_TRUE(HV::Test::writeTextFile(logs + "/HalvoSoftphoneSipAgent", ""));
    // The suite's own log folder, put back straight after the start so later tests keep it even
    // when the start fails.
    const std::string own = std::getenv("HV_SOFTPHONE_LOG_DIR");
    ::setenv("HV_SOFTPHONE_LOG_DIR", logs.c_str(), 1);
    HV::Standin::AgentConnection agent([](HV::Standin::AgentConnection&, const Fields&) {}, [](const std::string&) {});
    std::string error;
    const bool started = agent.start(program(), error);
    ::setenv("HV_SOFTPHONE_LOG_DIR", own.c_str(), 1);
    // Checked only after the variable is put back, since a failed ASSERT returns at once.
    ASSERT_TRUE(started) << error;
    // The agent answers requests without its log folder.
    EXPECT_EQ(agent.request({"log-level", "40000"}), Fields{"0"});
}

// Started through /proc/self/fd/N, as some kernels still name a program
// started from a descriptor after the descriptor's number, the agent takes
// its file's name once it runs.
TEST_F(AgentTest, AnAgentStartedThroughADescriptorsPathTakesItsFilesName)
{
    // Opened without O_CLOEXEC, so the spawned process inherits it and /proc/self/fd/N names the
    // program there too.
    const HV::Descriptor file(::open(program().c_str(), O_RDONLY));
    ASSERT_TRUE(file.isValid());
    const std::string name = HV::Standin::Agent::kProgramName;
    HV::Descriptor ours;
    // argv[0] is the program name, and --parent gives this process's id.
    const pid_t pid = spawnOnSocket("/proc/self/fd/" + std::to_string(file.get()),
                                    {name, "--parent", std::to_string(::getpid())}, ours);
    ASSERT_GT(pid, 0);

    // Its first frame: its main has run.
    Fields first;
    EXPECT_TRUE(HV::Standin::Agent::readFrame(ours.get(), first));
    std::string comm;
    EXPECT_TRUE(HV::Test::readTextFile("/proc/" + std::to_string(pid) + "/comm", comm));
    // comm holds at most 15 characters of a process name and ends with a newline.
    EXPECT_EQ(comm, name.substr(0, 15) + "\n");
    // Its socket closed, it ends.
    ours.reset();
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

// An agent that did not answer in time is killed, and from then on takes no
// request, even before its end has been read: the phone's next request goes
// to a new agent instead of waiting for the old one's end.
TEST_F(AgentTest, AnAgentKilledPastItsBoundTakesNoFurtherRequest)
{
    // The bound, shortened once the agent has started.
    std::atomic<long long> bound{300000};
    // The bound comes from this function; the atomic lets the test change it after the start.
    HV::Standin::AgentConnection agent([](HV::Standin::AgentConnection&, const Fields&) {}, [](const std::string&) {},
                                       [&bound] { return std::chrono::milliseconds(bound.load()); });
    std::string error;
    ASSERT_TRUE(agent.start(program(), error)) << error;
    bound = 200;
    // Stopped, the agent cannot answer, so the request outlasts its 200 ms bound.
    ASSERT_EQ(::kill(agent.pid(), SIGSTOP), 0);
    EXPECT_FALSE(agent.request({"log-level", "40000"}));
    // The kill shows at once, before the end has been read.
    EXPECT_FALSE(agent.alive());
    bound = 5000;
    // A longer bound does not bring the killed agent back: the request still fails.
    EXPECT_FALSE(agent.request({"log-level", "40000"}));
    // The end is reported afterwards, within 30 s.
    EXPECT_TRUE(agent.waitUntilReported(30s));
}

// However an agent ends (it quits, its connection kills it past its bound, or
// something else kills it), its working folder goes with it: the end is told
// only once the folder is gone. An agent whose engine ends is killed, even a
// stopped one; the next agent's start removes its folder.
TEST_F(AgentTest, AnAgentLeavesNoWorkingFolderHoweverItEnds)
{
    boost::system::error_code error;
    const boost::filesystem::path runtime = HV::Platform::runtimeDir(error);
    ASSERT_FALSE(error) << error.message();
    // The working folders in the runtime folder whose names map to the given agent.
    const auto foldersOf = [&](pid_t agent) {
        std::vector<std::string> found;
        for (const auto& entry : boost::filesystem::directory_iterator(runtime)) {
            if (HV::Standin::Agent::workingFolderAgent(entry.path().filename().string()) == agent)
                found.push_back(entry.path().string());
        }
        return found;
    };
    // A process's state and parent, from the fields after its name.
    const auto stateOf = [](pid_t pid, pid_t& parent) {
        std::string stat;
        if (!HV::Test::readTextFile("/proc/" + std::to_string(pid) + "/stat", stat) ||
            stat.rfind(')') == std::string::npos)
            return 'X';
        std::istringstream fields(stat.substr(stat.rfind(')') + 1));
        char state = 'X';
        fields >> state >> parent;
        return state;
    };
    const auto hasEnded = [&](pid_t pid) {
        pid_t parent = 0;
        const char state = stateOf(pid, parent);
        // A zombie counts as ended, though not yet reaped.
        return state == 'X' || state == 'Z';
    };
    enum class End { Quits, KilledPastItsBound, Killed };
    // quits ends only by the connection's destruction; hung is stopped and killed past a 200 ms
    // bound; killed gets SIGKILL from the test.
    for (const auto& [end, name] : {std::pair{End::Quits, "quits"}, std::pair{End::KilledPastItsBound, "hung"},
                                    std::pair{End::Killed, "killed"}}) {
        SCOPED_TRACE(name);
        pid_t agent = 0;
        {
            std::atomic<long long> bound{300000};
            HV::Standin::AgentConnection connection([](HV::Standin::AgentConnection&, const Fields&) {},
                                                    [](const std::string&) {},
                                                    [&bound] { return std::chrono::milliseconds(bound.load()); });
            std::string failure;
            ASSERT_TRUE(connection.start(program(), failure)) << failure;
            agent = connection.pid();
            // Exactly one working folder while the agent runs.
            ASSERT_EQ(foldersOf(agent).size(), 1u);
            if (end == End::KilledPastItsBound) {
                bound = 200;
                ASSERT_EQ(::kill(agent, SIGSTOP), 0);
                EXPECT_FALSE(connection.request({"log-level", "40000"}));
            } else if (end == End::Killed) {
                ASSERT_EQ(::kill(agent, SIGKILL), 0);
            }
            if (end != End::Quits) {
                // The end is reported only once the folder is gone, so the folder is checked
                // straight away.
                EXPECT_TRUE(connection.waitUntilReported(30s));
                EXPECT_EQ(foldersOf(agent), std::vector<std::string>{});
            }
        }
        // With the connection destroyed, in every case including the plain quit, no folder
        // remains.
        EXPECT_EQ(foldersOf(agent), std::vector<std::string>{});
    }

    // Its engine ends: a shell started the agent and is killed.
    HV::Descriptor ours;
    // The shell runs the program ($0) in the background with the shell's own id ($$) as --parent
    // and then waits; the shell is the spawned child, and the agent inherits the socket as
    // standard output.
    const pid_t engine = spawnOnSocket("/bin/sh", {"sh", "-c", "\"$0\" --parent $$ & wait", program()}, ours);
    ASSERT_GT(engine, 0);
    Fields first;
    ASSERT_TRUE(HV::Standin::Agent::readFrame(ours.get(), first));
    // The agent's first frame is E ready.
    EXPECT_EQ(first, (Fields{"E", "ready"}));
    pid_t agent = 0;
    for (const auto& entry : boost::filesystem::directory_iterator(runtime)) {
        const auto owner = HV::Standin::Agent::workingFolderAgent(entry.path().filename().string());
        pid_t parent = 0;
        // The agent is the live owner of a folder whose parent is the shell.
        if (owner && stateOf(*owner, parent) != 'X' && parent == engine)
            agent = *owner;
    }
    ASSERT_NE(agent, 0) << "no working folder of the shell's agent";
    // Stopped before the shell dies, so it cannot quit by itself and has to be killed.
    ASSERT_EQ(::kill(agent, SIGSTOP), 0);
    ASSERT_EQ(::kill(engine, SIGKILL), 0);
    int status = 0;
    EXPECT_EQ(::waitpid(engine, &status, 0), engine);
    EXPECT_TRUE(HV::Test::waitFor([&] { return hasEnded(agent); }, 30s));
    // Reaped by whoever took the orphan (this process, when it is a subreaper).
    EXPECT_TRUE(HV::Test::waitFor(
        [&] {
            ::waitpid(agent, nullptr, WNOHANG);
            // kill with signal 0 fails with ESRCH once no process has that id.
            return ::kill(agent, 0) != 0 && errno == ESRCH;
        },
        30s));
    HV::Standin::AgentConnection next([](HV::Standin::AgentConnection&, const Fields&) {}, [](const std::string&) {});
    std::string failure;
    // Starting a new agent is what removes the dead agent's folder.
    ASSERT_TRUE(next.start(program(), failure)) << failure;
    EXPECT_EQ(foldersOf(agent), std::vector<std::string>{});
}

TEST_F(AgentTest, EveryDtmfCodeOfTheMethodReachesTheFarEnd)
{
    const HV::Test::SipUser alice{"alice", "Pw-alice-Dm4t"};
    const HV::Test::SipUser carol{"carol", "Pw-carol-Dm4t"};
    // A registrar with accounts for both users; carol's client registers through it.
    HV::Test::Kamailio kamailio({alice, carol});
    ASSERT_TRUE(kamailio.start());
    HV::Test::Baresip far({carol, kamailio.address()});
    ASSERT_TRUE(far.start());

    // The phone drives the agent program as its engine.
    HV::Standin::AgentPhone phone(program());
    ASSERT_EQ(phone.start(&recorder, true), 0);
    // The sound devices, as the engine takes them first: the calls' media
    // runs on the active ones.
    Media::Audio* audio = Media::Audio::getInterface(Media::MediaManager::getInterface(&phone));
    ASSERT_EQ(audio->setHandler(&recorder), 0);
    ASSERT_EQ(audio->queryDevices(), 0);
    // The device query ends with the volume event, so this waits for the whole answer.
    ASSERT_FALSE(pumpUntil(phone, "volume ").empty());
    SipAccount::SipAccountManager* accounts = SipAccount::SipAccountManager::getInterface(&phone);
    SipConversation::SipConversationManager* conversations = SipConversation::SipConversationManager::getInterface(&phone);
    const SipAccount::SipAccountHandle account = accounts->create();
    SipAccount::SipAccountSettings settings;
    settings.username = alice.user;
    settings.password = alice.password;
    settings.domain = alice.domain;
    // Registration goes through kamailio over UDP.
    settings.outboundProxy = kamailio.address();
    settings.useOutbound = true;
    settings.sipTransportType = SipAccount::SipAccountTransport_UDP;
    ASSERT_EQ(accounts->configureSettings(account, settings), 0);
    ASSERT_EQ(accounts->applySettings(account), 0);
    ASSERT_EQ(accounts->setHandler(account, &recorder), 0);
    ASSERT_EQ(conversations->setHandler(account, &recorder), 0);
    ASSERT_EQ(accounts->enable(account), 0);
    // status 1 is the registered status the earlier tests show after a 200.
    ASSERT_FALSE(pumpUntil(phone, "status 1 ").empty());

    // carol's client dials alice, and the phone must see the incoming call.
    ASSERT_TRUE(far.command("dial", alice.aor()));
    ASSERT_FALSE(pumpUntil(phone, "new 1200 ").empty());
    const SipConversation::SipConversationHandle conversation = recorder.lastConversation;
    ASSERT_EQ(conversations->acknowledgeIncoming(conversation), 0);
    ASSERT_EQ(conversations->accept(conversation), 0);
    ASSERT_FALSE(pumpUntil(phone, "state 1040").empty());
    // DTMF is sent only once the far side's log says the call is established.
    ASSERT_TRUE(far.waitForLog("Call established", 10s));

    // Code n is the nth symbol of this string: 0 to 9 are the digits, 10 is *, 11 is #, and 12 to
    // 15 are A to D.
    const std::string symbols = "0123456789*#ABCD";
    for (unsigned code = 0; code < symbols.size(); ++code) {
        // Each search starts at the log's size before the send, so an earlier digit cannot satisfy
        // a later wait.
        const std::size_t from = far.logSize();
        EXPECT_EQ(conversations->sendDtmf(conversation, code, true), 0) << code;
        EXPECT_TRUE(far.waitForLog(std::string("received event: '") + symbols[code] + "'", 30s, from))
            << far.log().substr(from);
    }
    // 16 is past the last symbol and refused.
    EXPECT_NE(conversations->sendDtmf(conversation, 16, true), 0);

    EXPECT_EQ(conversations->end(conversation), 0);
    EXPECT_FALSE(pumpUntil(phone, "ended ").empty());
    // Disabling after the call has ended brings the account to status 3.
    EXPECT_EQ(accounts->disable(account, true), 0);
    EXPECT_FALSE(pumpUntil(phone, "status 3 ").empty());
}

} // namespace
