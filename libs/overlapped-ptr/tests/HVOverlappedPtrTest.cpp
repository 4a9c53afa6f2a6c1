/*
 * Each test makes a record on its own io_context, most reset its event first, then start an
 * asyncWait whose handler stores its error, and run the context until that handler ran or kLimit
 * passed. Between them they check a fresh record that starts set, a set from another thread, a
 * cancel through a copy, the release of the last copy closing the eventfd, and a pending wait
 * keeping run() busy. Completion holds each result; runUntil drives the context.
 */
#include "HVOverlappedPtr.h"
#include "HVTestWait.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

using HV::Util::OverlappedPtr;

namespace {

// Bounds every wait, so a test whose handler never runs fails instead of hanging.
constexpr std::chrono::seconds kLimit(10);

// Records the one completion of a wait.
struct Completion {
    // Empty until the handler runs, so a success, an error_code that is false, is told apart from
    // no call at all.
    std::optional<boost::system::error_code> error;
    int calls = 0;
    OverlappedPtr::Handler handler()
    {
        // Captures this, so the Completion must outlive the run that calls the handler; each test
        // declares it before running the context.
        return [this](const boost::system::error_code& e) {
            error = e;
            ++calls;
        };
    }
};

// Runs the io_context until the completion arrived (or the time limit passed).
void runUntil(boost::asio::io_context& io, const Completion& completion)
{
    // A context that ran out of work stays stopped, and without restart a later run_one_for would
    // return at once.
    io.restart();
    const auto deadline = HV::Test::deadlineAfter(kLimit);
    while (!completion.error && std::chrono::steady_clock::now() < deadline)
        io.run_one_for(std::chrono::milliseconds(100));
}

} // namespace

TEST(OverlappedPtr, FreshRecordIsSetAndCompletesAtOnce)
{
    boost::asio::io_context io;
    OverlappedPtr overlapped(io);
    // The eventfd is made with a count of 1, so a new record is already set.
    EXPECT_TRUE(overlapped.get()->isSet());
    Completion completion;
    overlapped.asyncWait(completion.handler());
    EXPECT_EQ(completion.calls, 0) << "the handler never runs inside asyncWait";
    runUntil(io, completion);
    ASSERT_TRUE(completion.error);
    EXPECT_FALSE(*completion.error);

    // Still set: a second wait without a new operation completes too.
    Completion again;
    overlapped.asyncWait(again.handler());
    runUntil(io, again);
    ASSERT_TRUE(again.error);
    EXPECT_FALSE(*again.error);
    EXPECT_EQ(completion.calls, 1);
}

TEST(OverlappedPtr, CompletesOnlyWhenTheOperationSetsTheEvent)
{
    boost::asio::io_context io;
    // Shared so the handler can hold a copy, keeping the record alive while the runner thread
    // waits.
    auto overlapped = std::make_shared<OverlappedPtr>(io);
    overlapped->get()->reset();
    EXPECT_FALSE(overlapped->get()->isSet());

    std::promise<void> completed;
    // Starts as an error, so a handler that never ran does not pass as a success.
    boost::system::error_code result = boost::asio::error::would_block;
    std::thread::id handlerThread;
    overlapped->asyncWait([overlapped, &completed, &result, &handlerThread](const boost::system::error_code& e) {
        result = e;
        handlerThread = std::this_thread::get_id();
        completed.set_value();
    });
    std::thread runner([&io] { io.run_for(kLimit); });

    auto done = completed.get_future();
    // No completion within 200 ms shows a reset event does not wake the wait.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // The operation ends on a thread of its own.
    std::thread([record = overlapped->get()] { record->set(); }).join();
    EXPECT_EQ(done.wait_for(kLimit), std::future_status::ready);
    const std::thread::id runnerThread = runner.get_id();
    io.stop();
    runner.join();
    EXPECT_FALSE(result);
    // The handler runs on the thread that runs the io_context, not on the thread that set the
    // event.
    EXPECT_EQ(handlerThread, runnerThread);
}

TEST(OverlappedPtr, CancelAbandonsTheWaitOnly)
{
    boost::asio::io_context io;
    OverlappedPtr overlapped(io);
    overlapped.get()->reset();
    Completion completion;
    overlapped.asyncWait(completion.handler());
    // poll runs only ready handlers and does not block; the reset event keeps the wait pending.
    io.poll();
    EXPECT_EQ(completion.calls, 0);

    // Through a copy: both share one record.
    OverlappedPtr copy = overlapped;
    EXPECT_EQ(copy.get(), overlapped.get());
    copy.cancel();
    runUntil(io, completion);
    ASSERT_TRUE(completion.error);
    EXPECT_EQ(*completion.error, boost::asio::error::operation_aborted);
    // Cancelling abandons the wait only; the event stays reset.
    EXPECT_FALSE(overlapped.get()->isSet());

    // Nothing pending: no effect, and the record still works.
    overlapped.cancel();
    overlapped.get()->set();
    Completion later;
    overlapped.asyncWait(later.handler());
    runUntil(io, later);
    ASSERT_TRUE(later.error);
    EXPECT_FALSE(*later.error);
    EXPECT_EQ(completion.calls, 1);
}

TEST(OverlappedPtr, ReleasingTheLastCopyAbortsTheWaitAndClosesTheEventOnce)
{
    boost::asio::io_context io;
    Completion completion;
    int event = -1;
    {
        OverlappedPtr overlapped(io);
        event = overlapped.get()->event();
        ASSERT_GE(event, 0);
        // The eventfd is made with EFD_CLOEXEC.
        EXPECT_NE(::fcntl(event, F_GETFD) & FD_CLOEXEC, 0);
        overlapped.get()->reset();
        overlapped.asyncWait(completion.handler());
        io.poll();
    }
    // Releasing the last copy closed the descriptor, so fcntl on it fails with EBADF.
    EXPECT_EQ(::fcntl(event, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    runUntil(io, completion);
    ASSERT_TRUE(completion.error);
    EXPECT_EQ(*completion.error, boost::asio::error::operation_aborted);
    EXPECT_EQ(completion.calls, 1);
}

TEST(OverlappedPtr, PendingWaitKeepsTheIoContextRunning)
{
    boost::asio::io_context io;
    OverlappedPtr overlapped(io);
    overlapped.get()->reset();
    Completion completion;
    overlapped.asyncWait(completion.handler());
    std::thread setter([record = overlapped.get()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        record->set();
    });
    // run() returns only once the wait has completed: no work guard is needed.
    io.run_for(kLimit);
    setter.join();
    ASSERT_TRUE(completion.error);
    EXPECT_FALSE(*completion.error);
}
