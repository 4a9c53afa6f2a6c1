// The SDK event loop: its 300 ms task cadence, bounded waits, and nothing run
// once it is destroyed.

#include "HVCounterPathEngineService.h"

#include "HVCounterPathTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using HV::Test::CounterPath::eventually;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(CounterPathEventLoopTest, TasksTurnEvery300MsCountedFromTheEndOfTheLastRun)
{
    HV::CounterPathEventLoop loop;
    std::mutex mutex;
    std::vector<Clock::time_point> starts;
    std::vector<Clock::time_point> ends;
    const Clock::time_point added = Clock::now();
    const auto task = loop.addTask([&] {
        const auto start = Clock::now();
        std::this_thread::sleep_for(50ms); // the task's own duration
        std::lock_guard<std::mutex> lock(mutex);
        starts.push_back(start);
        ends.push_back(Clock::now());
    });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return starts.size() >= 3;
    }));
    loop.removeTask(task);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_GE(starts[0] - added, 300ms);
    for (std::size_t i = 1; i < starts.size(); ++i)
        EXPECT_GE(starts[i] - ends[i - 1], 300ms) << "run " << i;
}

TEST(CounterPathEventLoopTest, WaitForEndsAtItsBound)
{
    HV::CounterPathEventLoop loop;
    // Off the loop: a condition that holds at once; one that never holds.
    EXPECT_TRUE(loop.waitFor([] { return true; }, 1s));
    auto start = Clock::now();
    std::atomic<int> evaluations{0};
    EXPECT_FALSE(loop.waitFor(
        [&] {
            ++evaluations;
            return !loop.isLoopThread();
        },
        250ms));
    EXPECT_GE(Clock::now() - start, 250ms);
    EXPECT_GE(evaluations.load(), 2);

    // On the loop, queued work runs meanwhile; the bound holds as well.
    bool flag = false; // loop thread only
    loop.post([&] { flag = true; });
    EXPECT_TRUE(loop.call<bool>([&] { return loop.waitFor([&] { return flag; }, 5s); }));
    start = Clock::now();
    EXPECT_FALSE(loop.call<bool>([&] { return loop.waitFor([] { return false; }, 200ms); }));
    EXPECT_GE(Clock::now() - start, 200ms);

    // A stopped loop answers nothing: the wait fails at once.
    loop.destroy();
    start = Clock::now();
    EXPECT_FALSE(loop.waitFor([] { return true; }, 10s));
    EXPECT_LT(Clock::now() - start, 10s);
}

TEST(CounterPathEventLoopTest, NothingRunsOnceDestroyed)
{
    HV::CounterPathEventLoop loop;
    std::atomic<int> runs{0};
    loop.addTask([&] { ++runs; });
    ASSERT_TRUE(eventually([&] { return runs.load() >= 1; }));
    loop.destroy();
    const int atDestroy = runs.load();
    std::atomic<int> late{0};
    loop.addTask([&] { ++late; });
    loop.post([&] { ++late; });
    std::this_thread::sleep_for(700ms); // two periods
    EXPECT_EQ(runs.load(), atDestroy);
    EXPECT_EQ(late.load(), 0);
}

} // namespace
