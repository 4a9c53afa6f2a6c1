#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace HV {
namespace Network {

// Watches the machine's IPv4 interfaces that are up, one entry per interface
// ("address;netmask;gateway"), and calls its listeners on its own worker
// thread whenever that set changes. Listeners get no data.
class Monitor {
public:
    class Impl;

    Monitor();
    // destroy() is expected to have run.
    ~Monitor();
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // Any thread. Ids count up from 1 for the whole process.
    unsigned addEventListener(std::function<void()> listener);
    // An unknown id changes nothing.
    void removeEventListener(unsigned listener);

    // address + ";" + mask + ";" + gateway
    std::string createInterfaceEntry(const std::string& address, const std::string& mask,
                                     const std::string& gateway) const;
    // Reads the interfaces; when they differ from the last set, keeps them and
    // calls the listeners. Runs on the worker thread (or before it starts).
    void checkInterfacesUpdate();
    // Calls every listener in id order, with the listeners' lock held (a
    // listener may add or remove listeners).
    void fireCallback();
    // The entries of the interfaces that are up now.
    std::set<std::string> currentInterfaces();

    // Reads the reference set and starts the worker that waits for address
    // changes; a second call does nothing.
    void init();
    // Stops the worker and joins it; nothing is reported afterwards.
    void destroy();
    // Arms the wait for the next change notification (worker thread).
    void trackInterfacesUpdate();

    // The entries seen last.
    std::set<std::string> interfaces() const { return m_interfaces; }

private:
    // With m_mutex held.
    unsigned obtainListenerId() const;

    std::map<unsigned, std::function<void()>> m_listeners;
    mutable std::recursive_mutex m_mutex;
    std::unique_ptr<Impl> m_impl;
    std::set<std::string> m_interfaces;
};

} // namespace Network
} // namespace HV
