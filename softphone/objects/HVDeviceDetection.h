#pragma once

#include "HVSingleton.h"

#include <boost/thread/mutex.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace HV {

// Tells the SIP engines that the machine's audio endpoints changed: a
// process-wide registry of listeners, called whenever an endpoint is added,
// removed or changes its state. Each SIP engine adds its devicesChanged once
// it is valid. It keeps no endpoint list and passes no details.
class DeviceDetection {
public:
    static boost::shared_ptr<DeviceDetection> instance() { return Util::Singleton<DeviceDetection>::instance(); }

    // Stores listener (not empty) under a new id and returns the id; the
    // first id is 1.
    unsigned int addEventListener(std::function<void()> listener);
    // An id that is not stored changes nothing.
    void removeEventListener(unsigned int id);
    // Calls every listener in id order on the calling thread, with the
    // listeners' lock held: a listener must not add or remove one.
    void notifyAll();

    // Subscribes to the system's endpoint notifications; the subscription
    // keeps the process-wide instance alive.
    void init();
    // Runs init on a thread of its own (start-up: connecting to the sound
    // server takes milliseconds that the engines' own start need not wait
    // for); what it logs goes to the file only. A start while one is pending
    // changes nothing; one after init subscribes as init does.
    void start();
    // Returns once a started init has finished: the subscription is then in
    // force (or searching for its server). Returns at once without a start.
    void waitUntilStarted();
    // Ends the subscription (shut-down, before the engines go); waits for a
    // started init first.
    void destroy();

    // The platform part. While a subscription is in force a second one
    // changes nothing; clearing without one does nothing. A subscription
    // outlives its sound server: it looks for the server again (at start-up
    // too, when there is none yet) and calls its listener once when the
    // server is back. Clearing stops the search and waits for it; it must
    // not be called from the listener.
    static void setSystemEventListener(std::function<void()> listener);
    static void clearSystemEventListener();
    static bool isSystemEventListenerSet();
    // Pause between two searches for the sound server (2 s unless changed,
    // 10 ms at the least); applies to subscriptions made afterwards.
    static void setSystemReconnectInterval(std::chrono::milliseconds interval);

private:
    // The caller holds m_mutex.
    unsigned int obtainListenerId() const;

    std::map<unsigned int, std::function<void()>> m_listeners;
    boost::mutex m_mutex;
    // The thread of start(), joined by the first waitUntilStarted.
    std::mutex m_startMutex;
    std::thread m_starter;
};

} // namespace HV
