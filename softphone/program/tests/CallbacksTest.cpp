/*
 * Checks that the callback set made by getCallbacks hands each engine report to its manager on the
 * main loop, whichever thread raises it. The fixture builds an environment whose managers write to
 * a shared Journal and gives it an engine named engine-1. The tests cover order within each
 * raising thread, and when reports raised on the loop itself run. They also check that raising
 * never blocks, how long queued work and the set keep the managers alive, and which engine a
 * network change refreshes.
 */
#include "HVCallbacksFixture.h"

#include <gtest/gtest.h>

#include <boost/weak_ptr.hpp>

#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace HV::Test;
using Strings = std::vector<std::string>;

// A generous bound for raising to finish while the loop is held; a raiser that waited for the loop
// would exceed it.
constexpr auto kPatience = std::chrono::seconds(20);

class CallbacksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        env = makeEnvironment(journal);
        callbacks = getCallbacks(env);
        // The engine is replaced after getCallbacks, yet network changes still refresh engine-1,
        // as the last entry of kAllEvents shows.
        env.m_engine = boost::make_shared<JournalEngine>(journal, "engine-1");
    }
    void TearDown() override
    {
        // Work still queued refers to this journal.
        entriesAfterQueuedWork(journal);
    }

    Journal journal;
    HV::EnvironmentManager::Environment env;
    HV::Engine::Callbacks callbacks;
};

// Each field is distinct so it can be seen in the incoming entry: 2/9 is accountId/callId, and the
// trailing 12 is the duration function's result.
HV::Engine::CallInfo incomingCallInfo()
{
    HV::Engine::CallInfo info;
    info.accountId = 2;
    info.callId = 9;
    info.from = "sip:alice@halvo.test";
    info.to = "sip:bob@halvo.test";
    info.registrarAddress = "127.0.0.1:5060";
    info.duration = [] { return 12u; };
    return info;
}

// Raises each of the eight account and call reports once, in member order.
void raiseAccountAndCallReports(const HV::Engine::Callbacks& callbacks)
{
    callbacks.incomingCall(incomingCallInfo());
    callbacks.registrationSuccess(1, "10.0.0.1:5060");
    callbacks.registrationFailure(1, HV::Status(HV::Status::Code::RegistrationFailed, "408 Request Timeout"));
    callbacks.acceptedCall(3);
    callbacks.declinedCall(4);
    callbacks.finishedCall(5);
    callbacks.ringingCall(6);
    callbacks.calleeNotFound(7);
}

// Raises each of the fourteen members once, in member order.
void raiseAll(const HV::Engine::Callbacks& callbacks)
{
    raiseAccountAndCallReports(callbacks);
    callbacks.captureDeviceVolumeChanged(8, 40, true);
    callbacks.playbackDeviceVolumeChanged(8, 60, false);
    callbacks.ptimeChanged();
    callbacks.silenceSupressionChanged();
    callbacks.devicesChanged();
    callbacks.networkChanged();
}

// These are the entries raiseAll produces, in order. The three device-setting reports each become
// refreshDevices, capture volume reads type 0 and playback volume type 1, and the network change
// names the engine it refreshes.
const Strings kAllEvents = {
    "incoming 2/9 sip:alice@halvo.test sip:bob@halvo.test 127.0.0.1:5060 12",
    "registered 1 10.0.0.1:5060",
    "registrationFailed 1 10 408 Request Timeout",
    "accepted 3",
    "declined 4",
    "finished 5",
    "ringing 6",
    "calleeNotFound 7",
    "volume 8 40 muted type 0",
    "volume 8 60 unmuted type 1",
    "refreshDevices",
    "refreshDevices",
    "refreshDevices",
    "refreshActiveCalls engine-1",
};

TEST_F(CallbacksTest, EveryMemberReachesItsManagerOnTheMainLoop)
{
    // Raised from a thread other than the loop. journal.allOnLoop, read on the loop, confirms that
    // every entry was written there.
    std::thread engineThread([this] { raiseAll(callbacks); });
    engineThread.join();
    EXPECT_EQ(entriesAfterQueuedWork(journal), kAllEvents);
    EXPECT_TRUE(MainLoop::instance()->call<bool>([this] { return journal.allOnLoop; }));
}

TEST_F(CallbacksTest, EventsFromForeignThreadsArriveInTheOrderRaised)
{
    constexpr int kThreads = 6;
    constexpr int kEvents = 300;
    std::vector<std::thread> engineThreads;
    for (int t = 0; t < kThreads; ++t) {
        engineThreads.emplace_back([this, t] {
            for (int i = 0; i < kEvents; ++i) {
                // Worked example: thread 2's seventh pair uses id 200007, and 200007 / 100000 = 2
                // recovers the thread. The factor exceeds kEvents, so ids from different threads
                // never collide.
                const int callId = t * 100000 + i;
                callbacks.ringingCall(callId);
                callbacks.acceptedCall(callId);
            }
        });
    }
    for (auto& thread : engineThreads)
        thread.join();

    const Strings entries = entriesAfterQueuedWork(journal);
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kEvents * 2));
    std::vector<Strings> perThread(kThreads);
    for (const std::string& entry : entries) {
        // The id follows the first space, as in ringing 200007.
        const int callId = std::stoi(entry.substr(entry.find(' ') + 1));
        perThread[callId / 100000].push_back(entry);
    }
    // Order is checked within each thread only; entries from different threads may interleave
    // freely.
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(perThread[t].size(), static_cast<std::size_t>(kEvents * 2));
        for (int i = 0; i < kEvents; ++i) {
            const std::string id = std::to_string(t * 100000 + i);
            ASSERT_EQ(perThread[t][2 * i], "ringing " + id);
            ASSERT_EQ(perThread[t][2 * i + 1], "accepted " + id);
        }
    }
    EXPECT_TRUE(MainLoop::instance()->call<bool>([this] { return journal.allOnLoop; }));
}

