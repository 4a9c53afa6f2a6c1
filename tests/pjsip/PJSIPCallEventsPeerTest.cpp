// The call events of the PJSIP engine for each course a call can take, with
// sipp as the exact far end, and what a running call does with its sound:
// a received digit plays its tone locally, a device switch moves the call.

#include "HVPJSIPEngineSuite.h"
#include "HVTestBaresip.h"
#include "HVTestFiles.h"
#include "HVTestTempDir.h"
#include "HVTestWait.h"

#include <gtest/gtest.h>

#include <pjmedia/port.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using HV::Options::Callee;
using HV::Options::Transport;
using HV::Test::account;
using HV::Test::Baresip;
using HV::Test::BaresipOptions;
using HV::Test::kAlice;
using HV::Test::kBob;
using HV::Test::kFarEndTone;
using HV::Test::pjsipScenario;
using HV::Test::Sipp;
using HV::Test::SippOptions;
using HV::Test::TempDir;

namespace {

const char* const kDtmfCapture = "/usr/share/sip-tester/dtmf_2833_5.pcap";

// How long a late, unwanted event gets to show up once a call is over.
constexpr auto kSettle = 500ms;

class PJSIPCallEventsTest : public HV::Test::PJSIPEngineSuite {
protected:
    // The call events raised for one call from index `from` on, by name, in order.
    static std::vector<std::string> eventsOf(int callId, std::size_t from)
    {
        static const std::set<std::string> callEvents = {"incomingCall", "acceptedCall", "declinedCall",
                                                         "finishedCall", "ringingCall",  "calleeNotFound"};
        std::vector<std::string> names;
        for (const std::string& line : events().linesFrom(from)) {
            std::istringstream words(line);
            std::string name;
            int id = -1;
            if (words >> name >> id && id == callId && callEvents.count(name))
                names.push_back(name);
        }
        return names;
    }

    // A copy of a scenario in the test's folder with one status line put in
    // place of another; empty when the scenario does not hold `line`.
    std::string withStatusLine(const std::string& name, const std::string& line, const std::string& replacement)
    {
        std::string text;
        if (!HV::Test::readTextFile(pjsipScenario(name), text))
            return {};
        const std::size_t at = text.find("SIP/2.0 " + line + "\n");
        if (at == std::string::npos)
            return {};
        text.replace(at + 8, line.size(), replacement);
        const std::string path = m_folder.file(name);
        return HV::Test::writeTextFile(path, text) ? path : std::string();
    }

    TempDir m_folder{"hv-call-events"};
};

std::string describe(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return "[" + text + "]";
}

TEST_F(PJSIPCallEventsTest, OutgoingCallRaisesTheEventsOfTheFarEndsAnswer)
{
    // The far ends, each with the status line it sends as it stands.
    struct FarEnd {
        const char* scenario;
        const char* statusLine;
    };
    const FarEnd ringing{"ring-cancelled.xml", "180 Ringing"};
    const FarEnd refusing{"refuse.xml", "404 Not Found"};
    struct Case {
        FarEnd farEnd;
        const char* statusLine;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {ringing, "180 Ringing", {"ringingCall", "finishedCall"}},
        {ringing, "183 Session Progress", {"ringingCall", "finishedCall"}},
        {refusing, "404 Not Found", {"calleeNotFound"}},
        {refusing, "486 Busy Here", {"finishedCall"}},
        {refusing, "603 Decline", {"finishedCall"}},
    };
    const int alice = create(account(kAlice, Transport::UDP, ""));
    ASSERT_GE(alice, 0);

    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.farEnd.scenario) + " with " + c.statusLine);
        SippOptions far;
        far.scenario = withStatusLine(c.farEnd.scenario, c.farEnd.statusLine, c.statusLine);
        far.timeout = 20s;
        ASSERT_FALSE(far.scenario.empty());
        const std::unique_ptr<Sipp> sipp = startSipp(far);
        ASSERT_TRUE(sipp);

        const std::size_t from = events().mark();
        const auto call = engine()->makeCall(alice, Callee{"dave", "127.0.0.1:" + std::to_string(sipp->sipPort())});
        ASSERT_TRUE(call.status().isSuccess()) << call.status();
        const int callId = call.get().callId;
        if (c.farEnd.scenario == ringing.scenario) {
            ASSERT_NE(events().waitFor(callLine("ringingCall", callId), 10s, from), "") << events().dump();
            // A ringing call is cancelled; the far end ends it with 487.
            EXPECT_TRUE(engine()->hangupCall(callId).isSuccess());
        }
        EXPECT_NE(events().waitFor(callLine(c.expected.back(), callId), 10s, from), "") << events().dump();
        EXPECT_TRUE(sipp->finish()) << sipp->describe();
        std::this_thread::sleep_for(kSettle);
        EXPECT_EQ(eventsOf(callId, from), c.expected) << describe(eventsOf(callId, from));
    }
}

