#pragma once

#include "HVSingleton.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <type_traits>

namespace HV {

// One I/O service run by one thread of its own. Work runs there one item at a
// time in the order given. An exception thrown by work is logged and dropped
// (post, tasks) or handed to the waiting caller (call); it never ends the thread.
class EventLoop : private boost::noncopyable {
public:
    // true while a repeating task is to go on.
    using TaskHandle = boost::shared_ptr<bool>;

    // taskInterval: the interval of addTask(f).
    explicit EventLoop(std::chrono::milliseconds taskInterval);
    // Stops and joins a loop that destroy() has not stopped.
    virtual ~EventLoop();

    // Queues f and returns at once; on the loop thread runs f before returning.
    // Work posted after destroy() is dropped.
    void post(std::function<void()> f);
    // Queues f and returns at once, on the loop thread too: there f runs after
    // the work in progress. Work deferred after destroy() is dropped.
    // What the work of a call hands over this way runs before that call
    // returns (see call).
    void defer(std::function<void()> f);

    // Runs f on the loop thread and returns its result, or throws what f threw.
    // What f handed to this loop to run later (defer, or post from the thread
    // of another loop whose call f waits for), and what that work handed over
    // in turn, has run when call returns, with the work queued before it, in
    // queue order: the caller sees every effect of what f set off. What other
    // work hands over meanwhile (a flood of posts from another thread and what
    // they defer) is not waited for. The call is answered by the last of its
    // work to run: the loop never waits for a call, so no call's wait holds
    // the work of another call inside it. On the loop thread f runs at once,
    // and what it hands over counts for the enclosing call. Throws
    // std::runtime_error when the loop is stopped before f has run.
    template <typename R>
    R call(std::function<R()> f)
    {
        if constexpr (std::is_void<R>::value) {
            runAndWait(f);
        } else {
            boost::optional<R> result;
            runAndWait([&result, &f] { result = f(); });
            return std::move(*result);
        }
    }

    // Returns once predicate, evaluated on the loop thread, is true. Off the
    // loop thread it waits 100 ms after every evaluation; on it, it runs queued
    // work between evaluations.
    void waitFor(std::function<bool()> predicate);
    // As waitFor(predicate), but for at most about timeout: false when the
    // predicate has not held by then, or the loop is stopped.
    bool waitFor(std::function<bool()> predicate, std::chrono::milliseconds timeout);

    // Runs f on the loop thread every interval (counted from the end of the
    // previous run), first one interval from now, until removeTask.
    TaskHandle addTask(std::function<void()> f);
    TaskHandle addTask(std::function<void()> f, std::chrono::milliseconds interval);
    // f does not run again; the timer chain ends at its next expiry.
    void removeTask(TaskHandle handle);

    // Stops the service (queued work never runs) and joins the loop thread.
    // A second call does nothing; on the loop thread it throws
    // boost::thread_resource_error.
    void destroy();

    bool isLoopThread() const;
    // destroy() has begun: nothing more is run.
    bool isStopped();

    // The work of a call in progress (HVBaseEventLoop.cpp).
    struct CallScope;

private:
    class PendingCall;

    void run();
    void stop();
    void runAndWait(const std::function<void()>& f);
    void scheduleTask(const TaskHandle& handle, const std::shared_ptr<boost::asio::steady_timer>& timer,
                      std::chrono::milliseconds interval, const std::function<void()>& f);
    bool isTaskActive(const TaskHandle& handle);
    void failPendingCalls();

    std::chrono::milliseconds m_taskInterval;
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::mutex m_stateMutex; // m_stopped, m_pending, task flags
    bool m_stopped = false;
    std::set<std::shared_ptr<PendingCall>> m_pending;
    boost::thread m_thread;
};

struct __MainEventLoop;
struct __CounterPathEventLoop;

// The interval of a loop's repeating tasks.
template <typename Tag>
struct EventLoopTraits;

template <>
struct EventLoopTraits<__MainEventLoop> {
    static constexpr std::chrono::milliseconds taskInterval{120000};
};

template <>
struct EventLoopTraits<__CounterPathEventLoop> {
    static constexpr std::chrono::milliseconds taskInterval{300};
};

// The process-wide loop of one tag, made on the first instance() call.
template <typename Tag>
class BaseEventLoop : public EventLoop, public Util::Singleton<BaseEventLoop<Tag>> {
public:
    BaseEventLoop() : EventLoop(EventLoopTraits<Tag>::taskInterval) {}
};

} // namespace HV
