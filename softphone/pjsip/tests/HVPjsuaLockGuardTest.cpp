// The pjsua lock guard and the call locks, on a real pjsua with real threads.

#include "HVPjsuaTestSupport.h"

#include "HVTestThreadState.h"
#include "HVTestWait.h"
#include "hvsua_lock.h"

#include <pjsua-lib/pjsua_internal.h>

#include <atomic>
#include <future>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

using HV::Test::ExtensionLog;
using HV::Test::PjsuaInstance;
using HV::Test::PjsuaOptions;

// Turns off the audio-device extension, advanced audio and the port-checking transport, so the
// pjsua these tests create has only its lock and call machinery.
PjsuaOptions plainPjsua()
{
    PjsuaOptions options;
    options.audioDeviceExtension = false;
    options.advanceAudio = false;
    options.portCheckingTransport = false;
    return options;
}

// Runs `work` on a thread registered with pjlib and waits for it.
template <typename Work>
auto onPjlibThread(Work work) -> decltype(work())
{
    std::packaged_task<decltype(work())()> task([&] {
        pj_thread_desc desc{};
        pj_thread_t* thread = nullptr;
        // Registration matters: the test with a thread unknown to pjlib shows such a thread gets
        // PJ_EBUG from the extension's calls.
        pj_thread_register("test", desc, &thread);
        return work();
    });
    // The future is taken before the task moves into the thread, after which the task object is
    // empty.
    auto result = task.get_future();
    std::thread runner(std::move(task));
    runner.join();
    // result.get() also rethrows any exception that work threw on the other thread.
    return result.get();
}

// Holds the pjsua lock on a pjlib thread of its own until released.
class LockHolder {
public:
    LockHolder()
        : m_thread([this] {
              pj_thread_desc desc{};
              pj_thread_t* thread = nullptr;
              pj_thread_register("holder", desc, &thread);
              PjsuaLockGuard guard(false);
              m_locked.set_value(guard.locked());
              m_release.get_future().wait();
          })
    {
        // The constructor blocks until the thread has tried the lock, so holding() is settled once
        // construction returns; m_thread is declared last so both promises exist before the thread
        // touches them.
        m_holding = m_locked.get_future().get();
    }
    ~LockHolder()
    {
        release();
    }
    void release()
    {
        // joinable() lets release run twice, from a test and then from the destructor, without
        // setting m_release a second time.
        if (m_thread.joinable()) {
            m_release.set_value();
            m_thread.join();
        }
    }
    bool holding() const { return m_holding; }

private:
    std::promise<bool> m_locked;
    std::promise<void> m_release;
    bool m_holding = false;
    std::thread m_thread;
};

TEST(PjsuaLockGuard, FailsBeforePjsuaExistsAndTheOperationsReportIt)
{
    ExtensionLog::instance().clear();
    // Before pjsua is created the guard fails with PJ_ECANCELLED and logs pjsua's state, 0 here.
    PjsuaLockGuard guard(false);
    EXPECT_FALSE(guard.locked());
    EXPECT_EQ(guard.status(), PJ_ECANCELLED);
    EXPECT_TRUE(ExtensionLog::instance().contains("hvsualock WARN Failed to lock PJSUA app lock. PJSUA state:0"));

    int capture = 7;
    int playback = 7;
    // These operations take the same lock; on failure they return PJ_EBUG, null or false and leave
    // their output arguments as they were.
    EXPECT_EQ(hvsua_get_snd_dev(&capture, &playback), PJ_EBUG);
    EXPECT_EQ(capture, 7) << "outputs stay untouched";
    EXPECT_EQ(hvsua_set_no_snd_dev(), nullptr);
    EXPECT_FALSE(hvsua_snd_is_active());
    EXPECT_TRUE(ExtensionLog::instance().contains("hvAdvAud ERROR Failed to acquire pjsua lock. PJSUA state:0"));
    // State conditions are checked before the lock, without a log line.
    EXPECT_EQ(hvsua_advance_audio_configure(), PJ_EIGNORED);
    EXPECT_EQ(hvsua_aud_dev_ext_init(), PJ_EIGNORED);
}

