#include "HVBaseEventLoop.h"

#include <boost/optional/optional_io.hpp>
#include <boost/thread/exceptions.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr auto kInterval = std::chrono::milliseconds(20);
constexpr auto kPatience = std::chrono::seconds(20);

// Polls until condition holds or the patience runs out.
template <typename Condition>
bool eventually(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Holds the loop thread inside one work item until opened.
class Gate {
public:
    std::function<void()> blocker()
    {
        return [this] { m_opened.wait(); };
    }
    void open() { m_promise.set_value(); }

private:
    std::promise<void> m_promise;
    std::shared_future<void> m_opened = m_promise.get_future().share();
};

class EventLoopTest : public ::testing::Test {
protected:
    HV::EventLoop loop{kInterval};
};

TEST_F(EventLoopTest, PostsFromManyThreadsRunOnTheLoopThreadInTheirOrder)
{
    constexpr int kThreads = 8;
    constexpr int kPosts = 2000;
    std::vector<std::vector<int>> seen(kThreads); // written on the loop thread only
    std::atomic<int> offLoop{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPosts; ++i) {
                loop.post([&, t, i] {
                    if (!loop.isLoopThread())
                        ++offLoop;
                    seen[t].push_back(i);
                });
            }
        });
    }
    for (auto& poster : posters)
        poster.join();
    loop.call<void>([] {});

    EXPECT_EQ(offLoop.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPosts));
        for (int i = 0; i < kPosts; ++i)
            ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
}

TEST_F(EventLoopTest, PostOffTheLoopReturnsBeforeTheWorkRuns)
{
    Gate gate;
    loop.post(gate.blocker());
    std::atomic<bool> ran{false};
    loop.post([&] { ran = true; });
    EXPECT_FALSE(ran.load());
    gate.open();
    loop.call<void>([] {});
    EXPECT_TRUE(ran.load());
}

