/*
 * Holds the network monitor's listener registry and its change detection. Listeners are stored
 * under ids taken from one process-wide counter. checkInterfacesUpdate compares a fresh interface
 * set with the stored one; on a difference it stores the new set and calls the listeners through
 * fireCallback. Every registry access holds the recursive mutex, so a listener running inside
 * fireCallback can add or remove listeners on the same thread.
 */
#include "HVNetworkMonitor.h"

#include "HVSimpleLogger.h"

#include <atomic>
#include <vector>

namespace HV {
namespace Network {

namespace {

// A function-local static, so every Monitor draws from one counter; the pre-increment makes the
// first id 1.
std::atomic<unsigned>& listenerIdCounter()
{
    static std::atomic<unsigned> counter{0};
    return counter;
}

// Puts ", " between entries inside brackets: {"a","b"} gives "[a, b]" and an empty set gives "[]".
std::string joined(const std::set<std::string>& entries)
{
    std::string text = "[";
    for (const std::string& entry : entries)
        text += (text.size() > 1 ? ", " : "") + entry;
    return text + "]";
}

} // namespace

unsigned Monitor::addEventListener(std::function<void()> listener)
{
    HV_TRACE_ENTRY();
    const std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const unsigned id = obtainListenerId();
    m_listeners.emplace(id, std::move(listener));
    return id;
}

void Monitor::removeEventListener(unsigned listener)
{
    HV_TRACE_ENTRY(listener);
    const std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_listeners.erase(listener);
}

unsigned Monitor::obtainListenerId() const
{
    HV_TRACE_ENTRY();
    unsigned id = 0;
    do
        id = ++listenerIdCounter();
    while (m_listeners.count(id) != 0);
    return id;
}

std::string Monitor::createInterfaceEntry(const std::string& address, const std::string& mask,
                                          const std::string& gateway) const
{
    HV_TRACE_ENTRY(address, mask, gateway);
    return address + ";" + mask + ";" + gateway;
}

void Monitor::checkInterfacesUpdate()
{
    HV_TRACE_ENTRY(joined(m_interfaces));
    std::set<std::string> current = currentInterfaces();
    if (current == m_interfaces)
        return;
    HV_LOG_INFO("IPv4 interfaces changed: " << joined(current));
    m_interfaces = std::move(current);
    fireCallback();
}

void Monitor::fireCallback()
{
    HV_TRACE_ENTRY();
    const std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Ids are walked afresh after every call, so a listener that removes
    // listeners (itself included) does not disturb the walk.
    unsigned last = 0;
    // upper_bound(last) resumes at the next larger id once the listener returns, so erasing any
    // entry during the call leaves no stale iterator; a listener added with a larger id is called
    // in the same pass.
    for (auto entry = m_listeners.begin(); entry != m_listeners.end(); entry = m_listeners.upper_bound(last)) {
        last = entry->first;
        // The copy keeps the callable alive even if the listener erases its own entry while it
        // runs.
        const std::function<void()> listener = entry->second;
        listener();
    }
}

} // namespace Network
} // namespace HV