// A far end that declines at once may end the call before the dial has read
// its information: the dial still gives the call, whose end follows.
TEST_F(PJSIPCallEventsTest, ACallTheFarEndDeclinesAtOnceIsStillMade)
{
    constexpr unsigned kCalls = 40;
    const int alice = create(account(kAlice, Transport::UDP, ""));
    ASSERT_GE(alice, 0);
    SippOptions far;
    far.scenario = withStatusLine("refuse.xml", "404 Not Found", "603 Decline");
    far.calls = kCalls;
    ASSERT_FALSE(far.scenario.empty());
    const std::unique_ptr<Sipp> sipp = startSipp(far);
    ASSERT_TRUE(sipp);
    const Callee dave{"dave", "127.0.0.1:" + std::to_string(sipp->sipPort())};
    for (unsigned n = 0; n < kCalls; ++n) {
        SCOPED_TRACE(n);
        const std::size_t from = events().mark();
        const auto call = engine()->makeCall(alice, dave);
        ASSERT_TRUE(call.status().isSuccess()) << call.status();
        EXPECT_EQ(call.get().to, "sip:dave@" + dave.m_domain + ";transport=UDP");
        EXPECT_NE(call.get().from.find("sip:alice@"), std::string::npos) << call.get().from;
        ASSERT_NE(events().waitFor(callLine("finishedCall", call.get().callId), 10s, from), "") << events().dump();
    }
    EXPECT_TRUE(sipp->finish()) << sipp->describe();
}

TEST_F(PJSIPCallEventsTest, IncomingCallCancelledByTheCallerIsFinished)
{
    const int alice = create(account(kAlice, Transport::UDP, ""));
    ASSERT_GE(alice, 0);
    Sipp sipp;
    const std::size_t from = events().mark();
    ASSERT_TRUE(sipp.start(sippCaller(alice, "call-cancelled.xml")));
    ASSERT_NE(events().waitFor("incomingCall", 10s, from), "") << events().dump();
    const int callId = events().lastIncoming().callId;
    EXPECT_TRUE(engine()->ringCall(callId).isSuccess());
    EXPECT_NE(events().waitFor(callLine("finishedCall", callId), 10s, from), "") << events().dump();
    // The caller saw 180, its CANCEL confirmed and the INVITE ended with 487.
    EXPECT_TRUE(sipp.finish()) << sipp.describe();
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(eventsOf(callId, from), (std::vector<std::string>{"incomingCall", "finishedCall"}))
        << describe(eventsOf(callId, from));
}

