#include "HVEngine.h"

#include "HVDeviceDetection.h"
#include "HVSimpleLogger.h"

namespace HV {

void Engine::init(const std::map<std::string, Variant>& options)
{
    HV_TRACE_ENTRY();
    initialize(options);
    if (!isValid())
        return;
    DeviceDetection::instance()->addEventListener(m_callbacks.devicesChanged);
}

Engine::DeviceOperations Engine::deviceOperations(DeviceType role)
{
    static const DeviceOperations capture{&Engine::activateCaptureDevice, &Engine::activeCaptureDevice,
                                          &Engine::isCaptureDeviceMuted,  &Engine::muteCaptureDevice,
                                          &Engine::getCaptureDeviceVolume, &Engine::setCaptureDeviceVolume};
    static const DeviceOperations playback{&Engine::activatePlaybackDevice, &Engine::activePlaybackDevice,
                                           &Engine::isPlaybackDeviceMuted,  &Engine::mutePlaybackDevice,
                                           &Engine::getPlaybackDeviceVolume, &Engine::setPlaybackDeviceVolume};
    return role == Capture ? capture : playback;
}

std::ostream& operator<<(std::ostream& out, const Engine::CallInfo& info)
{
    out << info.from << " to " << info.to;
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
    const char* separator = "";
    for (const Engine::DeviceInfo& device : devices) {
        out << separator << device;
        separator = ", ";
    }
    return out << "]";
}

} // namespace HV
