/*
 * One worker thread waits on the queue, takes events in order and calls every registered listener
 * with each. The queue lock is dropped before delivery so post never waits on a listener, the
 * listener map is locked only briefly, and the delivery lock is held for a whole event so remove
 * can wait for a running listener.
 */
#include "HVEventDispatcher.h"

#include "HVSimpleLogger.h"

#include <exception>
#include <vector>

namespace HV {
namespace AudioEndpoint {
namespace Detail {

// m_thread is the last member, so everything run() uses is built before the thread starts.
EventDispatcher::EventDispatcher() : m_thread([this] { run(); }) {}

EventDispatcher::~EventDispatcher()
{
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_stopping = true;
    }
    m_queueChanged.notify_all();
    // Destroyed from within a listener, the thread cannot join itself, so it is detached.
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach();
    else
        m_thread.join();
}

unsigned EventDispatcher::add(Listener listener)
{
    std::lock_guard<std::mutex> lock(m_listenersMutex);
    const unsigned id = m_nextId++;
    m_listeners.emplace(id, std::move(listener));
    return id;
}

void EventDispatcher::remove(unsigned id)
{
    {
        std::lock_guard<std::mutex> lock(m_listenersMutex);
        m_listeners.erase(id);
    }
    // Locking and releasing the delivery mutex waits out any event being delivered; skipped on the
    // worker thread, which already holds it.
    if (std::this_thread::get_id() != m_thread.get_id()) {
        std::lock_guard<std::mutex> waitForDelivery(m_deliveryMutex);
    }
}

void EventDispatcher::post(Event event)
{
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (m_stopping)
            return;
        m_queue.push_back(std::move(event));
    }
    m_queueChanged.notify_one();
}

void EventDispatcher::run()
{
    for (;;) {
        Event event;
        {
            std::unique_lock<std::mutex> lock(m_queueMutex);
            m_queueChanged.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping)
                return;
            event = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // Ids are copied, then each listener is looked up again and copied before its call, so
        // listeners can add or remove others while running; one removed meanwhile is skipped.
        std::vector<unsigned> ids;
        {
            std::lock_guard<std::mutex> lock(m_listenersMutex);
            for (const auto& entry : m_listeners)
                ids.push_back(entry.first);
        }
        std::lock_guard<std::mutex> delivering(m_deliveryMutex);
        for (unsigned id : ids) {
            Listener listener;
            {
                std::lock_guard<std::mutex> lock(m_listenersMutex);
                auto found = m_listeners.find(id);
                if (found == m_listeners.end())
                    continue;
                listener = found->second;
            }
            // A throwing listener is logged and the rest still get the event.
            try {
                listener(event);
            } catch (const std::exception& e) {
                HV_LOG_ERROR("Audio endpoint listener failed: " << e.what());
            } catch (...) {
                HV_LOG_ERROR("Audio endpoint listener failed");
            }
        }
    }
}

} // namespace Detail
} // namespace AudioEndpoint
} // namespace HV
