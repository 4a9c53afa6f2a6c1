#include "HVIEAPIThread.h"

#include "HVSimpleLogger.h"

#include <exception>
#include <mutex>

namespace HV {
namespace {

struct Task : MessageQueue::Payload {
    explicit Task(std::function<void()> task) : task(std::move(task)) {}
    std::function<void()> task;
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
    thread_local std::weak_ptr<IEAPIThread> current;
    std::shared_ptr<IEAPIThread> thread = current.lock();
    if (!thread) {
        HV_LOG_DEBUG("thread instance is empty, going to create new one");
        thread = std::make_shared<IEAPIThread>();
        current = thread;
    }
    return thread;
}

IEAPIThread::IEAPIThread() : m_windowClass(WindowClass::instance())
{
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
    if (m_hwnd != 0) {
        MessageQueue::Queue::current().destroyWindow(m_hwnd);
        m_hwnd = 0;
    }
    m_windowClass.reset();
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