// On the loop thread post runs its work at once, defer after the work in
// progress and what was queued before.
TEST_F(EventLoopTest, PostOnTheLoopRunsAtOnceDeferAfterQueuedWork)
{
    struct Case {
        const char* name;
        void (HV::EventLoop::*handOver)(std::function<void()>);
        std::vector<std::string> order;
    };
    const std::vector<Case> cases{
        {"post", &HV::EventLoop::post, {"handed inside", "after hand-over", "queued earlier"}},
        {"defer", &HV::EventLoop::defer, {"after hand-over", "queued earlier", "handed inside"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gate gate;
        std::vector<std::string> order; // loop thread only
        loop.post([&] {
            gate.blocker()();
            (loop.*c.handOver)([&] { order.push_back("handed inside"); });
            order.push_back("after hand-over");
        });
        loop.post([&] { order.push_back("queued earlier"); });
        gate.open();
        // The first call may be queued before the work hands over, the
        // second only after: it returns once all of it has run.
        loop.call<void>([] {});
        loop.call<void>([] {});
        EXPECT_EQ(order, c.order);
    }
}

// What the work of a call hands to the loop to run later has run when call
// returns or throws, however long it takes: deferred on the loop thread, or
// from the thread of another loop whose call the work waits for; and so has
// work queued before it (a post from another thread), in queue order.
TEST_F(EventLoopTest, CallReturnsOnceWhatItsWorkHandedOverHasRun)
{
    HV::EventLoop other{kInterval};
    struct Case {
        const char* name;
        bool fromOtherLoop;
        bool throws;
    };
    for (const Case& c : {Case{"deferred on the loop", false, false}, Case{"deferred on the loop", false, true},
                          Case{"deferred from another loop's call", true, false}}) {
        SCOPED_TRACE(std::string(c.name) + (c.throws ? ", throwing work" : ""));
        std::mutex mutex;
        std::vector<std::string> order;
        const auto note = [&](const std::string& entry) {
            const std::lock_guard<std::mutex> lock(mutex);
            order.push_back(entry);
        };
        const auto deferSlowWork = [&] {
            loop.defer([&] {
                std::this_thread::sleep_for(100ms);
                note("deferred");
            });
        };
        std::promise<void> posted;
        std::thread poster;
        const auto work = [&] {
            poster = std::thread([&] {
                loop.post([&] { note("posted before"); });
                posted.set_value();
            });
            posted.get_future().wait();
            if (c.fromOtherLoop)
                other.call<void>(deferSlowWork);
            else
                deferSlowWork();
            note("work");
            if (c.throws)
                throw std::runtime_error("work failed");
        };
        if (c.throws)
            EXPECT_THROW(loop.call<void>(work), std::runtime_error);
        else
            loop.call<void>(work);
        {
            const std::lock_guard<std::mutex> lock(mutex);
            EXPECT_EQ(order, (std::vector<std::string>{"work", "posted before", "deferred"}));
        }
        poster.join();
        // Nothing of this case is left to run.
        loop.call<void>([] {});
    }
}

// A call waits for what its own work set off, never for what other work hands
// over meanwhile: another thread keeps the loop busy with reports, each of
// which hands over a further item (as a report's log record does), holding at
// most kBacklog reports in the queue. The call's own chain of hand-overs runs
// behind a few such backlogs, not behind the whole flood.
TEST_F(EventLoopTest, ACallWaitsForItsOwnHandOversNotForAFloodFromAnotherThread)
{
    HV::EventLoop other{kInterval};
    constexpr int kBacklog = 2000;
    constexpr int kFlood = 25 * kBacklog;
    const auto busy = [] {
        const auto until = std::chrono::steady_clock::now() + 20us;
        while (std::chrono::steady_clock::now() < until) {
        }
    };
    for (const bool fromOtherLoop : {false, true}) {
        SCOPED_TRACE(fromOtherLoop ? "handed over from another loop's call" : "deferred on the loop");
        std::atomic<int> posted{0};
        std::atomic<int> ran{0};
        std::atomic<bool> stop{false};
        std::thread flood([&] {
            while (!stop && posted < kFlood) {
                if (posted - ran >= kBacklog) {
                    std::this_thread::yield();
                    continue;
                }
                ++posted;
                loop.post([&] {
                    busy();
                    ++ran;
                    loop.defer([] {});
                });
            }
        });
        ASSERT_TRUE(eventually([&] { return posted - ran >= kBacklog / 2; }));

        std::vector<std::string> order; // loop thread only
        const auto chain = [&] {
            order.push_back("handed over");
            loop.defer([&] { order.push_back("handed over by that"); });
        };
        const int ranBefore = ran;
        loop.call<void>([&] {
            if (fromOtherLoop)
                other.call<void>([&] { loop.post(chain); });
            else
                loop.defer(chain);
            order.push_back("work");
        });
        const int ranDuring = ran - ranBefore;
        stop = true;
        flood.join();

        EXPECT_EQ(order, (std::vector<std::string>{"work", "handed over", "handed over by that"}));
        EXPECT_LT(ranDuring, 10 * kBacklog) << "of a flood of " << posted.load();
        loop.call<void>([] {});
    }
}

// Two threads call the loop: the first call's work hands over an item that
// comes round again until the second call's work has run, which hands over
// long work of its own. The first call is answered once its own item has run,
// while the second's long work still runs: no call's wait holds another
// call's work inside it.
TEST_F(EventLoopTest, ACallIsAnsweredAtTheEndOfItsOwnWorkWhileAnotherCallsWorkRuns)
{
    std::atomic<bool> secondRan{false};
    std::atomic<bool> firstAnswered{false};
    std::atomic<bool> longWorkEnded{false};
    std::mutex mutex;
    std::vector<std::string> order;
    const auto note = [&](const std::string& entry) {
        const std::lock_guard<std::mutex> lock(mutex);
        order.push_back(entry);
    };
    std::thread second;
    std::function<void()> ownItem = [&] {
        if (!secondRan) {
            std::this_thread::yield();
            loop.defer(ownItem);
            return;
        }
        note("first's own work ended");
    };
    loop.call<void>([&] {
        second = std::thread([&] {
            loop.call<void>([&] {
                secondRan = true;
                loop.defer([&] {
                    // The second call's long work: it lasts until the first
                    // call is answered, or for the patience.
                    eventually([&] { return firstAnswered.load(); });
                    note("second's long work ended");
                    longWorkEnded = true;
                });
            });
            note("second answered");
        });
        loop.defer(ownItem);
    });
    note("first answered");
    EXPECT_FALSE(longWorkEnded.load());
    firstAnswered = true;
    second.join();
    EXPECT_EQ(order, (std::vector<std::string>{"first's own work ended", "first answered", "second's long work ended",
                                               "second answered"}));
}

TEST_F(EventLoopTest, CallReturnsTheResultWithItsEffectsVisible)
{
    int effect = 0; // plain int: call must publish it
    EXPECT_EQ(loop.call<std::string>([&] {
        effect = 42;
        return std::string("result");
    }),
              "result");
    EXPECT_EQ(effect, 42);
    loop.call<void>([&] { effect = 7; });
    EXPECT_EQ(effect, 7);
    EXPECT_EQ(loop.call<boost::optional<int>>([] { return boost::optional<int>(3); }), 3);
}

TEST_F(EventLoopTest, ExceptionsGoBackToTheCallerAndNeverEndTheLoopThread)
{
    const auto loopThread = loop.call<std::thread::id>([] { return std::this_thread::get_id(); });
    try {
        loop.call<int>([]() -> int { throw std::runtime_error("boom"); });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "boom");
    }
    loop.post([] { throw std::logic_error("dropped"); });
    loop.post([] { throw 17; });
    EXPECT_THROW(loop.call<void>([] { throw std::out_of_range("range"); }), std::out_of_range);
    EXPECT_EQ(loop.call<std::thread::id>([] { return std::this_thread::get_id(); }), loopThread);
}

TEST_F(EventLoopTest, CallOnTheLoopThreadRunsAtOnce)
{
    std::promise<int> result;
    loop.post([&] { result.set_value(loop.call<int>([] { return 5; }) + 1); });
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(future.get(), 6);
}

TEST_F(EventLoopTest, ManyThreadsCallAtOnce)
{
    constexpr int kThreads = 8;
    constexpr int kCalls = 300;
    int counter = 0; // loop thread only
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                const int value = t * kCalls + i;
                if (loop.call<int>([&counter, value] {
                        ++counter;
                        return value;
                    }) != value)
                    ++wrong;
            }
        });
    }
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(loop.call<int>([&] { return counter; }), kThreads * kCalls);
}

