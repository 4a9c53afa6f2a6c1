// The restart policy on a real io_context with the supervisor's schedule.
// Waits are scaled to nothing, so each step takes only the shortest real wait;
// what is checked is the scheduled length of the wait armed at every step.

#include "HVRestartPolicy.h"
#include "HVSupervisor.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::minutes;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;

// Fixture with one io_context and a policy built on the supervisor's own intervals and success
// timeout; m_io is declared before m_policy, so the policy is built after the context it uses and
// destroyed before it.
class RestartPolicyTest : public ::testing::Test {
protected:
    // At scale 0 every wait lasts only the shortest real wait, as the last test checks, while
    // pendingWait still reports the scheduled length.
    RestartPolicyTest() { m_policy->setTimeScale(0.0); }

    // Runs handlers until done() holds (bounded).
    bool runUntil(const std::function<bool()>& done)
    {
        // Bounded at 1000 rounds of at most 100 ms each, so a handler that never comes fails the
        // test after about 100 s instead of hanging it.
        for (int i = 0; i < 1000 && !done(); ++i) {
            // run_one_for leaves the context stopped once it runs out of work, and a stopped
            // context runs nothing until restart is called.
            if (m_io.stopped())
                m_io.restart();
            m_io.run_one_for(std::chrono::milliseconds(100));
        }
        // Checked again so the caller learns whether the condition holds even when the loop ended
        // on its bound.
        return done();
    }

    // The handler keeps a reference to runs, so the counter must outlive every attempt that may
    // still fire.
    std::function<void()> counting(int& runs)
    {
        return [&runs]() { ++runs; };
    }

    boost::asio::io_context m_io;
    std::unique_ptr<HV::RestartPolicy> m_policy = std::make_unique<HV::RestartPolicy>(
        m_io, HV::Supervisor::restartIntervals(), HV::Supervisor::successfulAttemptTimeout());
};

TEST_F(RestartPolicyTest, FailuresBeforeTheSuccessTimeFollowTheScheduleAndStartOverAfterTheLast)
{
    // Each failure comes while the 15 s success wait of the attempt before is pending.
    const long expected[] = {0, 5, 10, 20, 20, 20, 300, 0, 5};
    int runs = 0;
    // Each round requests an attempt, checks the wait armed for it, runs it and checks that the 15
    // s success wait took its place; after the seventh step (300 s) the schedule starts over at 0
    // and then 5.
    for (int i = 0; i < static_cast<int>(std::size(expected)); ++i) {
        m_policy->nextAttempt(counting(runs));
        EXPECT_EQ(m_policy->pendingWait(), std::optional<time_duration>(seconds(expected[i]))) << "attempt " << i + 1;
        ASSERT_TRUE(runUntil([&]() { return runs == i + 1; }));
        EXPECT_EQ(m_policy->pendingWait(), std::optional<time_duration>(seconds(15)));
    }
}

TEST_F(RestartPolicyTest, AnAttemptThatStaysGoodForTheSuccessTimeResetsTheCount)
{
    int runs = 0;
    m_policy->nextAttempt(counting(runs));
    // The second request comes before the first attempt has run, so the count is 2 while only one
    // run follows.
    m_policy->nextAttempt(counting(runs));
    ASSERT_TRUE(runUntil([&]() { return runs == 1; }));
    EXPECT_EQ(m_policy->attempt(), 2u);
    // Waiting until no wait is pending lets the scaled 15 s success wait expire, and its expiry
    // returns the count to 0.
    ASSERT_TRUE(runUntil([&]() { return !m_policy->pendingWait(); }));
    EXPECT_EQ(m_policy->attempt(), 0u);
    m_policy->nextAttempt(counting(runs));
    EXPECT_EQ(m_policy->pendingWait(), std::optional<time_duration>(seconds(0)));
}

TEST_F(RestartPolicyTest, AnAttemptThatFailsAtOnceGetsTheNextWaitAndNoSuccessWait)
{
    int runs = 0;
    // The first run requests another attempt from inside itself, like an attempt that fails at
    // once; the second run does not request again.
    std::function<void()> failing = [&]() {
        if (++runs == 1)
            m_policy->nextAttempt(failing);
    };
    m_policy->nextAttempt(failing);
    ASSERT_TRUE(runUntil([&]() { return runs == 1; }));
    // The request came while the attempt was running, before any success wait was armed, so the
    // next scheduled wait (5 s) is pending instead.
    EXPECT_EQ(m_policy->pendingWait(), std::optional<time_duration>(seconds(5)));
    ASSERT_TRUE(runUntil([&]() { return runs == 2; }));
    EXPECT_EQ(m_policy->pendingWait(), std::optional<time_duration>(seconds(15)));
}