TEST_F(PJSIPCallEventsTest, RejectedIncomingCallSendsTheReasonAndIsReportedTwice)
{
    struct Case {
        unsigned reason;
        std::vector<std::string> expected; // after incomingCall, in any order
    };
    const Case cases[] = {
        {403, {"finishedCall", "finishedCall"}},
        {499, {"finishedCall", "finishedCall"}},
        {603, {"declinedCall", "finishedCall"}},
    };
    const int alice = create(account(kAlice, Transport::UDP, ""));
    ASSERT_GE(alice, 0);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        Sipp sipp;
        const std::size_t from = events().mark();
        ASSERT_TRUE(sipp.start(sippCaller(alice, "call-rejected.xml")));
        ASSERT_NE(events().waitFor("incomingCall", 10s, from), "") << events().dump();
        const int callId = events().lastIncoming().callId;
        EXPECT_TRUE(engine()->ringCall(callId).isSuccess());
        EXPECT_TRUE(engine()->rejectCall(callId, c.reason).isSuccess());
        EXPECT_TRUE(sipp.finish()) << sipp.describe();
        const std::string messages = sipp.messages();
        EXPECT_NE(messages.find("SIP/2.0 " + std::to_string(c.reason) + " "), std::string::npos) << messages;
        EXPECT_EQ(messages.find("SIP/2.0 200"), std::string::npos) << messages;

        std::this_thread::sleep_for(kSettle);
        std::vector<std::string> names = eventsOf(callId, from);
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.front(), "incomingCall") << describe(names);
        names.erase(names.begin());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.expected) << describe(eventsOf(callId, from));
    }
}

TEST_F(PJSIPCallEventsTest, ReceivedDigitPlaysItsToneLocallyAndRaisesNoEvent)
{
    ASSERT_TRUE(std::filesystem::exists(kDtmfCapture)) << kDtmfCapture << " is missing (package sip-tester)";
    const int alice = create(account(kAlice, Transport::UDP, ""));
    ASSERT_GE(alice, 0);

    // The caller sends "5" 1.5 s after the call is up and no sound at all:
    // whatever reaches our speakers comes from the engine's tone generators.
    const auto recording = daemon()->startRecording("speakers.monitor", 8000);
    ASSERT_TRUE(recording && recording->waitForSamples(1, 10s));
    Sipp sipp;
    const std::size_t from = events().mark();
    ASSERT_TRUE(sipp.start(sippCaller(alice, "call-dtmf.xml")));
    ASSERT_NE(events().waitFor("incomingCall", 10s, from), "") << events().dump();
    const int callId = events().lastIncoming().callId;
    EXPECT_TRUE(engine()->ringCall(callId).isSuccess());
    EXPECT_TRUE(engine()->acceptCall(callId).isSuccess());
    EXPECT_NE(events().waitFor(callLine("acceptedCall", callId), 10s, from), "") << events().dump();
    // The digit comes 1.5 s after the call is up, its tone as soon as the
    // engine plays it: recorded until both its frequencies stand out and a
    // second more, however late that is.
    const auto toneHeard = [](const std::vector<std::int16_t>& samples) {
        return HV::Test::peakToneLevel(samples, 8000, 770) > 0.05 &&
               HV::Test::peakToneLevel(samples, 8000, 1336) > 0.05;
    };
    const auto deadline = HV::Test::deadlineAfter(60s);
    std::size_t toneAt = 0;
    while ((toneAt == 0 || recording->samples() < toneAt + 8000) && std::chrono::steady_clock::now() < deadline) {
        if (!recording->waitForSamples(recording->samples() + 2000, 10s))
            break;
        if (toneAt == 0 && toneHeard(recording->recorded()))
            toneAt = recording->samples();
    }
    const std::vector<std::int16_t> heard = recording->finish();
    ASSERT_GT(heard.size(), 8000u);
    // The pair of "5", clearly above the neighbouring rows and columns.
    const double low = HV::Test::peakToneLevel(heard, 8000, 770);
    const double high = HV::Test::peakToneLevel(heard, 8000, 1336);
    ASSERT_GT(low, 0.05);
    ASSERT_GT(high, 0.05);
    for (const double row : {697.0, 852.0})
        EXPECT_LT(HV::Test::peakToneLevel(heard, 8000, row), low / 4) << row;
    for (const double column : {1209.0, 1477.0})
        EXPECT_LT(HV::Test::peakToneLevel(heard, 8000, column), high / 4) << column;

    EXPECT_TRUE(engine()->hangupCall(callId).isSuccess());
    EXPECT_NE(events().waitFor(callLine("finishedCall", callId), 10s, from), "") << events().dump();
    EXPECT_TRUE(sipp.finish()) << sipp.describe();
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(eventsOf(callId, from), (std::vector<std::string>{"incomingCall", "acceptedCall", "finishedCall"}))
        << describe(eventsOf(callId, from));
}

