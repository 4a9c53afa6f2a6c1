#pragma once

// The call-back window of a page thread: a message-only window of the
// thread's message queue, to which any thread posts tasks that then run on
// the page's thread.

#include "HVMessageQueue.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace HV {

class IEAPIThread {
public:
    // Posted with the task as payload.
    static constexpr unsigned int WM_PERFORM_CALLBACK = 0x400 + 1;
    // Posted with the instance as payload, when its last reference went on
    // another thread: the window and its queued tasks go on the page's thread.
    static constexpr unsigned int WM_DISPOSE = 0x400 + 2;

    // The registration of the window class, once per process while any
    // thread has a window.
    class WindowClass {
    public:
        static std::shared_ptr<WindowClass> instance();
        WindowClass();
        ~WindowClass();
        WindowClass(const WindowClass&) = delete;
        WindowClass& operator=(const WindowClass&) = delete;

        unsigned short m_atom = 0;
    };

    // The calling thread's instance, made (with its window) when the thread
    // holds none alive. Whichever thread drops the last reference, the window
    // is destroyed on the thread that made it.
    static std::shared_ptr<IEAPIThread> instance();
    // Instances alive in the process (their windows hold the module's code).
    static long liveCount();

    // From any thread: queues the task to run on the window's thread; dropped
    // when there is no window.
    void perform(std::function<void()> task);

    std::shared_ptr<WindowClass> m_windowClass;
    MessageQueue::WindowId m_hwnd = 0;

private:
    IEAPIThread();
    // Without the window: it is destroyed beforehand on its own thread, or
    // went with that thread's queue.
    ~IEAPIThread();
    IEAPIThread(const IEAPIThread&) = delete;
    IEAPIThread& operator=(const IEAPIThread&) = delete;

    // The deleter of the shared instance.
    static void dispose(IEAPIThread* thread);
    // On the window's thread: the window goes, and with it the tasks still
    // queued for it; then the instance.
    static void destroyOnOwnThread(std::unique_ptr<IEAPIThread> thread);
    static void windowEventHandler(MessageQueue::Message& message);

    // The thread that made it.
    const std::uint64_t m_owner;

    friend struct std::default_delete<IEAPIThread>;
};

} // namespace HV