TEST_F(RestartPolicyTest, TwoRequestsInARowLeaveOnlyTheSecondAttempt)
{
    int first = 0;
    int second = 0;
    m_policy->nextAttempt(counting(first));
    m_policy->nextAttempt(counting(second));
    EXPECT_EQ(m_policy->attempt(), 2u);
    EXPECT_EQ(m_policy->pendingWait(), std::optional<time_duration>(seconds(5)));
    ASSERT_TRUE(runUntil([&]() { return second == 1; }));
    // Polls whatever is still queued, so a first attempt that had survived the second request
    // would show up as first == 1.
    m_io.restart();
    m_io.poll();
    EXPECT_EQ(first, 0);
}

TEST_F(RestartPolicyTest, ACopyStartsAtTheBeginningWithNoWait)
{
    int runs = 0;
    for (int i = 0; i < 3; ++i)
        m_policy->nextAttempt(counting(runs));
    ASSERT_EQ(m_policy->attempt(), 3u);
    // The copy keeps the time scale but neither the attempt count nor the armed wait.
    HV::RestartPolicy copy(*m_policy);
    EXPECT_EQ(copy.attempt(), 0u);
    EXPECT_FALSE(copy.pendingWait());
    EXPECT_EQ(copy.timeScale(), 0.0);
    copy.nextAttempt(counting(runs));
    EXPECT_EQ(copy.pendingWait(), std::optional<time_duration>(seconds(0)));
}

TEST_F(RestartPolicyTest, DestroyingOrResettingThePolicyDropsItsPendingWait)
{
    int runs = 0;
    m_policy->nextAttempt(counting(runs));
    // Destroying the policy must cancel its timer; the poll then runs the cancelled wait without
    // calling the attempt.
    m_policy.reset();
    m_io.poll();
    EXPECT_EQ(runs, 0);

    HV::RestartPolicy policy(m_io, HV::Supervisor::restartIntervals(), HV::Supervisor::successfulAttemptTimeout());
    policy.setTimeScale(0.0);
    policy.nextAttempt(counting(runs));
    policy.reset();
    EXPECT_FALSE(policy.pendingWait());
    // The earlier poll left the context stopped.
    m_io.restart();
    m_io.poll();
    EXPECT_EQ(runs, 0);
}

TEST_F(RestartPolicyTest, NoScaleMakesARealWaitShorterThanTheShortestWait)
{
    const struct {
        double scale;
        time_duration scheduled;
        time_duration real;
    } cases[] = {
        {1.0, seconds(0), milliseconds(100)},
        {1.0, seconds(5), seconds(5)},
        {1.0, minutes(5), minutes(5)},
        {0.2, seconds(10), seconds(2)},
        {0.01, seconds(5), milliseconds(100)},
        {0.01, seconds(20), milliseconds(200)},
        {0.0, seconds(0), milliseconds(100)},
        {0.0, seconds(15), milliseconds(100)},
        {0.0, minutes(5), milliseconds(100)},
        {-1.0, seconds(20), milliseconds(100)},
    };
    // Each case multiplies the scheduled wait by the scale and raises the result to at least 100
    // ms; for example 0.01 x 20 s gives 200 ms, while 0.01 x 5 s gives 50 ms, which becomes 100
    // ms, and any scale of 0 or below gives 100 ms.
    for (const auto& c : cases) {
        m_policy->setTimeScale(c.scale);
        EXPECT_EQ(m_policy->realWait(c.scheduled), c.real) << c.scale << " x " << c.scheduled;
    }
    EXPECT_EQ(HV::RestartPolicy::kShortestWait, milliseconds(100));

    // A real wait at scale 0: the attempt runs no sooner than the shortest wait.
    m_policy->setTimeScale(0.0);
    int runs = 0;
    // The steady clock, so a change of the wall clock cannot skew the measured wait.
    const auto start = std::chrono::steady_clock::now();
    m_policy->nextAttempt(counting(runs));
    ASSERT_TRUE(runUntil([&]() { return runs == 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

} // namespace