// A port of the conference bridge that, while armed, holds the bridge's
// clock inside its frame, and so the bridge's lock: as a bridge busy with a
// slow port or a blocked send holds it.
class BridgeStall {
public:
    static constexpr auto kHoldLimit = 20s;

    BridgeStall()
    {
        m_pool = pjsua_pool_create("bridge-stall", 512, 512);
        pj_str_t name = pj_str(const_cast<char*>("bridge-stall"));
        pjmedia_port_info_init(&m_port.base.info, &name, PJMEDIA_SIG_CLASS_PORT_AUD('S', 'T'), 8000, 1, 16, 160);
        m_port.base.get_frame = &BridgeStall::getFrame;
        m_port.self = this;
        if (m_pool && pjsua_conf_add_port(m_pool, &m_port.base, &m_slot) == PJ_SUCCESS &&
            pjsua_conf_connect(m_slot, 0) != PJ_SUCCESS) {
            pjsua_conf_remove_port(m_slot);
            m_slot = PJSUA_INVALID_ID;
        }
    }
    ~BridgeStall()
    {
        release();
        if (m_slot != PJSUA_INVALID_ID)
            pjsua_conf_remove_port(m_slot);
        if (m_pool)
            pj_pool_release(m_pool);
    }

    bool isInBridge() const { return m_slot != PJSUA_INVALID_ID; }

    // Arms the port and waits until the bridge's clock is held in it.
    bool hold(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_armed = true;
        return m_changed.wait_for(lock, timeout, [this] { return m_holding; });
    }
    void release()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_armed = false;
        }
        m_changed.notify_all();
    }

private:
    struct Port {
        pjmedia_port base;
        BridgeStall* self;
    };

    static pj_status_t getFrame(pjmedia_port* port, pjmedia_frame* frame)
    {
        BridgeStall* const self = reinterpret_cast<Port*>(port)->self;
        std::unique_lock<std::mutex> lock(self->m_mutex);
        if (self->m_armed) {
            self->m_holding = true;
            self->m_changed.notify_all();
            self->m_changed.wait_for(lock, kHoldLimit, [self] { return !self->m_armed; });
            self->m_holding = false;
        }
        frame->type = PJMEDIA_FRAME_TYPE_NONE;
        frame->size = 0;
        return PJ_SUCCESS;
    }

    pj_pool_t* m_pool = nullptr;
    Port m_port{};
    pjsua_conf_port_id m_slot = PJSUA_INVALID_ID;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_armed = false;
    bool m_holding = false;
};

