/*
 * Serves as the process-wide registry of listeners for audio endpoint changes. addEventListener
 * and removeEventListener edit the map under m_mutex, and notifyAll, reached from the system
 * subscription that init makes, calls each listener. start runs init once on a background thread
 * and waitUntilStarted joins it. destroy joins first, so a pending init has subscribed before the
 * subscription is cleared.
 */
#include "HVDeviceDetection.h"

#include "HVLogger.h"
#include "HVSimpleLogger.h"

namespace HV {

unsigned int DeviceDetection::addEventListener(std::function<void()> listener)
{
    HV_TRACE_ENTRY();
    const boost::mutex::scoped_lock lock(m_mutex);
    const unsigned int id = obtainListenerId();
    m_listeners.emplace(id, std::move(listener));
    return id;
}

void DeviceDetection::removeEventListener(unsigned int id)
{
    HV_TRACE_ENTRY(id);
    const boost::mutex::scoped_lock lock(m_mutex);
    m_listeners.erase(id);
}

void DeviceDetection::notifyAll()
{
    HV_TRACE_ENTRY();
    const boost::mutex::scoped_lock lock(m_mutex);
    for (const auto& entry : m_listeners) {
        const std::function<void()> listener = entry.second;
        listener();
    }
}

unsigned int DeviceDetection::obtainListenerId() const
{
    // The counter is shared by the whole process and never resets; the loop skips any id still
    // stored, which matters only after it wraps around.
    static unsigned int counter = 0;
    do
        ++counter;
    while (m_listeners.count(counter) != 0);
    return counter;
}

void DeviceDetection::init()
{
    HV_TRACE_ENTRY();
    const boost::shared_ptr<DeviceDetection> self = instance();
    // The lambda holds a shared pointer, so the subscription keeps the singleton alive.
    setSystemEventListener([self] { self->notifyAll(); });
}

void DeviceDetection::start()
{
    HV_TRACE_ENTRY();
    const std::lock_guard<std::mutex> lock(m_startMutex);
    if (m_starter.joinable())
        return;
    m_starter = std::thread([this] {
        const Logger::FileOnly fileOnly;
        init();
    });
}

void DeviceDetection::waitUntilStarted()
{
    const std::lock_guard<std::mutex> lock(m_startMutex);
    if (m_starter.joinable())
        m_starter.join();
}

void DeviceDetection::destroy()
{
    HV_TRACE_ENTRY();
    waitUntilStarted();
    clearSystemEventListener();
}

} // namespace HV
