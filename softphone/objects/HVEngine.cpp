/*
 * Holds the engine's shared, non-virtual code: it starts the stack and subscribes to endpoint
 * changes, selects the capture or playback variant of each device operation, passes the engine's
 * reports on to its callback set, and formats engine data for the trace log. The dispatch tables
 * hold pointers to virtual members, so a call through them reaches the concrete engine's override.
 */
#include "HVEngine.h"

#include "HVDeviceDetection.h"
#include "HVSimpleLogger.h"

namespace HV {

void Engine::init(const std::map<std::string, Variant>& options)
{
    HV_TRACE_ENTRY();
    initialize(options);
    // A failed start registers no listener, and the engine stays invalid, so a later
    // Environment::activate calls init again.
    if (!isValid())
        return;
    // The subscription to endpoint changes comes before the first device
    // list (the device manager's, next), so that no change after it is missed.
    DeviceDetection::instance()->waitUntilStarted();
    DeviceDetection::instance()->addEventListener(m_callbacks.devicesChanged);
}

Engine::DeviceOperations Engine::deviceOperations(DeviceType role)
{
    // Function-local statics: each table is built once, on the first call, and is returned as a
    // copy.
    static const DeviceOperations capture{&Engine::activateCaptureDevice, &Engine::activeCaptureDevice,
                                          &Engine::isCaptureDeviceMuted,  &Engine::muteCaptureDevice,
                                          &Engine::getCaptureDeviceVolume, &Engine::setCaptureDeviceVolume};
    static const DeviceOperations playback{&Engine::activatePlaybackDevice, &Engine::activePlaybackDevice,
                                           &Engine::isPlaybackDeviceMuted,  &Engine::mutePlaybackDevice,
                                           &Engine::getPlaybackDeviceVolume, &Engine::setPlaybackDeviceVolume};
    // Example: engineMemberInvoke(engine, Playback, &DeviceOperations::mute, 7, true) takes the
    // playback table here and runs mutePlaybackDevice(7, true) on the concrete engine.
    return role == Capture ? capture : playback;
}

// Every on* relay traces its arguments and then calls its callback at once; an empty callback
// would throw std::bad_function_call.
void Engine::onRegistrationSuccess(int accountId, const std::string& registrarAddress)
{
    HV_TRACE_ENTRY(accountId, registrarAddress);
    m_callbacks.registrationSuccess(accountId, registrarAddress);
}

void Engine::onRegistrationFailure(int accountId, Status error)
{
    HV_TRACE_ENTRY(accountId, error);
    m_callbacks.registrationFailure(accountId, error);
}

void Engine::onIncomingCall(CallInfo info)
{
    HV_TRACE_ENTRY(info);
    // The callback takes CallInfo by value, so the receiver gets its own copy of the call,
    // duration function included.
    m_callbacks.incomingCall(info);
}

void Engine::onAcceptedCall(int callId)
{
    HV_TRACE_ENTRY(callId);
    m_callbacks.acceptedCall(callId);
}

void Engine::onDeclinedCall(int callId)
{
    HV_TRACE_ENTRY(callId);
    m_callbacks.declinedCall(callId);
}

void Engine::onFinishedCall(int callId)
{
    HV_TRACE_ENTRY(callId);
    m_callbacks.finishedCall(callId);
}

void Engine::onRingingCall(int callId)
{
    HV_TRACE_ENTRY(callId);
    m_callbacks.ringingCall(callId);
}

void Engine::onCalleeNotFound(int callId)
{
    HV_TRACE_ENTRY(callId);
    m_callbacks.calleeNotFound(callId);
}

void Engine::onCaptureDeviceVolumeChanged(int deviceId, unsigned int volume, bool isMuted)
{
    HV_TRACE_ENTRY(deviceId, volume, isMuted);
    // Capture and playback reports go to separate callbacks, so the receiver learns the device's
    // role without it appearing in the arguments.
    m_callbacks.captureDeviceVolumeChanged(deviceId, volume, isMuted);
}

void Engine::onPlaybackDeviceVolumeChanged(int deviceId, unsigned int volume, bool isMuted)
{
    HV_TRACE_ENTRY(deviceId, volume, isMuted);
    m_callbacks.playbackDeviceVolumeChanged(deviceId, volume, isMuted);
}

std::ostream& operator<<(std::ostream& out, const Engine::CallInfo& info)
{
    out << info.from << " to " << info.to;
    // Outgoing calls carry no registrar, so "A to B" stays without the suffix; an incoming one
    // prints "A to B, registrar=R".
    if (!info.registrarAddress.empty())
        out << ", registrar=" << info.registrarAddress;
    return out;
}

std::ostream& operator<<(std::ostream& out, const Engine::DeviceInfo& info)
{
    return out << "deviceId=" << info.deviceId << ", name='" << info.name << "'"
               << ", isCaptureDevice=" << (info.isCaptureDevice ? 1 : 0)
               << ", isPlaybackDevice=" << (info.isPlaybackDevice ? 1 : 0);
}

std::ostream& operator<<(std::ostream& out, const Engine::CodecInfo& info)
{
    return out << "codec='" << info.name << "'" << ", priority=" << info.priority;
}

std::ostream& operator<<(std::ostream& out, const std::vector<Engine::DeviceInfo>& devices)
{
    out << "[";
    // The separator is empty for the first item only: two devices print "[d1, d2]", and an empty
    // list prints "[]".
    const char* separator = "";
    for (const Engine::DeviceInfo& device : devices) {
        out << separator << device;
        separator = ", ";
    }
    return out << "]";
}

} // namespace HV
