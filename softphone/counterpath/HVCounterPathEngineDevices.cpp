// The CounterPath engine: devices, volume and mute, codecs and audio settings.

#include "HVCounterPathEngine.h"

#include "HVCounterPathEngineService.h"
#include "HVCounterPathEventLog.h"
#include "HVSimpleLogger.h"

namespace HV {

using namespace CPCAPI2;

namespace {

const char* roleName(Device::Type type)
{
    // Any type other than Capture is named as playback.
    return type == Device::Capture ? "capture" : "playback";
}

bool canServe(const Engine::DeviceInfo& device, Device::Type type)
{
    // retrieveDevices sets these flags from the SDK's single device type, so each listed device
    // serves at most one role.
    return type == Device::Capture ? device.isCaptureDevice : device.isPlaybackDevice;
}

} // namespace

void CounterPathEngine::retrieveDevices()
{
    HV_TRACE_ENTRY();
    // Both caches are cleared before the result is checked, so a failed query leaves no devices
    // and no active devices.
    const Result<cpc::vector<Media::AudioDeviceInfo>> listed = m_service->getAudioDevices();
    m_devices.clear();
    // Clearing the active records means the next activeCaptureDevice or activePlaybackDevice call
    // picks and activates a device again.
    m_activeDevices.clear();
    if (!listed.status().isSuccess() || !listed.hasElement())
        return;
    for (const Media::AudioDeviceInfo& device : listed.get()) {
        DeviceInfo info;
        info.deviceId = static_cast<int>(device.id);
        info.name = device.friendlyName;
        info.isCaptureDevice = device.deviceType == Media::AudioDeviceType_Capture;
        info.isPlaybackDevice = device.deviceType == Media::AudioDeviceType_Playback;
        m_devices.push_back(info);
    }
}

// Names are copied first because retrieveDevices clears m_activeDevices. Devices are matched by
// name, since ids may change across a listing. The two active*Device calls then activate the first
// capable device for any role that was not restored; for example, if the old capture name is gone,
// the first capture device in the new list becomes active.
void CounterPathEngine::refreshDevices()
{
    HV_TRACE_ENTRY();
    const std::string captureName = m_activeDevices[Device::Capture].name;
    const std::string playbackName = m_activeDevices[Device::Playback].name;
    retrieveDevices();
    restoreActiveDevices(captureName, playbackName);
    activeCaptureDevice();
    activePlaybackDevice();
}

// For a repeated name the last matching device wins, since the loop does not stop at a match. A
// refused activation leaves that role without an entry.
void CounterPathEngine::restoreActiveDevices(std::string captureDeviceName, std::string playbackDeviceName)
{
    HV_TRACE_ENTRY(captureDeviceName, playbackDeviceName);
    boost::optional<int> capture;
    boost::optional<int> playback;
    for (const DeviceInfo& device : m_devices) {
        if (device.isCaptureDevice && device.name == captureDeviceName)
            capture = device.deviceId;
        if (device.isPlaybackDevice && device.name == playbackDeviceName)
            playback = device.deviceId;
    }
    if (capture)
        activateCaptureDevice(*capture);
    if (playback)
        activatePlaybackDevice(*playback);
}

const std::vector<Engine::DeviceInfo>& CounterPathEngine::devices() const
{
    return m_devices;
}

// Only a device the SDK accepted is recorded; recording it also rereads volume and mute state.
Status CounterPathEngine::activate(const int& deviceId, Device::Type type)
{
    HV_TRACE_ENTRY(deviceId, type);
    const unsigned id = static_cast<unsigned>(deviceId);
    const Status status =
        type == Device::Capture ? m_service->activateCaptureDevice(id) : m_service->activatePlaybackDevice(id);
    // A device the SDK refused does not become the active one.
    if (!status.isSuccess()) {
        HV_LOG_ERROR("the SIP SDK did not activate " << roleName(type) << " device " << deviceId << ": " << status);
        return status;
    }
    updateActiveDevice(deviceId, type);
    return status;
}

Status CounterPathEngine::activateCaptureDevice(const int& deviceId)
{
    return activate(deviceId, Device::Capture);
}

Status CounterPathEngine::activatePlaybackDevice(const int& deviceId)
{
    return activate(deviceId, Device::Playback);
}

// operator[] creates the role's entry if needed. The name is copied only from a listed device with
// this id that serves the role; otherwise the entry keeps its earlier name. The volume reread
// updates every active role, not just this one.
void CounterPathEngine::updateActiveDevice(const int& deviceId, Device::Type type)
{
    HV_TRACE_ENTRY(deviceId, type);
    ActiveDevice& entry = m_activeDevices[type];
    entry.deviceId = deviceId;
    for (const DeviceInfo& device : m_devices) {
        if (device.deviceId == deviceId && canServe(device, type)) {
            entry.name = device.name;
            break;
        }
    }
    retrieveActiveDeviceVolumeInfo();
}

// Returns the recorded id when the role has one. Otherwise it calls the given activator on the
// first capable device and returns that id. If that activation succeeds, activate records it and
// later calls take the first branch.
Result<int> CounterPathEngine::activeDevice(Device::Type type, Status (CounterPathEngine::*activateRole)(const int&))
{
    HV_TRACE_ENTRY(type);
    const auto found = m_activeDevices.find(type);
    if (found != m_activeDevices.end())
        return Result<int>(found->second.deviceId);
    for (const DeviceInfo& device : m_devices) {
        if (canServe(device, type)) {
            const int deviceId = device.deviceId;
            (this->*activateRole)(deviceId);
            return Result<int>(deviceId);
        }
    }
    // A status the device manager tells from an active device id.
    return Result<int>(Status(Status::Code::AudioDeviceNotSet,
                              std::string("no ") + roleName(type) + " device to activate"));
}

Result<int> CounterPathEngine::activeCaptureDevice()
{
    return activeDevice(Device::Capture, &CounterPathEngine::activateCaptureDevice);
}

Result<int> CounterPathEngine::activePlaybackDevice()
{
    return activeDevice(Device::Playback, &CounterPathEngine::activatePlaybackDevice);
}

// One SDK query returns the state of both roles.
void CounterPathEngine::retrieveActiveDeviceVolumeInfo()
{
    HV_TRACE_ENTRY();
    const Result<Media::AudioDeviceVolumeEvent> volume = m_service->getActiveDevicesVolumeInfo();
    if (volume.status().isSuccess() && volume.hasElement())
        updateActiveDeviceVolumeInfo(volume.get());
}

// Capture entries take the microphone values and playback entries the speaker values. Only roles
// with an entry are updated, and each one fires onVolumeChanged.
void CounterPathEngine::updateActiveDeviceVolumeInfo(const Media::AudioDeviceVolumeEvent& event)
{
    HV_TRACE_ENTRY(event);
    for (auto& [type, entry] : m_activeDevices) {
        entry.volumeInfo = type == Device::Capture ? std::make_pair(event.micVolumeLevel, event.micMuted)
                                                   : std::make_pair(event.speakerVolumeLevel, event.speakerMuted);
        onVolumeChanged(type, entry);
    }
}

// Fails when the role has no active entry or another id is active. failureCode lets each caller
// report its own code, for example "device 5 is not the active capture device, …" when 3 is
// active.
Status CounterPathEngine::checkActive(const int& deviceId, Device::Type type, Status::Code failureCode) const
{
    const auto found = m_activeDevices.find(type);
    if (found != m_activeDevices.end() && found->second.deviceId == deviceId)
        return Status();
    return Status(failureCode, "device " + std::to_string(deviceId) + " is not the active " + roleName(type) +
                                   " device, the only one the SIP SDK controls");
}

// A role with no entry or no volume info yet reads as not muted instead of failing.
Result<bool> CounterPathEngine::isDeviceMuted(Device::Type type) const
{
    const auto found = m_activeDevices.find(type);
    return Result<bool>(found != m_activeDevices.end() && found->second.volumeInfo &&
                        found->second.volumeInfo->second);
}

// Likewise reads as volume 0.
Result<unsigned int> CounterPathEngine::getDeviceVolume(Device::Type type) const
{
    const auto found = m_activeDevices.find(type);
    return Result<unsigned int>(found != m_activeDevices.end() && found->second.volumeInfo
                                    ? found->second.volumeInfo->first
                                    : 0u);
}

// The query returns cached state only; it makes no SDK call.
Result<bool> CounterPathEngine::isCaptureDeviceMuted(const int& deviceId) const
{
    HV_TRACE_ENTRY(deviceId);
    const Status active = checkActive(deviceId, Device::Capture, Status::Code::Failure);
    return active.isSuccess() ? isDeviceMuted(Device::Capture) : Result<bool>(active);
}

Result<bool> CounterPathEngine::isPlaybackDeviceMuted(const int& deviceId) const
{
    HV_TRACE_ENTRY(deviceId);
    const Status active = checkActive(deviceId, Device::Playback, Status::Code::Failure);
    return active.isSuccess() ? isDeviceMuted(Device::Playback) : Result<bool>(active);
}

Result<unsigned int> CounterPathEngine::getCaptureDeviceVolume(const int& deviceId) const
{
    HV_TRACE_ENTRY(deviceId);
    const Status active = checkActive(deviceId, Device::Capture, Status::Code::Failure);
    return active.isSuccess() ? getDeviceVolume(Device::Capture) : Result<unsigned int>(active);
}

Result<unsigned int> CounterPathEngine::getPlaybackDeviceVolume(const int& deviceId) const
{
    HV_TRACE_ENTRY(deviceId);
    const Status active = checkActive(deviceId, Device::Playback, Status::Code::Failure);
    return active.isSuccess() ? getDeviceVolume(Device::Playback) : Result<unsigned int>(active);
}

// State is reread whatever the status, so the cache and the onVolumeChanged hooks follow the SDK.
// The SDK's status is returned unchanged.
Status CounterPathEngine::afterVolumeChange(Status status)
{
    retrieveActiveDeviceVolumeInfo();
    return status;
}

Status CounterPathEngine::muteCaptureDevice(const int& deviceId, bool mute)
{
    HV_TRACE_ENTRY(deviceId, mute);
    const Status active = checkActive(deviceId, Device::Capture, Status::Code::MuteFailed);
    if (!active.isSuccess())
        return active;
    return afterVolumeChange(m_service->muteCaptureDevice(static_cast<unsigned>(deviceId), mute));
}

Status CounterPathEngine::mutePlaybackDevice(const int& deviceId, bool mute)
{
    HV_TRACE_ENTRY(deviceId, mute);
    const Status active = checkActive(deviceId, Device::Playback, Status::Code::MuteFailed);
    if (!active.isSuccess())
        return active;
    return afterVolumeChange(m_service->mutePlaybackDevice(static_cast<unsigned>(deviceId), mute));
}

Status CounterPathEngine::setCaptureDeviceVolume(const int& deviceId, unsigned int volume)
{
    HV_TRACE_ENTRY(deviceId, volume);
    const Status active = checkActive(deviceId, Device::Capture, Status::Code::VolumeNotSet);
    if (!active.isSuccess())
        return active;
    return afterVolumeChange(m_service->setCaptureDeviceVolume(static_cast<unsigned>(deviceId), volume));
}

Status CounterPathEngine::setPlaybackDeviceVolume(const int& deviceId, unsigned int volume)
{
    HV_TRACE_ENTRY(deviceId, volume);
    const Status active = checkActive(deviceId, Device::Playback, Status::Code::VolumeNotSet);
    if (!active.isSuccess())
        return active;
    return afterVolumeChange(m_service->setPlaybackDeviceVolume(static_cast<unsigned>(deviceId), volume));
}

// Only enabled codecs are kept. The name-to-id map lets setCodecPriority address the SDK by id. On
// a failed query both caches stay empty.
void CounterPathEngine::retrieveCodecs()
{
    HV_TRACE_ENTRY();
    const Result<cpc::vector<Media::AudioCodecInfo>> listed = m_service->getCodecs();
    m_codecs.clear();
    m_codecIds.clear();
    if (!listed.status().isSuccess() || !listed.hasElement())
        return;
    for (const Media::AudioCodecInfo& codec : listed.get()) {
        if (!codec.enabled)
            continue;
        m_codecs.push_back(CodecInfo{codec.codecName, codec.priority});
        m_codecIds[codec.codecName] = codec.id;
    }
}

const std::vector<Engine::CodecInfo>& CounterPathEngine::codecs() const
{
    return m_codecs;
}

// An unknown name returns CodecPriorityNotSet without an SDK call. The cached priority is changed
// before the SDK call, so it keeps the new value whatever the SDK returns.
Status CounterPathEngine::setCodecPriority(const std::string& codec, unsigned int priority)
{
    HV_TRACE_ENTRY(codec, priority);
    const auto id = m_codecIds.find(codec);
    if (id == m_codecIds.end())
        return Status(Status::Code::CodecPriorityNotSet);
    for (CodecInfo& info : m_codecs) {
        if (info.name == codec) {
            info.priority = priority;
            break;
        }
    }
    return m_service->setCodecPriority(id->second, priority);
}

bool CounterPathEngine::silenceSupression() const
{
    return m_silenceSupression;
}

// The flag is stored before the SDK call, whatever its status; enabled maps to aggressive voice
// detection and disabled to off.
Status CounterPathEngine::setSilenceSupression(bool enabled)
{
    HV_TRACE_ENTRY(enabled);
    m_silenceSupression = enabled;
    return m_service->setSilenceSupression(enabled ? Media::VadMode_Aggressive : Media::VadMode_Off);
}

bool CounterPathEngine::autoEchoCancellation() const
{
    return m_autoEchoCancellation;
}

Status CounterPathEngine::setAutoEchoCancellation(bool enabled)
{
    HV_TRACE_ENTRY(enabled);
    m_autoEchoCancellation = enabled;
    return m_service->setAutoEchoCancellation(enabled ? Media::EchoCancellationMode_Default
                                                      : Media::EchoCancellationMode_Off);
}

bool CounterPathEngine::autoGainControl() const
{
    return m_autoGainControl;
}

Status CounterPathEngine::setAutoGainControl(bool enabled)
{
    HV_TRACE_ENTRY(enabled);
    m_autoGainControl = enabled;
    Media::GainSettings settings;
    settings.rxConfig.mode = enabled ? Media::GainMode_Adaptive : Media::GainMode_Off;
    // Receive and transmit always share one mode.
    settings.txConfig.mode = settings.rxConfig.mode;
    return m_service->setAutoGainControl(settings);
}

} // namespace HV