TEST_F(EventLoopTest, WaitForOffTheLoop)
{
    const auto start = std::chrono::steady_clock::now();
    loop.waitFor([] { return true; });
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

    int evaluations = 0; // loop thread only
    loop.waitFor([&] { return ++evaluations == 3; });
    EXPECT_EQ(loop.call<int>([&] { return evaluations; }), 3);
}

// The loop answers the first evaluation only after the bound has passed: the
// wait evaluates once more before it gives up, and sees what holds by then.
TEST_F(EventLoopTest, ABoundedWaitOffTheLoopEvaluatesOnceMoreAfterItsDeadline)
{
    Gate gate;
    loop.post(gate.blocker());
    std::thread opener([&] {
        std::this_thread::sleep_for(300ms);
        gate.open();
    });
    int evaluations = 0; // loop thread only
    EXPECT_TRUE(loop.waitFor([&] { return ++evaluations == 2; }, 100ms));
    opener.join();
    EXPECT_EQ(loop.call<int>([&] { return evaluations; }), 2);
}

TEST_F(EventLoopTest, WaitForOnTheLoopRunsQueuedWorkMeanwhile)
{
    Gate gate;
    bool flag = false; // loop thread only
    std::vector<std::string> order;
    loop.post([&] {
        gate.blocker()();
        loop.waitFor([&] { return flag; });
        order.push_back("waited");
    });
    loop.post([&] {
        flag = true;
        order.push_back("set");
    });
    gate.open();
    ASSERT_TRUE(eventually([&] { return loop.call<std::size_t>([&] { return order.size(); }) == 2; }));
    EXPECT_EQ(order, (std::vector<std::string>{"set", "waited"}));
}

