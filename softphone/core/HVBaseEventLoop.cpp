#include "HVBaseEventLoop.h"

#include "HVSimpleLogger.h"

#include <boost/asio/post.hpp>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <stdexcept>
#include <thread>

namespace HV {

namespace {

// Logging an error may post a "log" event to a loop; a failure there must not
// report itself again.
thread_local bool t_reporting = false;

void reportWorkException(std::exception_ptr error)
{
    if (t_reporting)
        return;
    t_reporting = true;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        HV_LOG_ERROR("Exception in event loop work: " << e.what());
    } catch (...) {
        HV_LOG_ERROR("Exception in event loop work: unknown exception");
    }
    t_reporting = false;
}

void runGuarded(const std::function<void()>& f)
{
    try {
        f();
    } catch (...) {
        reportWorkException(std::current_exception());
    }
}

std::runtime_error stoppedError() { return std::runtime_error("The event loop is stopped"); }

} // namespace

// The meeting point of one call(): the waiter sleeps until the call is
// answered or the loop has stopped without answering it.
class EventLoop::PendingCall {
public:
    void finish(std::exception_ptr error)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_done)
            return;
        m_done = true;
        m_error = error;
        m_condition.notify_one();
    }

    void wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_condition.wait(lock, [this] { return m_done; });
        if (m_error)
            std::rethrow_exception(m_error);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_done = false;
    std::exception_ptr m_error;
};

// The work of one call() and what it hands to its loop: the call is answered
// by whichever of them ends last, on the loop thread, so no thread ever waits
// inside the loop for a call. Counted by cause: work handed over runs in the
// scope again, so what it hands over in turn counts too; any other work the
// loop runs meanwhile runs outside it. A call that this work makes to another
// loop and waits for carries the scope along (outer), so that what that
// loop's thread hands back counts too.
struct EventLoop::CallScope : std::enable_shared_from_this<CallScope> {
    CallScope(const EventLoop* loop, std::shared_ptr<PendingCall> pending, std::shared_ptr<CallScope> outer)
        : loop(loop), pending(std::move(pending)), outer(std::move(outer))
    {
    }

    // Runs a piece of the call's work in the scope; the last piece to end
    // answers the call.
    void run(const std::function<void()>& work);

    const EventLoop* const loop;
    const std::shared_ptr<PendingCall> pending;
    const std::shared_ptr<CallScope> outer;
    // The call's own work and what it handed over that has not run yet.
    std::atomic<unsigned> open{1};
    // What the call's own work threw; loop thread only.
    std::exception_ptr error;
};

namespace {

// The scope whose work runs on this thread, if any.
thread_local EventLoop::CallScope* t_callScope = nullptr;

// Runs the work of this thread in scope (none: work of no call) until it ends.
class InScope {
public:
    explicit InScope(EventLoop::CallScope* scope) : m_enclosing(t_callScope) { t_callScope = scope; }
    ~InScope() { t_callScope = m_enclosing; }
    InScope(const InScope&) = delete;
    InScope& operator=(const InScope&) = delete;

private:
    EventLoop::CallScope* const m_enclosing;
};

} // namespace

void EventLoop::CallScope::run(const std::function<void()>& work)
{
    {
        const InScope in(this);
        work();
    }
    if (--open == 0)
        pending->finish(error);
}

EventLoop::EventLoop(std::chrono::milliseconds taskInterval)
    : m_taskInterval(taskInterval), m_work(boost::asio::make_work_guard(m_io))
{
    HV_TRACE_ENTRY(m_taskInterval.count());
    m_thread = boost::thread([this] { run(); });
}

EventLoop::~EventLoop()
{
    HV_TRACE_ENTRY();
    stop();
    if (m_thread.joinable()) {
        if (m_thread.get_id() == boost::this_thread::get_id())
            m_thread.detach();
        else
            m_thread.join();
    }
}

void EventLoop::run()
{
    while (!m_io.stopped()) {
        try {
            m_io.run();
        } catch (...) {
            reportWorkException(std::current_exception());
        }
    }
    // Nothing runs any more: wake every caller still waiting.
    failPendingCalls();
}

bool EventLoop::isLoopThread() const
{
    return const_cast<boost::asio::io_context&>(m_io).get_executor().running_in_this_thread();
}

void EventLoop::stop()
{
    // Under the lock: whoever sees m_stopped knows that no further work runs.
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_stopped = true;
    m_io.stop();
}