TEST_F(CallbacksTest, RaisedOnTheMainLoopTheWorkRunsInsideTheHandler)
{
    // Raised on the loop itself, a device report runs at once instead of being queued, so its
    // entry is already visible before the lambda returns.
    const Strings seenRightAfter = MainLoop::instance()->call<Strings>([this] {
        callbacks.ptimeChanged();
        return journal.entries;
    });
    EXPECT_EQ(seenRightAfter, Strings{"refreshDevices"});
}

// pjsua raises them from inside the operation that makes or changes the
// account or call (a REGISTER or INVITE that fails at once): they run after
// it, yet before the request whose work raised them has its result.
TEST_F(CallbacksTest, AccountAndCallReportsRaisedOnTheMainLoopRunAfterTheHandler)
{
    const Strings seenRightAfter = MainLoop::instance()->call<Strings>([this] {
        raiseAccountAndCallReports(callbacks);
        return journal.entries;
    });
    // None of the eight account and call reports has run yet inside the handler.
    EXPECT_EQ(seenRightAfter, Strings{});
    // Written on the loop before call returned; nothing else is queued.
    EXPECT_EQ(journal.entries, Strings(kAllEvents.begin(), kAllEvents.begin() + 8));
}

TEST_F(CallbacksTest, RaisingNeverWaitsForTheMainLoop)
{
    // LoopGate holds the main loop until open is called, so any raiser that waited for the loop
    // would block here.
    LoopGate gate;
    auto raised = std::async(std::launch::async, [this] { raiseAll(callbacks); });
    ASSERT_EQ(raised.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(journal.entries.empty()); // the loop is still held: nothing ran
    gate.open();
    EXPECT_EQ(entriesAfterQueuedWork(journal), kAllEvents);
}

TEST_F(CallbacksTest, QueuedWorkKeepsItsManagerAlive)
{
    boost::weak_ptr<HV::CallManager> callManager = env.m_callManager;
    {
        LoopGate gate;
        callbacks.finishedCall(11);
        // With both the set and the environment dropped, only the queued finishedCall work still
        // refers to the call manager.
        callbacks = HV::Engine::Callbacks();
        env = HV::EnvironmentManager::Environment();
        EXPECT_FALSE(callManager.expired());
    }
    EXPECT_EQ(entriesAfterQueuedWork(journal), Strings{"finished 11"});
    // Once that work has run and released it, nothing holds the manager any longer.
    EXPECT_TRUE(callManager.expired());
}

TEST_F(CallbacksTest, TheSetKeepsTheThreeManagersAliveButNotTheEnvironment)
{
    boost::weak_ptr<HV::AccountManager> accountManager = env.m_accountManager;
    boost::weak_ptr<HV::CallManager> callManager = env.m_callManager;
    boost::weak_ptr<HV::DeviceManager> deviceManager = env.m_deviceManager;
    boost::weak_ptr<HV::Engine> engine = env.m_engine;
    env = HV::EnvironmentManager::Environment();
    EXPECT_FALSE(accountManager.expired());
    EXPECT_FALSE(callManager.expired());
    EXPECT_FALSE(deviceManager.expired());
    // The engine was held only by the environment.
    EXPECT_TRUE(engine.expired());

    callbacks.registrationSuccess(4, "r");
    callbacks.networkChanged(); // the environment holds no engine now: nothing to refresh
    EXPECT_EQ(entriesAfterQueuedWork(journal), Strings{"registered 4 r"});

    // A copy shares the managers: they expire only after both the copy and the original are
    // dropped.
    HV::Engine::Callbacks copy = callbacks;
    callbacks = HV::Engine::Callbacks();
    EXPECT_FALSE(accountManager.expired());
    copy = HV::Engine::Callbacks();
    EXPECT_TRUE(accountManager.expired());
    EXPECT_TRUE(callManager.expired());
    EXPECT_TRUE(deviceManager.expired());
}

TEST_F(CallbacksTest, NetworkChangeRefreshesTheEngineOfTheMomentItWasRaised)
{
    {
        LoopGate gate;
        callbacks.networkChanged();
        // The first networkChanged, queued behind the gate, still refreshes engine-1, so the
        // engine is taken when the report is raised, not when its work runs.
        env.m_engine = boost::make_shared<JournalEngine>(journal, "engine-2");
    }
    callbacks.networkChanged();
    EXPECT_EQ(entriesAfterQueuedWork(journal), (Strings{"refreshActiveCalls engine-1", "refreshActiveCalls engine-2"}));
}

} // namespace