// A call becomes confirmed while the bridge is busy: making its tone
// generators waits for the bridge, and a digit received meanwhile on a media
// thread (which holds its RTP socket's lock, which pjsua's teardown of
// another call waits for under pjsua's lock) must not wait behind it.
TEST_F(PJSIPCallEventsTest, AReceivedDigitDoesNotWaitWhileTheBridgeHoldsUpANewCall)
{
    const int alice = create(account(kAlice, Transport::UDP, ""));
    ASSERT_GE(alice, 0);
    BridgeStall stall;
    ASSERT_TRUE(stall.isInBridge());

    Sipp sipp;
    const std::size_t from = events().mark();
    ASSERT_TRUE(sipp.start(sippCaller(alice, "late-ack.xml")));
    ASSERT_NE(events().waitFor("incomingCall", 10s, from), "") << events().dump();
    const int callId = events().lastIncoming().callId;
    EXPECT_TRUE(engine()->ringCall(callId).isSuccess());
    ASSERT_TRUE(engine()->acceptCall(callId).isSuccess());
    // The caller holds its ACK back for 2 s: the bridge is held before it comes.
    ASSERT_TRUE(stall.hold(10s));
    const bool confirmed = HV::Test::waitFor(
        [callId] {
            pjsua_call_info info;
            return pjsua_call_get_info(callId, &info) == PJ_SUCCESS && info.state == PJSIP_INV_STATE_CONFIRMED;
        },
        10s);
    // The confirmation goes on to the tone generators, which wait for the bridge.
    std::this_thread::sleep_for(kSettle);
    auto digit = std::async(std::launch::async, [callId] { HV::onDtmfDigit(callId, '5'); });
    const bool digitReturned = digit.wait_for(10s) == std::future_status::ready;
    stall.release();
    digit.wait();
    EXPECT_TRUE(confirmed);
    EXPECT_TRUE(digitReturned) << "a received digit waited for the bridge";

    EXPECT_NE(events().waitFor(callLine("acceptedCall", callId), 10s, from), "") << events().dump();
    EXPECT_TRUE(engine()->hangupCall(callId).isSuccess());
    EXPECT_NE(events().waitFor(callLine("finishedCall", callId), 10s, from), "") << events().dump();
    EXPECT_TRUE(sipp.finish()) << sipp.describe();
}

TEST_F(PJSIPCallEventsTest, SwitchingThePlaybackDeviceMovesTheCallsSound)
{
    engine()->refreshDevices();
    const int speakers = deviceIdOf("Speakers");
    const int headset = deviceIdOf("USB Headset");
    ASSERT_GE(speakers, 0) << engine()->devices();
    ASSERT_GE(headset, 0) << engine()->devices();
    ASSERT_EQ(engine()->activePlaybackDevice().get(), speakers);

    // Speakers and echo cancellation as they were, also when the test fails.
    const bool echoCancellation = engine()->autoEchoCancellation();
    struct Restore {
        int speakers;
        bool echoCancellation;
        ~Restore()
        {
            engine()->activatePlaybackDevice(speakers);
            engine()->setAutoEchoCancellation(echoCancellation);
        }
    } restore{speakers, echoCancellation};
    ASSERT_TRUE(engine()->setAutoEchoCancellation(true).isSuccess());

    BaresipOptions options{kBob, kamailio()->address()};
    options.toneHz = kFarEndTone;
    Baresip bob(options);
    ASSERT_TRUE(bob.start());
    const int alice = registered(kAlice);
    ASSERT_GE(alice, 0);
    const std::size_t from = events().mark();
    const auto call = engine()->makeCall(alice, Callee{kBob.user, kBob.domain});
    ASSERT_TRUE(call.status().isSuccess()) << call.status();
    const int callId = call.get().callId;
    ASSERT_NE(events().waitFor(callLine("acceptedCall", callId), 15s, from), "") << events().dump();

    EXPECT_GT(HV::Test::toneLevel(daemon()->recordTone("speakers.monitor", 8000, kFarEndTone, 1s), 8000, kFarEndTone),
              0.01);

    EXPECT_TRUE(engine()->activatePlaybackDevice(headset).isSuccess());
    EXPECT_EQ(engine()->activePlaybackDevice().get(), headset);
    EXPECT_TRUE(engine()->autoEchoCancellation());
    EXPECT_GT(HV::Test::toneLevel(daemon()->recordTone("headset.monitor", 8000, kFarEndTone, 1s), 8000, kFarEndTone),
              0.01);
    EXPECT_LT(HV::Test::toneLevel(daemon()->record("speakers.monitor", 8000, 1s), 8000, kFarEndTone), 0.002);
    EXPECT_TRUE(engine()->autoEchoCancellation());
    EXPECT_TRUE(events().linesFrom(from, callLine("finishedCall", callId)).empty()) << events().dump();

    EXPECT_TRUE(engine()->hangupCall(callId).isSuccess());
    EXPECT_NE(events().waitFor(callLine("finishedCall", callId), 10s, from), "") << events().dump();
}

} // namespace
