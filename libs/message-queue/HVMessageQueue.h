#pragma once

// A per-thread message queue with windows, posted messages, timers and
// descriptor watches: the loop a GUI thread runs.
//
// Each thread that calls Queue::current() gets its own queue. A window is an
// id with a procedure, owned by the thread that made it; post() reaches it from
// any thread. The queue sleeps in epoll: posts wake it through an eventfd,
// timers are timerfds, watches are the caller's descriptors. A message posted to
// a window that is gone (before or after the post) is dropped and its payload
// freed.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace HV {
namespace MessageQueue {

using WindowId = std::uint64_t;
using TimerId = std::uint64_t;
using WatchId = std::uint64_t;

// What a message may carry besides its two numbers; freed with the message.
struct Payload {
    virtual ~Payload() = default;
};

struct Message {
    WindowId window = 0;
    unsigned int id = 0;
    std::uintptr_t wParam = 0;
    std::intptr_t lParam = 0;
    std::unique_ptr<Payload> payload;
};

using WindowProcedure = std::function<void(Message&)>;
using TimerCallback = std::function<void()>;
// Receives the epoll events that were ready.
using WatchCallback = std::function<void(std::uint32_t events)>;

// Posts to a window of any thread; false (payload freed) when the window is gone.
bool post(WindowId window, Message message);

class Queue {
public:
    // The queue of the calling thread, made on first use.
    static Queue& current();

    ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    WindowId createWindow(WindowProcedure procedure);
    // Drops the window's queued messages; later posts to it are dropped too.
    void destroyWindow(WindowId window);

    // A periodic timer; the first expiry one period from now. 0 on failure.
    TimerId setTimer(std::chrono::milliseconds period, TimerCallback callback);
    void killTimer(TimerId timer);

    // Watches a descriptor the caller keeps open until unwatch(); events as
    // for epoll (EPOLLIN, EPOLLOUT). 0 on failure.
    WatchId watch(int fd, std::uint32_t events, WatchCallback callback);
    bool modifyWatch(WatchId watch, std::uint32_t events);
    void unwatch(WatchId watch);

    // Ends run() / makes getMessage() return false once the messages posted
    // before it have been handled.
    void postQuit(int exitCode);

    // Waits for the next message, timer or ready descriptor and handles it.
    // Returns false when it reaches a quit request (later calls go on).
    bool runOne();
    // Runs until postQuit; returns its exit code.
    int run();

private:
    friend bool post(WindowId, Message);
    struct Timer;
    struct Watch;

    Queue();
    bool enqueue(Message message);
    bool wait();
    void dispatch(Message& message);

    int m_epoll = -1;
    int m_wake = -1;
    pid_t m_thread = 0;
    std::mutex m_mutex; // m_messages and m_windows, which other threads reach
    std::deque<Message> m_messages;
    std::map<WindowId, std::shared_ptr<WindowProcedure>> m_windows;
    std::map<TimerId, std::shared_ptr<Timer>> m_timers;
    std::map<WatchId, std::shared_ptr<Watch>> m_watches;
    std::uint64_t m_nextId = 1;
    int m_exitCode = 0;
};

} // namespace MessageQueue
} // namespace HV
