// The system's endpoint notifications: a subscription to the sound server's
// sink and source events that follows the server when it goes and comes back.

#include "HVDeviceDetection.h"

#include "HVSimpleLogger.h"
#include "HVSoundServer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace HV {

namespace {

namespace AE = AudioEndpoint;

std::atomic<long long> g_reconnectIntervalMs{2000};

// Keeps one subscription to the sound server in force. When the server goes
// (or is not there at all), a worker thread of its own connects again at a
// fixed interval and calls the listener once the subscription is back. A
// lost server is released on that worker, never on its own notification
// thread.
class SoundServerWatch {
public:
    SoundServerWatch(std::function<void()> listener, std::chrono::milliseconds interval);
    // Stops the worker and waits for it; afterwards no listener call starts.
    ~SoundServerWatch();
    SoundServerWatch(const SoundServerWatch&) = delete;
    SoundServerWatch& operator=(const SoundServerWatch&) = delete;

private:
    // Connects and subscribes; the error when there is no server.
    AE::Error connect();
    void onEvent(const AE::Event& event, unsigned generation);
    // The current server went away (generation: the subscription that says so).
    void markLost(unsigned generation);
    void run();

    const std::function<void()> m_listener;
    const std::chrono::milliseconds m_interval;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    bool m_lost = false;   // m_server went away
    bool m_outage = false; // the loss was logged; the recovery is logged once
    unsigned m_generation = 0;
    std::shared_ptr<AE::SoundServer> m_server;
    AE::SoundServer::SubscriptionId m_subscription = 0;
    std::thread m_thread;
};

SoundServerWatch::SoundServerWatch(std::function<void()> listener, std::chrono::milliseconds interval)
    : m_listener(std::move(listener)), m_interval(interval)
{
    const AE::Error error = connect();
    if (error != AE::Error::None) {
        m_outage = true;
        HV_LOG_WARN("Audio endpoint notifications are not available: " << AE::errorText(error)
                                                                        << "; waiting for the sound server");
    }
    m_thread = std::thread([this] { run(); });
}

SoundServerWatch::~SoundServerWatch()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
    std::shared_ptr<AE::SoundServer> server;
    AE::SoundServer::SubscriptionId subscription = 0;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        server = std::move(m_server);
        subscription = m_subscription;
    }
    if (server)
        server->unsubscribe(subscription); // waits for a notification in progress
}

AE::Error SoundServerWatch::connect()
{
    AE::SoundServer::Options options;
    options.quiet = true;
    auto connected = AE::SoundServer::connect(options);
    if (!connected)
        return connected.error();
    std::shared_ptr<AE::SoundServer> server = std::move(connected).value();
    unsigned generation = 0;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        generation = ++m_generation;
        m_lost = false;
    }
    const auto subscription =
        server->subscribe([this, generation](const AE::Event& event) { onEvent(event, generation); });
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_server = server;
        m_subscription = subscription;
    }
    // Gone before the subscription could hear of it.
    if (!server->isConnected())
        markLost(generation);
    return AE::Error::None;
}

void SoundServerWatch::onEvent(const AE::Event& event, unsigned generation)
{
    HV_TRACE_ENTRY(AE::eventKindName(event.kind), AE::flowName(event.flow), event.id, generation);
    switch (event.kind) {
    case AE::Event::Kind::ServerLost:
        // Every endpoint went with the server.
        markLost(generation);
        m_listener();
        break;
    case AE::Event::Kind::Added:
    case AE::Event::Kind::Removed:
    case AE::Event::Kind::StateChanged:
        m_listener();
        break;
    case AE::Event::Kind::LevelChanged:
    case AE::Event::Kind::DefaultChanged:
        break;
    }
}

void SoundServerWatch::markLost(unsigned generation)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (generation != m_generation)
            return;
        m_lost = true;
    }
    m_wake.notify_all();
}

void SoundServerWatch::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        if (m_server && !m_lost) {
            m_wake.wait(lock, [this] { return m_stopping || m_lost; });
            continue;
        }
        if (m_server) {
            // Try again at once: the server may be back already.
            std::shared_ptr<AE::SoundServer> lost = std::move(m_server);
            const AE::SoundServer::SubscriptionId subscription = m_subscription;
            if (!m_outage) {
                m_outage = true;
                HV_LOG_WARN("Audio endpoint notifications stopped: the sound server went away; waiting for it");
            }
            lock.unlock();
            lost->unsubscribe(subscription);
            lost.reset();
            lock.lock();
        } else {
            m_wake.wait_for(lock, m_interval, [this] { return m_stopping; });
            if (m_stopping)
                break;
        }
        lock.unlock();
        const bool connected = connect() == AE::Error::None;
        lock.lock();
        if (!connected || m_stopping)
            continue;
        if (m_outage) {
            m_outage = false;
            HV_LOG_INFO("Audio endpoint notifications resumed: the sound server is there");
        }
        // The endpoints may differ from those before.
        lock.unlock();
        m_listener();
        lock.lock();
    }
}

std::mutex& registrationMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::unique_ptr<SoundServerWatch>& registration()
{
    static std::unique_ptr<SoundServerWatch> current;
    return current;
}

} // namespace

void DeviceDetection::setSystemEventListener(std::function<void()> listener)
{
    HV_TRACE_ENTRY_FREE();
    const std::lock_guard<std::mutex> lock(registrationMutex());
    if (registration())
        return;
    registration() = std::make_unique<SoundServerWatch>(std::move(listener),
                                                        std::chrono::milliseconds(g_reconnectIntervalMs.load()));
}

void DeviceDetection::clearSystemEventListener()
{
    HV_TRACE_ENTRY_FREE();
    std::unique_ptr<SoundServerWatch> current;
    {
        const std::lock_guard<std::mutex> lock(registrationMutex());
        current = std::move(registration());
    }
    current.reset();
}

bool DeviceDetection::isSystemEventListenerSet()
{
    const std::lock_guard<std::mutex> lock(registrationMutex());
    return registration() != nullptr;
}

void DeviceDetection::setSystemReconnectInterval(std::chrono::milliseconds interval)
{
    HV_TRACE_ENTRY_FREE(interval.count());
    // Never a busy loop of connection attempts.
    g_reconnectIntervalMs.store(std::max<long long>(interval.count(), 10));
}

} // namespace HV
