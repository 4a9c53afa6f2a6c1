#include "HVLogCleanup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Waits up to 10 s for a condition.
template <typename Condition>
bool eventually(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// What the detached thread shares with the test; it outlives either side.
struct Probe {
    std::atomic<int> passes{0};
    std::atomic<bool> release{true};
};

// A pass that counts and, unless released, blocks; the thread holds the
// returned token until it ends.
HV::LogCleanupThread::Pass countingPass(const std::shared_ptr<Probe>& probe,
                                        std::weak_ptr<void>& threadAlive)
{
    auto token = std::make_shared<int>(0);
    threadAlive = token;
    return [probe, token](const boost::filesystem::path& folder) {
        EXPECT_EQ(folder, "folder");
        ++probe->passes;
        while (!probe->release)
            std::this_thread::sleep_for(1ms);
    };
}

TEST(LogCleanupThreadTest, PassesAtOnceAndThenEveryInterval)
{
    auto probe = std::make_shared<Probe>();
    std::weak_ptr<void> threadAlive;
    {
        HV::LogCleanupThread cleanup("folder", 5ms, countingPass(probe, threadAlive));
        EXPECT_TRUE(eventually([&] { return probe->passes >= 3; }));
    }
    EXPECT_TRUE(eventually([&] { return threadAlive.expired(); }));
}

TEST(LogCleanupThreadTest, StopWakesTheDailyWaitAndEndsTheThread)
{
    auto probe = std::make_shared<Probe>();
    std::weak_ptr<void> threadAlive;
    HV::LogCleanupThread cleanup("folder", HV::LogCleanupThread::kInterval,
                                 countingPass(probe, threadAlive));
    ASSERT_TRUE(eventually([&] { return probe->passes == 1; }));
    cleanup.stop();
    EXPECT_TRUE(eventually([&] { return threadAlive.expired(); }));
    EXPECT_EQ(probe->passes, 1);
}

TEST(LogCleanupThreadTest, StopDoesNotWaitForARunningPass)
{
    auto probe = std::make_shared<Probe>();
    probe->release = false;
    std::weak_ptr<void> threadAlive;
    auto cleanup = std::make_unique<HV::LogCleanupThread>("folder", 1ms, countingPass(probe, threadAlive));
    ASSERT_TRUE(eventually([&] { return probe->passes == 1; }));

    // The pass is still blocked while stop and destruction return.
    cleanup.reset();
    EXPECT_FALSE(threadAlive.expired());

    probe->release = true;
    EXPECT_TRUE(eventually([&] { return threadAlive.expired(); }));
    EXPECT_EQ(probe->passes, 1) << "no pass after stop";
}

TEST(LogCleanupThreadTest, StopWithJoinReturnsOnlyOnceTheThreadHasEnded)
{
    // What a library about to be unloaded needs: none of its code runs after.
    auto probe = std::make_shared<Probe>();
    probe->release = false;
    std::weak_ptr<void> threadAlive;
    HV::LogCleanupThread cleanup("folder", 1ms, countingPass(probe, threadAlive));
    ASSERT_TRUE(eventually([&] { return probe->passes == 1; }));

    // The pass is released at some point around the stop; either way the
    // thread is gone when stop returns.
    std::thread releaser([&] { probe->release = true; });
    cleanup.stop(true);
    EXPECT_TRUE(threadAlive.expired());
    // Released before the stop, the thread may have made more passes; none
    // comes once stop has returned.
    const int passesAtStop = probe->passes;
    releaser.join();
    EXPECT_EQ(probe->passes, passesAtStop);
}

} // namespace