TEST_F(EventLoopTest, TasksRepeatOnTheLoopUntilRemoved)
{
    std::atomic<int> runs{0};
    std::atomic<int> offLoop{0};
    const auto handle = loop.addTask([&] {
        if (!loop.isLoopThread())
            ++offLoop;
        ++runs;
    });
    ASSERT_TRUE(eventually([&] { return runs.load() >= 3; }));
    loop.removeTask(handle);
    loop.call<void>([] {}); // a run under way has ended
    const int stopped = runs.load();
    std::this_thread::sleep_for(kInterval * 5);
    EXPECT_EQ(runs.load(), stopped);
    EXPECT_EQ(offLoop.load(), 0);
    EXPECT_FALSE(*handle);
}

TEST_F(EventLoopTest, TaskRemovedAtOnceNeverRunsAndAThrowingTaskGoesOn)
{
    std::atomic<int> removedRuns{0};
    loop.removeTask(loop.addTask([&] { ++removedRuns; }));

    std::atomic<int> throwingRuns{0};
    const auto throwing = loop.addTask([&] {
        ++throwingRuns;
        throw std::runtime_error("task failed");
    }, 5ms);
    ASSERT_TRUE(eventually([&] { return throwingRuns.load() >= 3; }));
    loop.removeTask(throwing);
    std::this_thread::sleep_for(kInterval * 3);
    EXPECT_EQ(removedRuns.load(), 0);
}

TEST_F(EventLoopTest, DestroyDropsQueuedWorkAndReleasesWaitingCallers)
{
    Gate gate;
    std::atomic<int> queuedRuns{0};
    loop.post(gate.blocker());
    for (int i = 0; i < 100; ++i)
        loop.post([&] { ++queuedRuns; });

    std::promise<std::string> callerSaw;
    std::thread caller([&] {
        try {
            loop.call<void>([&] { ++queuedRuns; });
            callerSaw.set_value("ran");
        } catch (const std::runtime_error& e) {
            callerSaw.set_value(e.what());
        }
    });
    std::thread destroyer([&] { loop.destroy(); });
    ASSERT_TRUE(eventually([&] { return loop.isStopped(); }));
    gate.open();
    destroyer.join();
    caller.join();

    EXPECT_EQ(callerSaw.get_future().get(), "The event loop is stopped");
    EXPECT_EQ(queuedRuns.load(), 0);

    loop.post([&] { ++queuedRuns; });
    EXPECT_THROW(loop.call<void>([] {}), std::runtime_error);
    loop.destroy();
    std::this_thread::sleep_for(kInterval);
    EXPECT_EQ(queuedRuns.load(), 0);
}

TEST_F(EventLoopTest, DestroyOnTheLoopThreadThrows)
{
    EXPECT_THROW(loop.call<void>([&] { loop.destroy(); }), boost::thread_resource_error);
    EXPECT_TRUE(loop.isStopped());
}

TEST(BaseEventLoopTest, OneLoopPerTag)
{
    using MainLoop = HV::BaseEventLoop<HV::__MainEventLoop>;
    using CounterPathLoop = HV::BaseEventLoop<HV::__CounterPathEventLoop>;
    EXPECT_EQ(MainLoop::instance(), MainLoop::instance());
    const auto mainThread = MainLoop::instance()->call<std::thread::id>([] { return std::this_thread::get_id(); });
    const auto counterPathThread =
        CounterPathLoop::instance()->call<std::thread::id>([] { return std::this_thread::get_id(); });
    EXPECT_NE(mainThread, counterPathThread);
    EXPECT_EQ(HV::EventLoopTraits<HV::__MainEventLoop>::taskInterval, std::chrono::seconds(120));
    EXPECT_EQ(HV::EventLoopTraits<HV::__CounterPathEventLoop>::taskInterval, 300ms);
}

} // namespace
