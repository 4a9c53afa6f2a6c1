#pragma once

// Delivers endpoint events to listeners on a thread of its own, in the order
// they were posted. Internal to the audio-endpoint library.

#include "HVAudioEndpoint.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace HV {
namespace AudioEndpoint {
namespace Detail {

class EventDispatcher {
public:
    using Listener = std::function<void(const Event&)>;

    EventDispatcher();
    // Stops the thread; events not yet delivered are dropped.
    ~EventDispatcher();
    EventDispatcher(const EventDispatcher&) = delete;
    EventDispatcher& operator=(const EventDispatcher&) = delete;

    unsigned add(Listener listener);
    // After this returns the listener is not running and never runs again
    // (unless called from a listener, which cannot wait for itself).
    void remove(unsigned id);
    void post(Event event);

private:
    void run();

    std::mutex m_queueMutex;
    std::condition_variable m_queueChanged;
    std::deque<Event> m_queue;
    bool m_stopping = false;

    std::mutex m_listenersMutex;
    std::map<unsigned, Listener> m_listeners;
    unsigned m_nextId = 1;

    std::mutex m_deliveryMutex; // held while a listener runs
    std::thread m_thread;
};

} // namespace Detail
} // namespace AudioEndpoint
} // namespace HV
