/*
 * Tests the per-thread message queue. Posts from another thread reach the window callback in post
 * order when the owning thread pumps with runOne or run. A quit request makes run return its code
 * before messages posted after it are handled. Pending payloads are freed when their window is
 * destroyed or their thread ends, which CountedPayload's destructor counts. Timers and fd watches
 * fire on the thread that runs the queue.
 */
#include "HVMessageQueue.h"

#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace HV::MessageQueue;
using namespace std::chrono_literals;

namespace {

// Bumps the shared counter when destroyed, so a test can check exactly when the queue has released
// a dropped or pending message's payload.
struct CountedPayload : Payload {
    explicit CountedPayload(std::atomic<int>& freed)
        : m_freed(freed)
    {
    }
    ~CountedPayload() override { ++m_freed; }
    std::atomic<int>& m_freed;
};

// The default argument is an empty pointer, so a message built without a payload carries none.
Message message(unsigned int id, std::unique_ptr<Payload> payload = {})
{
    Message m;
    m.id = id;
    m.payload = std::move(payload);
    return m;
}

TEST(HVMessageQueueTest, PostsFromOtherThreadsArriveInOrderBeforeQuit)
{
    Queue& queue = Queue::current();
    std::vector<unsigned int> seen;
    const WindowId window = queue.createWindow([&](Message& m) { seen.push_back(m.id); });
    std::thread poster([&]() {
        for (unsigned int id = 1; id <= 50; ++id)
            EXPECT_TRUE(post(window, message(id)));
        // The quit request of another thread's queue is not ours: post a
        // message that asks this queue to quit instead.
        EXPECT_TRUE(post(window, message(1000)));
    });
    // Pumps one message at a time until the marker 1000 has been handled; a false runOne fails the
    // test instead of spinning.
    while (seen.empty() || seen.back() != 1000)
        ASSERT_TRUE(queue.runOne());
    poster.join();
    ASSERT_EQ(seen.size(), 51u);
    for (unsigned int id = 1; id <= 50; ++id)
        EXPECT_EQ(seen[id - 1], id);

    // 7 is queued ahead of the quit request and is handled; 8 comes after it and is still
    // unhandled when run returns 3.
    EXPECT_TRUE(post(window, message(7)));
    queue.postQuit(3);
    EXPECT_TRUE(post(window, message(8)));
    EXPECT_EQ(queue.run(), 3);
    EXPECT_EQ(seen.back(), 7u);
    queue.destroyWindow(window);
}

TEST(HVMessageQueueTest, PostsToDestroyedWindowAreDroppedWithTheirPayload)
{
    std::atomic<int> freed{0};
    std::thread owner([&]() {
        Queue& queue = Queue::current();
        int handled = 0;
        const WindowId window = queue.createWindow([&](Message&) { ++handled; });
        // Queued before the window goes: dropped by destroyWindow.
        EXPECT_TRUE(post(window, message(1, std::make_unique<CountedPayload>(freed))));
        queue.destroyWindow(window);
        // The count is already 1 when destroyWindow returns, so the queued payload is released
        // during that call.
        EXPECT_EQ(freed, 1);
        // Posted after: refused at once.
        EXPECT_FALSE(post(window, message(2, std::make_unique<CountedPayload>(freed))));
        EXPECT_EQ(freed, 2);

        // Queued messages of a thread that ends are freed with its queue.
        const WindowId second = queue.createWindow([&](Message&) { ++handled; });
        EXPECT_TRUE(post(second, message(3, std::make_unique<CountedPayload>(freed))));
        EXPECT_EQ(handled, 0);
    });
    owner.join();
    // The third payload, never handled, was released once the owner thread had ended.
    EXPECT_EQ(freed, 3);
}

TEST(HVMessageQueueTest, TimersAndWatchesRunOnTheQueueThread)
{
    Queue& queue = Queue::current();
    int ticks = 0;
    // Quits at the third tick, so run returns 0 after exactly three callbacks.
    const TimerId timer = queue.setTimer(10ms, [&]() {
        if (++ticks == 3)
            queue.postQuit(0);
    });
    ASSERT_NE(timer, 0u);
    EXPECT_EQ(queue.run(), 0);
    EXPECT_EQ(ticks, 3);
    queue.killTimer(timer);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::uint32_t seenEvents = 0;
    const WatchId watch = queue.watch(fds[0], EPOLLIN, [&](std::uint32_t events) { seenEvents = events; });
    ASSERT_NE(watch, 0u);
    std::thread writer([&]() { EXPECT_EQ(::write(fds[1], "x", 1), 1); });
    // Keeps pumping until the watch callback has recorded the events caused by the writer thread.
    while (seenEvents == 0)
        ASSERT_TRUE(queue.runOne());
    writer.join();
    EXPECT_TRUE(seenEvents & EPOLLIN);
    queue.unwatch(watch);
    ::close(fds[0]);
    ::close(fds[1]);
}

} // namespace
