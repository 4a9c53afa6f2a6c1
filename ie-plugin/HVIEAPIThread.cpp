#include "HVIEAPIThread.h"

#include "HVSimpleLogger.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>

namespace HV {
namespace {

std::atomic<long> g_liveThreads{0};

// A number for the calling thread, never reused within the process (thread
// ids are). A plain value: a thread-local object with a destructor would keep
// the module mapped after its unload while the thread lives.
std::uint64_t threadSerial()
{
    static std::atomic<std::uint64_t> next{0};
    thread_local std::uint64_t serial = 0;
    if (serial == 0)
        serial = ++next;
    return serial;
}

struct Task : MessageQueue::Payload {
    explicit Task(std::function<void()> task) : task(std::move(task)) {}
    std::function<void()> task;
};

// Carries an instance to its own thread; freed unrun (the window's queue is
// gone with its thread), it frees the instance where it is.
struct Disposal : MessageQueue::Payload {
    explicit Disposal(IEAPIThread* thread) : thread(thread) {}
    std::unique_ptr<IEAPIThread> thread;
};

} // namespace

std::shared_ptr<IEAPIThread::WindowClass> IEAPIThread::WindowClass::instance()
{
    static std::mutex mutex;
    static std::weak_ptr<WindowClass> current;
    std::lock_guard<std::mutex> lock(mutex);
    std::shared_ptr<WindowClass> windowClass = current.lock();
    if (!windowClass) {
        HV_LOG_DEBUG("window class instance is empty, going to create new one");
        windowClass = std::make_shared<WindowClass>();
        current = windowClass;
    }
    return windowClass;
}

IEAPIThread::WindowClass::WindowClass()
{
    // The message-queue layer needs no class registration: the procedure is
    // given with each window. The atom only marks the class as usable.
    m_atom = 1;
    HV_LOG_INFO("registered a window class, cid=" << m_atom);
}

IEAPIThread::WindowClass::~WindowClass()
{
    m_atom = 0;
}

std::shared_ptr<IEAPIThread> IEAPIThread::instance()
{
    static std::mutex mutex;
    static std::map<std::uint64_t, std::weak_ptr<IEAPIThread>> instances;
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = instances.begin(); it != instances.end();)
        it = it->second.expired() ? instances.erase(it) : std::next(it);
    std::weak_ptr<IEAPIThread>& current = instances[threadSerial()];
    std::shared_ptr<IEAPIThread> thread = current.lock();
    if (!thread) {
        HV_LOG_DEBUG("thread instance is empty, going to create new one");
        thread = std::shared_ptr<IEAPIThread>(new IEAPIThread(), &IEAPIThread::dispose);
        current = thread;
    }
    return thread;
}

long IEAPIThread::liveCount()
{
    return g_liveThreads.load();
}

IEAPIThread::IEAPIThread() : m_windowClass(WindowClass::instance()), m_owner(threadSerial())
{
    ++g_liveThreads;
    if (m_windowClass->m_atom == 0)
        return;
    m_hwnd = MessageQueue::Queue::current().createWindow(&IEAPIThread::windowEventHandler);
    if (m_hwnd != 0)
        HV_LOG_INFO("created a window, hwnd=" << m_hwnd);
    else
        HV_LOG_ERROR("unable to create message window, error=" << errno);
}

IEAPIThread::~IEAPIThread()
{
    m_windowClass.reset();
    --g_liveThreads;
}

void IEAPIThread::dispose(IEAPIThread* thread)
{
    if (threadSerial() == thread->m_owner) {
        destroyOnOwnThread(std::unique_ptr<IEAPIThread>(thread));
        return;
    }
    // Behind the tasks already queued, which find their control gone.
    MessageQueue::Message message;
    message.id = WM_DISPOSE;
    message.payload = std::make_unique<Disposal>(thread);
    MessageQueue::post(thread->m_hwnd, std::move(message));
}

void IEAPIThread::destroyOnOwnThread(std::unique_ptr<IEAPIThread> thread)
{
    if (thread->m_hwnd != 0) {
        MessageQueue::Queue::current().destroyWindow(thread->m_hwnd);
        thread->m_hwnd = 0;
    }
    thread.reset();
}

void IEAPIThread::perform(std::function<void()> task)
{
    if (m_hwnd == 0)
        return;
    MessageQueue::Message message;
    message.id = WM_PERFORM_CALLBACK;
    message.payload = std::make_unique<Task>(std::move(task));
    MessageQueue::post(m_hwnd, std::move(message));
}

void IEAPIThread::windowEventHandler(MessageQueue::Message& message)
{
    HV_TRACE_ENTRY_FREE(message.window, message.id);
    if (message.id == WM_DISPOSE) {
        if (auto* disposal = dynamic_cast<Disposal*>(message.payload.get()); disposal && disposal->thread)
            destroyOnOwnThread(std::move(disposal->thread));
        return;
    }
    if (message.id != WM_PERFORM_CALLBACK)
        return;
    // The task is freed with the message, after it ran or threw.
    auto* task = dynamic_cast<Task*>(message.payload.get());
    if (!task || !task->task)
        return;
    try {
        task->task();
    } catch (const std::exception& error) {
        HV_LOG_ERROR("a page task failed: " << error.what());
    } catch (...) {
        HV_LOG_ERROR("a page task failed");
    }
}

} // namespace HV
