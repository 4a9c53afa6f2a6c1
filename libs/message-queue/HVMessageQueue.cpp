/*
 * Runs a per-thread event loop that sleeps in epoll on one eventfd, the timers' timerfds and the
 * callers' watched descriptors. post() finds a window's queue through a process-wide registry,
 * appends to its deque under m_mutex, and writes the eventfd to wake the owning thread. runOne()
 * takes queued messages first and waits in epoll only when none is left. Locks are always taken
 * registry first, then a queue's m_mutex. Timers and watches live in maps outside m_mutex, so only
 * the queue's own thread may set, change or remove them.
 */
#include "HVMessageQueue.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

namespace HV {
namespace MessageQueue {

namespace {

// Window 0 with this id is the quit request; its wParam holds the exit code.
constexpr unsigned int kQuitMessage = 0x0012;
// Epoll tag of the wake-up eventfd; timers and watches use their ids.
constexpr std::uint64_t kWakeTag = 0;

// Shared by all queues and starting at 1, so no window gets id 0, which the quit request uses.
std::atomic<WindowId> g_nextWindow{1};

// Which queue owns each live window, for posts from other threads.
std::mutex& registryMutex()
{
    // Allocated and never deleted, so the mutex and the map still exist when a thread's queue is
    // destroyed late, such as during process exit.
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}

std::map<WindowId, Queue*>& registry()
{
    static auto* windows = new std::map<WindowId, Queue*>();
    return *windows;
}

// Destroyed when its thread ends, which unregisters that thread's windows.
thread_local std::unique_ptr<Queue> t_queue;

void closeDescriptor(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    // Set to -1 so a second call closes nothing.
    fd = -1;
}

} // namespace

struct Queue::Timer {
    int fd = -1;
    TimerCallback callback;
    // A timer owns its timerfd; a watch's descriptor stays the caller's and is never closed here.
    ~Timer() { closeDescriptor(fd); }
};

struct Queue::Watch {
    int fd = -1;
    WatchCallback callback;
};

bool post(WindowId window, Message message)
{
    message.window = window;
    // The registry lock is held across enqueue, so the queue cannot be destroyed between the
    // lookup and the append.
    std::lock_guard<std::mutex> lock(registryMutex());
    const auto found = registry().find(window);
    if (found == registry().end())
        return false;
    // When enqueue refuses, the message is destroyed there with its payload.
    return found->second->enqueue(std::move(message));
}

Queue& Queue::current()
{
    if (!t_queue)
        t_queue.reset(new Queue());
    return *t_queue;
}

Queue::Queue()
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    // Nonblocking, so the read in wait() never blocks and a failed write is not fatal.
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_epoll < 0 || m_wake < 0)
        throw std::system_error(errno, std::system_category(), "message queue");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeTag;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event) != 0)
        throw std::system_error(errno, std::system_category(), "message queue");
}

Queue::~Queue()
{
    {
        std::lock_guard<std::mutex> lock(registryMutex());
        // Windows leave the registry before anything else is torn down, so no post reaches this
        // queue while it is destroyed.
        for (const auto& window : m_windows)
            registry().erase(window.first);
    }
    m_messages.clear();
    // Clearing the timers closes their timerfds; watched descriptors stay open.
    m_timers.clear();
    m_watches.clear();
    closeDescriptor(m_wake);
    closeDescriptor(m_epoll);
}

WindowId Queue::createWindow(WindowProcedure procedure)
{
    const WindowId window = g_nextWindow++;
    std::lock_guard<std::mutex> registryLock(registryMutex());
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Kept behind a shared_ptr so dispatch can call the procedure outside the lock even if the
        // window is destroyed during the call.
        m_windows.emplace(window, std::make_shared<WindowProcedure>(std::move(procedure)));
    }
    registry().emplace(window, this);
    return window;
}

void Queue::destroyWindow(WindowId window)
{
    std::deque<Message> dropped;
    {
        std::lock_guard<std::mutex> registryLock(registryMutex());
        registry().erase(window);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_windows.erase(window);
        for (auto it = m_messages.begin(); it != m_messages.end();) {
            if (it->window == window) {
                // Moved out so that the payload destructors run after both mutexes are released.
                dropped.push_back(std::move(*it));
                it = m_messages.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Payloads are freed here, outside the locks.
}

TimerId Queue::setTimer(std::chrono::milliseconds period, TimerCallback callback)
{
    if (period.count() <= 0)
        return 0;
    auto timer = std::make_shared<Timer>();
    timer->fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (timer->fd < 0)
        return 0;
    itimerspec spec{};
    spec.it_interval.tv_sec = static_cast<time_t>(period.count() / 1000);
    // Splits the period: 1500 ms gives tv_sec 1 and tv_nsec 500000000; it_value equal to
    // it_interval puts the first expiry one period from now.
    spec.it_interval.tv_nsec = static_cast<long>(period.count() % 1000) * 1000000L;
    spec.it_value = spec.it_interval;
    // On this and later failures the timerfd is closed when timer goes out of scope.
    if (::timerfd_settime(timer->fd, 0, &spec, nullptr) != 0)
        return 0;
    // Timers and watches draw ids from one counter starting at 1, so none collides with kWakeTag.
    const TimerId id = m_nextId++;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = id;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, timer->fd, &event) != 0)
        return 0;
    timer->callback = std::move(callback);
    m_timers.emplace(id, std::move(timer));
    return id;
}

void Queue::killTimer(TimerId timer)
{
    const auto found = m_timers.find(timer);
    if (found == m_timers.end())
        return;
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, found->second->fd, nullptr);
    // Destroying the Timer closes its timerfd, after it has left the epoll set.
    m_timers.erase(found);
}

