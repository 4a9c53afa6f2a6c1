#include "HVAsyncOperationQueue.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using ErrorCode = boost::system::error_code;
using Callback = std::function<void(const ErrorCode&, std::size_t)>;

// A piece of work for the queue: a timer that runs for a given time.
struct Work {
    std::string name;
    std::chrono::milliseconds duration;
};

using Queue = HV::Async::OperationQueue<Work, Callback>;

// Starts timers on a real I/O context and records when each one starts and
// when its callback runs, and how many are in flight at once.
class QueueTest : public ::testing::Test {
protected:
    Queue::Performer timerPerformer()
    {
        return [this](std::shared_ptr<Work> work, Callback done) {
            events.push_back("start " + work->name);
            ++inFlight;
            maxInFlight = std::max(maxInFlight, inFlight);
            auto timer = std::make_shared<boost::asio::steady_timer>(io, work->duration);
            timer->async_wait([timer, done, this](const ErrorCode& error) {
                --inFlight;
                done(error, 0);
            });
        };
    }

    Callback recorder(const std::string& name, std::function<void()> then = {})
    {
        return [this, name, then](const ErrorCode& error, std::size_t) {
            events.push_back("done " + name + (error == boost::asio::error::operation_aborted ? " aborted" : ""));
            if (then)
                then();
        };
    }

    void perform(Queue& queue, const std::string& name, int milliseconds, std::function<void()> then = {})
    {
        queue.perform(std::make_shared<Work>(Work{name, std::chrono::milliseconds(milliseconds)}), timerPerformer(),
                      recorder(name, std::move(then)));
    }

    void run() { io.run_for(std::chrono::seconds(10)); }

    boost::asio::io_context io;
    std::vector<std::string> events;
    int inFlight = 0;
    int maxInFlight = 0;
};

using Events = std::vector<std::string>;

TEST_F(QueueTest, RunsOneAtATimeInOrder)
{
    Queue queue(io.get_executor());
    perform(queue, "1", 30);
    EXPECT_EQ(Events{"start 1"}, events);
    perform(queue, "2", 10);
    perform(queue, "3", 0);
    EXPECT_EQ(Events{"start 1"}, events);
    run();
    EXPECT_EQ((Events{"start 1", "done 1", "start 2", "done 2", "start 3", "done 3"}), events);
    EXPECT_EQ(1, maxInFlight);
}

TEST_F(QueueTest, OperationHandedInFromACallbackStartsAfterItReturns)
{
    Queue queue(io.get_executor());
    perform(queue, "1", 0, [&] {
        perform(queue, "2", 0);
        events.push_back("callback 1 returns");
    });
    run();
    EXPECT_EQ((Events{"start 1", "done 1", "callback 1 returns", "start 2", "done 2"}), events);
}

// Every operation completes once: dropped ones (waiting at a disable, handed
// in after it) with "operation aborted", posted, in order, never inline.
TEST_F(QueueTest, DisableAbortsWaitingAndLaterWorkButTheRunningOneCompletes)
{
    Queue queue(io.get_executor());
    perform(queue, "1", 20);
    perform(queue, "2", 0);
    queue.disable();
    EXPECT_FALSE(queue.isEnabled());
    perform(queue, "3", 0);
    EXPECT_EQ((Events{"start 1"}), events);
    run();
    EXPECT_EQ((Events{"start 1", "done 2 aborted", "done 3 aborted", "done 1"}), events);

    // Disabling from inside a callback aborts what was queued before.
    Queue other(io.get_executor());
    events.clear();
    perform(other, "a", 0, [&] { other.disable(); });
    perform(other, "b", 0);
    io.restart();
    run();
    EXPECT_EQ((Events{"start a", "done a", "done b aborted"}), events);
}

TEST_F(QueueTest, ClearAbortsWhatWaitsAndKeepsTheQueueEnabled)
{
    Queue queue(io.get_executor());
    perform(queue, "1", 10);
    perform(queue, "2", 0);
    perform(queue, "3", 0);
    queue.clear();
    EXPECT_TRUE(queue.isEnabled());
    perform(queue, "4", 0);
    run();
    EXPECT_EQ((Events{"start 1", "done 2 aborted", "done 3 aborted", "done 1", "start 4", "done 4"}), events);
}

