#pragma once

// The call-back window of a page thread: a message-only window of the
// thread's message queue, to which any thread posts tasks that then run on
// the page's thread.

#include "HVMessageQueue.h"

#include <functional>
#include <memory>

namespace HV {

class IEAPIThread {
public:
    // Posted with the task as payload.
    static constexpr unsigned int WM_PERFORM_CALLBACK = 0x400 + 1;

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
    // holds none alive.
    static std::shared_ptr<IEAPIThread> instance();

    IEAPIThread();
    // Runs on the window's thread: the window goes, and with it the tasks
    // still queued for it.
    ~IEAPIThread();
    IEAPIThread(const IEAPIThread&) = delete;
    IEAPIThread& operator=(const IEAPIThread&) = delete;

    // From any thread: queues the task to run on the window's thread; dropped
    // when there is no window.
    void perform(std::function<void()> task);

    std::shared_ptr<WindowClass> m_windowClass;
    MessageQueue::WindowId m_hwnd = 0;

private:
    static void windowEventHandler(MessageQueue::Message& message);
};

} // namespace HV