class PjsuaLockTest : public ::testing::Test {
protected:
    // Each test gets a fresh pjsua; the assertion stops the test body when creation fails.
    void SetUp() override { ASSERT_TRUE(m_pjsua.create()); }

    PjsuaInstance m_pjsua{plainPjsua()};
};

TEST_F(PjsuaLockTest, NestedGuardsKeepPjsuasBookkeeping)
{
    // The level is read first rather than assumed zero, so the checks below compare relative
    // nesting.
    const unsigned nesting = pjsua_var.mutex_nesting_level;
    ASSERT_EQ(pjsua_var.mutex_owner, nullptr);
    {
        PjsuaLockGuard outer(false);
        ASSERT_TRUE(outer.locked());
        EXPECT_EQ(pjsua_var.mutex_owner, pj_thread_this());
        {
            PjsuaLockGuard inner(true);
            ASSERT_TRUE(inner.locked());
            // Both guards belong to this thread, so the inner one nests and adds a second level
            // instead of waiting.
            EXPECT_EQ(pjsua_var.mutex_nesting_level, nesting + 2);
            // pjsua's own functions lock the same mutex again.
            int capture = 0;
            int playback = 0;
            EXPECT_EQ(hvsua_get_snd_dev(&capture, &playback), PJ_SUCCESS);
        }
        EXPECT_EQ(pjsua_var.mutex_nesting_level, nesting + 1);
        EXPECT_TRUE(hvsua_pjsua_is_lock_owner());
    }
    EXPECT_EQ(pjsua_var.mutex_nesting_level, nesting);
    EXPECT_EQ(pjsua_var.mutex_owner, nullptr);
    // A release without a level held changes nothing.
    hvsua_pjsua_unlock();
    EXPECT_EQ(pjsua_var.mutex_nesting_level, nesting);
}

TEST_F(PjsuaLockTest, ThreadUnknownToPjlibGetsTheFailureValue)
{
    ExtensionLog::instance().clear();
    pj_status_t status = PJ_SUCCESS;
    // A std::thread never registered with pjlib: its call reports PJ_EBUG and leaves no owner
    // behind.
    std::thread foreign([&] {
        int capture = 0;
        int playback = 0;
        status = hvsua_get_snd_dev(&capture, &playback);
    });
    foreign.join();
    EXPECT_EQ(status, PJ_EBUG);
    EXPECT_EQ(pjsua_var.mutex_owner, nullptr);
}

TEST_F(PjsuaLockTest, TimedGuardGivesUpWhileAnotherThreadHoldsTheLock)
{
    LockHolder holder;
    ASSERT_TRUE(holder.holding());
    const auto result = onPjlibThread([] {
        PjsuaLockGuard guard(true);
        // The result is copied out as a pair because the guard is destroyed when the lambda
        // returns.
        return std::make_pair(guard.locked(), guard.status());
    });
    // The holder keeps the lock the whole time, so every try fails and the guard gives up, keeping
    // EBUSY from its last try.
    EXPECT_FALSE(result.first);
    EXPECT_EQ(result.second, PJ_STATUS_FROM_OS(EBUSY)) << "the last pj_mutex_trylock's status";
    EXPECT_TRUE(ExtensionLog::instance().contains("Failed to lock PJSUA app lock. Status:"));
}