WatchId Queue::watch(int fd, std::uint32_t events, WatchCallback callback)
{
    const WatchId id = m_nextId++;
    epoll_event event{};
    event.events = events;
    event.data.u64 = id;
    // The events go to epoll unchanged, so flags such as EPOLLET behave as epoll defines them.
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0)
        return 0;
    auto watch = std::make_shared<Watch>();
    watch->fd = fd;
    watch->callback = std::move(callback);
    m_watches.emplace(id, std::move(watch));
    return id;
}

bool Queue::modifyWatch(WatchId watch, std::uint32_t events)
{
    const auto found = m_watches.find(watch);
    if (found == m_watches.end())
        return false;
    epoll_event event{};
    event.events = events;
    event.data.u64 = watch;
    return ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, found->second->fd, &event) == 0;
}

void Queue::unwatch(WatchId watch)
{
    const auto found = m_watches.find(watch);
    if (found == m_watches.end())
        return;
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, found->second->fd, nullptr);
    // The descriptor is not closed: it stays the caller's.
    m_watches.erase(found);
}

void Queue::postQuit(int exitCode)
{
    Message quit;
    // The quit request has window 0 and is pushed directly, since enqueue would refuse a window
    // that has no procedure.
    quit.id = kQuitMessage;
    // Stored through unsigned int, so -1 becomes 4294967295 and runOne's cast back to int yields
    // -1 again.
    quit.wParam = static_cast<std::uintptr_t>(static_cast<unsigned int>(exitCode));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.push_back(std::move(quit));
    const std::uint64_t one = 1;
    (void)!::write(m_wake, &one, sizeof(one));
}

bool Queue::enqueue(Message message)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Checked under m_mutex, so a message cannot be appended after destroyWindow has swept that
    // window's messages.
    if (m_windows.count(message.window) == 0)
        return false;
    m_messages.push_back(std::move(message));
    const std::uint64_t one = 1;
    (void)!::write(m_wake, &one, sizeof(one));
    return true;
}

bool Queue::runOne()
{
    for (;;) {
        Message message;
        bool queued = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_messages.empty()) {
                message = std::move(m_messages.front());
                m_messages.pop_front();
                queued = true;
            }
        }
        if (queued) {
            // Only the window-0 quit request ends the loop; the same id posted to a real window is
            // dispatched like any other message.
            if (message.window == 0 && message.id == kQuitMessage) {
                m_exitCode = static_cast<int>(message.wParam);
                return false;
            }
            // Dispatched after the lock is released, so the procedure may post to its own queue.
            dispatch(message);
            return true;
        }
        // wait() gives false after a wake-up, a signal or an event whose callback did not run, and
        // the loop looks at the messages again.
        if (wait())
            return true;
    }
}

bool Queue::wait()
{
    epoll_event events[16];
    // Waits with no timeout and takes at most 16 events; the rest are reported by the next call.
    const int count = ::epoll_wait(m_epoll, events, 16, -1);
    if (count < 0) {
        if (errno == EINTR)
            return false;
        throw std::system_error(errno, std::system_category(), "message queue");
    }
    bool handled = false;
    for (int i = 0; i < count; ++i) {
        const std::uint64_t tag = events[i].data.u64;
        if (tag == kWakeTag) {
            std::uint64_t value = 0;
            (void)!::read(m_wake, &value, sizeof(value));
            continue;
        }
        // A callback may remove other timers and watches of this round: look
        // each one up afresh.
        if (const auto timer = m_timers.find(tag); timer != m_timers.end()) {
            // The copy keeps the timer alive if its own callback kills it.
            const std::shared_ptr<Timer> held = timer->second;
            std::uint64_t expirations = 0;
            // One callback per ready timer however many periods have elapsed; a failed read skips
            // the callback.
            if (::read(held->fd, &expirations, sizeof(expirations)) == sizeof(expirations) && held->callback) {
                held->callback();
                handled = true;
            }
        } else if (const auto watch = m_watches.find(tag); watch != m_watches.end()) {
            const std::shared_ptr<Watch> held = watch->second;
            if (held->callback) {
                held->callback(events[i].events);
                handled = true;
            }
        }
    }
    return handled;
}

void Queue::dispatch(Message& message)
{
    std::shared_ptr<WindowProcedure> procedure;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_windows.find(message.window);
        if (found != m_windows.end())
            procedure = found->second;
    }
    // An empty procedure is skipped.
    if (procedure && *procedure)
        (*procedure)(message);
}

int Queue::run()
{
    while (runOne()) {
    }
    // The exit code of the quit request that runOne reached.
    return m_exitCode;
}

} // namespace MessageQueue
} // namespace HV