bool EventLoop::isStopped()
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_stopped;
}

void EventLoop::post(std::function<void()> f)
{
    if (isLoopThread()) {
        runGuarded(f);
        return;
    }
    defer(std::move(f));
}

void EventLoop::defer(std::function<void()> f)
{
    if (isStopped())
        return;
    for (CallScope* scope = t_callScope; scope; scope = scope->outer.get()) {
        if (scope->loop != this)
            continue;
        // The call is answered once the count is back to 0.
        ++scope->open;
        boost::asio::post(m_io, [f = std::move(f), scope = scope->shared_from_this()] {
            scope->run([&f] { runGuarded(f); });
        });
        return;
    }
    boost::asio::post(m_io, [f = std::move(f)] { runGuarded(f); });
}

void EventLoop::runAndWait(const std::function<void()>& f)
{
    if (isLoopThread()) {
        f();
        return;
    }
    auto pending = std::make_shared<PendingCall>();
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (m_stopped)
            throw stoppedError();
        m_pending.insert(pending);
    }
    // When the caller is itself the work of a call on another loop, that
    // scope is the outer one of this call's.
    auto scope = std::make_shared<CallScope>(this, pending, t_callScope ? t_callScope->shared_from_this() : nullptr);
    boost::asio::post(m_io, [scope, &f] {
        scope->run([&scope, &f] {
            try {
                f();
            } catch (...) {
                scope->error = std::current_exception();
            }
        });
    });
    try {
        pending->wait();
    } catch (...) {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_pending.erase(pending);
        throw;
    }
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_pending.erase(pending);
}

void EventLoop::failPendingCalls()
{
    std::set<std::shared_ptr<PendingCall>> pending;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        pending.swap(m_pending);
    }
    for (const auto& call : pending)
        call->finish(std::make_exception_ptr(stoppedError()));
}

void EventLoop::waitFor(std::function<bool()> predicate)
{
    if (isLoopThread()) {
        while (!predicate()) {
            const InScope outside(nullptr);
            if (m_io.run_one() == 0)
                throw stoppedError();
        }
        return;
    }
    for (;;) {
        const bool done = call<bool>(predicate);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (done)
            return;
    }
}

bool EventLoop::waitFor(std::function<bool()> predicate, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (isLoopThread()) {
        while (!predicate()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline || m_io.stopped())
                return false;
            const InScope outside(nullptr);
            m_io.run_one_for(deadline - now);
        }
        return true;
    }
    // The last evaluation starts at or after the deadline, however long the
    // loop took to answer the ones before.
    for (;;) {
        const bool last = std::chrono::steady_clock::now() >= deadline;
        bool done = false;
        try {
            done = call<bool>(predicate);
        } catch (const std::runtime_error&) {
            if (isStopped())
                return false;
            throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (done)
            return true;
        if (last)
            return false;
    }
}

EventLoop::TaskHandle EventLoop::addTask(std::function<void()> f)
{
    return addTask(std::move(f), m_taskInterval);
}

EventLoop::TaskHandle EventLoop::addTask(std::function<void()> f, std::chrono::milliseconds interval)
{
    HV_TRACE_ENTRY(interval.count());
    TaskHandle handle = boost::make_shared<bool>(true);
    auto timer = std::make_shared<boost::asio::steady_timer>(m_io);
    // The timer is only touched on the loop thread.
    post([this, handle, timer, interval, f = std::move(f)] { scheduleTask(handle, timer, interval, f); });
    return handle;
}

void EventLoop::scheduleTask(const TaskHandle& handle, const std::shared_ptr<boost::asio::steady_timer>& timer,
                             std::chrono::milliseconds interval, const std::function<void()>& f)
{
    timer->expires_after(interval);
    timer->async_wait([this, handle, timer, interval, f](const boost::system::error_code&) {
        if (!isTaskActive(handle))
            return;
        runGuarded(f);
        scheduleTask(handle, timer, interval, f);
    });
}

bool EventLoop::isTaskActive(const TaskHandle& handle)
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return *handle;
}

void EventLoop::removeTask(TaskHandle handle)
{
    HV_TRACE_ENTRY();
    std::lock_guard<std::mutex> lock(m_stateMutex);
    *handle = false;
}

void EventLoop::destroy()
{
    HV_TRACE_ENTRY();
    stop();
    if (m_thread.joinable())
        m_thread.join();
}

} // namespace HV