TEST_F(PjsuaLockTest, TimedGuardSucceedsOnceTheHolderLetsGo)
{
    LockHolder holder;
    ASSERT_TRUE(holder.holding());
    std::atomic<pid_t> waiter{0};
    auto locked = std::async(std::launch::async, [&] {
        pj_thread_desc desc{};
        pj_thread_t* thread = nullptr;
        pj_thread_register("waiter", desc, &thread);
        // The waiter's kernel thread id, published so the test can watch that thread's scheduling
        // state.
        waiter = static_cast<pid_t>(::syscall(SYS_gettid));
        PjsuaLockGuard guard(true);
        return guard.locked();
    });
    // The guard pauses only after a failed try: it is seen waiting before the holder lets go.
    ASSERT_TRUE(HV::Test::waitFor([&] { return waiter != 0; }));
    // Seeing the waiter paused before the release shows the success below comes from a retry, not
    // from its first try.
    ASSERT_TRUE(HV::Test::waitUntilPausing(::getpid(), waiter)) << "the guard never waited for the lock";
    holder.release();
    EXPECT_TRUE(locked.get());
}

TEST_F(PjsuaLockTest, WhilePjsuaClosesOnlyTheOwnerMayLockAgain)
{
    // The test thread takes the lock before marking pjsua closing, so it is the owner that the
    // closing state still lets in.
    PJSUA_LOCK();
    pjsua_set_state(PJSUA_STATE_CLOSING);
    {
        PjsuaLockGuard guard(false);
        EXPECT_TRUE(guard.locked()) << "the owner nests";
    }
    const pj_status_t other = onPjlibThread([] {
        PjsuaLockGuard guard(false);
        return guard.status();
    });
    EXPECT_EQ(other, PJ_ECANCELLED);
    // The state goes back to running while the lock is still held, the reverse order of the
    // set-up.
    pjsua_set_state(PJSUA_STATE_RUNNING);
    PJSUA_UNLOCK();
}

TEST_F(PjsuaLockTest, CallLocksHoldTheDialogsOfLiveCalls)
{
    pjsua_acc_id account = PJSUA_INVALID_ID;
    ASSERT_TRUE(m_pjsua.addAccount(0, 0, PJMEDIA_SRTP_DISABLED, account));
    pjsua_call_id first = PJSUA_INVALID_ID;
    pjsua_call_id second = PJSUA_INVALID_ID;
    ASSERT_TRUE(m_pjsua.call(account, first));
    ASSERT_TRUE(m_pjsua.call(account, second));
    // Each call to pjsua itself also arrives as an incoming call.
    ASSERT_TRUE(HV::Test::eventually([] { return pjsua_call_get_count() == 4; }));

    {
        CallLock lock("test", first);
        ASSERT_TRUE(lock.locked());
        EXPECT_EQ(lock.status(), PJ_SUCCESS);
        EXPECT_NE(lock.dialog(), nullptr);
    }
    {
        // Id 9 names no live call and fails with a non-success status; 42 is rejected outright
        // with PJ_EINVAL.
        CallLock unknown("test", 9);
        EXPECT_FALSE(unknown.locked());
        EXPECT_NE(unknown.status(), PJ_SUCCESS);
        CallLock outOfRange("test", 42);
        EXPECT_EQ(outOfRange.status(), PJ_EINVAL);
    }
    {
        AllCallsLock all;
        ASSERT_TRUE(all.locked());
        // One lock per live call is held here: four.
        EXPECT_EQ(all.count(), 4u);
    }
    {
        AppLockOnCall app(second);
        ASSERT_TRUE(app.locked());
        EXPECT_TRUE(hvsua_pjsua_is_lock_owner());
        // unlock gives the app lock back before the scope ends, and this thread is then no longer
        // its owner.
        app.unlock();
        EXPECT_FALSE(hvsua_pjsua_is_lock_owner());
        AppLockOnAllCalls appAll;
        EXPECT_TRUE(appAll.locked());
    }
    // Every lock was given back: another thread takes them all at once.
    EXPECT_TRUE(onPjlibThread([] {
        // This succeeds only if none of the scopes above left a call lock or the app lock held.
        AppLockOnAllCalls all;
        return all.locked();
    }));
}

} // namespace
