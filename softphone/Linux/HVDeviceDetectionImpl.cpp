// The system's endpoint notifications: a subscription to the sound server's
// sink and source events.

#include "HVDeviceDetection.h"

#include "HVSimpleLogger.h"
#include "HVSoundServer.h"

#include <memory>
#include <mutex>

namespace HV {

namespace {

// Holds the server connection for as long as the subscription lasts, together with the id that
// unsubscribe needs; the id stays 0 until subscribe returns.
struct Registration {
    std::shared_ptr<AudioEndpoint::SoundServer> server;
    AudioEndpoint::SoundServer::SubscriptionId subscription = 0;
};

// A function-local static, so it is built on first use; it guards every read and write of
// registration().
std::mutex& registrationMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::unique_ptr<Registration>& registration()
{
    static std::unique_ptr<Registration> current;
    return current;
}

} // namespace

void DeviceDetection::setSystemEventListener(std::function<void()> listener)
{
    HV_TRACE_ENTRY_FREE();
    // The lock is held across connect and subscribe, so two concurrent callers cannot both
    // subscribe; once a registration exists, a later call returns here and its listener is dropped
    // rather than replacing the first one.
    const std::lock_guard<std::mutex> lock(registrationMutex());
    if (registration())
        return;
    auto connected = AudioEndpoint::SoundServer::connect();
    if (!connected) {
        HV_LOG_ERROR("Audio endpoint notifications are not available: "
                     << AudioEndpoint::errorText(connected.error()));
        return;
    }
    auto made = std::make_unique<Registration>();
    made->server = std::move(connected).value();
    // The listener is copied into the callback, which calls it with no arguments for Added,
    // Removed, StateChanged and ServerLost and ignores level and default changes.
    made->subscription = made->server->subscribe([listener](const AudioEndpoint::Event& event) {
        HV_TRACE_ENTRY_FREE(AudioEndpoint::eventKindName(event.kind), AudioEndpoint::flowName(event.flow), event.id);
        switch (event.kind) {
        case AudioEndpoint::Event::Kind::Added:
        case AudioEndpoint::Event::Kind::Removed:
        case AudioEndpoint::Event::Kind::StateChanged:
        // Every endpoint went with the server.
        case AudioEndpoint::Event::Kind::ServerLost:
            listener();
            break;
        case AudioEndpoint::Event::Kind::LevelChanged:
        case AudioEndpoint::Event::Kind::DefaultChanged:
            break;
        }
    });
    // Stored only after subscribe has returned, so isSystemEventListenerSet reports true only once
    // a subscription id exists.
    registration() = std::move(made);
}

void DeviceDetection::clearSystemEventListener()
{
    HV_TRACE_ENTRY_FREE();
    // The registration is taken out under the lock and unsubscribed after the lock is released; a
    // second clear finds it empty and returns at the check below.
    std::unique_ptr<Registration> current;
    {
        const std::lock_guard<std::mutex> lock(registrationMutex());
        current = std::move(registration());
    }
    if (!current)
        return;
    current->server->unsubscribe(current->subscription);
}

bool DeviceDetection::isSystemEventListenerSet()
{
    const std::lock_guard<std::mutex> lock(registrationMutex());
    return registration() != nullptr;
}

} // namespace HV