TEST_F(QueueTest, OwnerDestroyedByACallbackOrWithWorkInFlight)
{
    // The callback destroys the queue; the queue's completion must not touch it.
    auto owner = std::make_unique<Queue>(io.get_executor());
    perform(*owner, "1", 0, [&] { owner.reset(); });
    perform(*owner, "2", 0);
    run();
    EXPECT_EQ((Events{"start 1", "done 1"}), events);

    // Destroyed with an operation in flight: its callback never runs.
    events.clear();
    owner = std::make_unique<Queue>(io.get_executor());
    perform(*owner, "3", 20);
    owner.reset();
    io.restart();
    run();
    EXPECT_EQ(Events{"start 3"}, events);

    // Destroyed before the abort of a dropped operation ran: not called.
    events.clear();
    owner = std::make_unique<Queue>(io.get_executor());
    perform(*owner, "4", 20);
    perform(*owner, "5", 0);
    owner->clear();
    owner.reset();
    io.restart();
    run();
    EXPECT_EQ(Events{"start 4"}, events);
}

// An operation whose I/O service is destroyed before it completes: its
// callback goes with the handler. A callback that holds the queue's owner,
// as a connection's handlers hold their session, must not keep it alive.
TEST(OperationQueueLifetimeTest, TheCallbackOfAnOperationThatNeverCompletesIsReleased)
{
    struct Owner {
        explicit Owner(boost::asio::io_context& io)
            : queue(io.get_executor())
        {
        }
        Queue queue;
    };
    std::weak_ptr<Owner> weakOwner;
    {
        boost::asio::io_context io;
        boost::asio::steady_timer timer(io, std::chrono::hours(1));
        auto owner = std::make_shared<Owner>(io);
        weakOwner = owner;
        owner->queue.perform(
            std::make_shared<Work>(),
            [&timer](std::shared_ptr<Work>, Callback done) {
                timer.async_wait([done](const ErrorCode& error) { done(error, 0); });
            },
            [owner](const ErrorCode&, std::size_t) {});
        owner.reset();
        io.run_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(weakOwner.expired());
    }
    EXPECT_TRUE(weakOwner.expired());
}

// Reads on a real socket: an error completion reaches its callback unchanged,
// and the next waiting operation still starts.
TEST(OperationQueueSocketTest, ErrorsGoToTheCallbackAndTheQueueGoesOn)
{
    boost::asio::io_context io;
    boost::asio::local::stream_protocol::socket reading(io);
    boost::asio::local::stream_protocol::socket writing(io);
    boost::asio::local::connect_pair(reading, writing);
    boost::asio::write(writing, boost::asio::buffer(std::string("abcdef")));
    writing.close();

    Queue queue(io.get_executor());
    std::vector<std::string> results;
    for (int i = 0; i < 2; ++i) {
        auto bytes = std::make_shared<std::string>(4, '\0');
        queue.perform(
            std::make_shared<Work>(),
            [&reading, bytes](std::shared_ptr<Work>, Callback done) {
                boost::asio::async_read(reading, boost::asio::buffer(*bytes), done);
            },
            [&results, bytes](const ErrorCode& error, std::size_t transferred) {
                results.push_back(bytes->substr(0, transferred) + (error ? " " + error.message() : ""));
            });
    }
    boost::asio::steady_timer timer(io);
    queue.perform(
        std::make_shared<Work>(),
        [&timer](std::shared_ptr<Work>, Callback done) {
            timer.async_wait([done](const ErrorCode& error) { done(error, 0); });
        },
        [&results](const ErrorCode& error, std::size_t) { results.push_back("timer " + error.message()); });
    io.run_for(std::chrono::seconds(10));
    EXPECT_EQ((std::vector<std::string>{"abcd", "ef " + ErrorCode(boost::asio::error::eof).message(),
                                        "timer " + ErrorCode().message()}),
              results);
}

} // namespace
