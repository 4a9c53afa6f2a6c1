// The PJSIP engine: audio devices, their mute state and volume.

#include "HVPJSIPEngine.h"

#include "HVPJSIPUtil.h"
#include "HVSimpleLogger.h"
#include "hvsua_advance_audio.h"
#include "hvsua_aud_dev_ext.h"

#include <pjmedia-audiodev/audiodev.h>
#include <pjmedia-audiodev/errno.h>

#include <cstring>

namespace HV {

namespace {

// Cap on the entries passed to pjsua_enum_aud_devs, so a system with more than 64 audio devices
// lists only the first 64.
const unsigned kMaxDevices = 64;

// A driver name as UTF-8. The system's driver names its devices in UTF-8
// already (cut at a character boundary), so the text is taken as it is.
std::string deviceName(const char* name)
{
    // strnlen stops at the buffer length, so a name that fills the whole field without a
    // terminating null is not read past its end.
    return std::string(name, strnlen(name, PJMEDIA_AUD_DEV_INFO_NAME_LEN));
}

} // namespace

// Reads the echo and gain settings, drops the open sound device and the device list, and rescans.
// It then rebuilds m_devices from pjsua's enumeration, registers volume callbacks for each
// direction a device has, and reactivates devices by their remembered names. The saved settings
// are applied again only after the new devices are active.
void PJSIPEngine::refreshDevices()
{
    HV_TRACE_ENTRY();
    const bool echoCancellation = autoEchoCancellation();
    const bool gainControl = autoGainControl();
    hvsua_set_no_snd_dev();
    m_devices.clear();
    pjmedia_aud_dev_refresh();

    std::vector<pjmedia_aud_dev_info> infos(kMaxDevices);
    unsigned count = kMaxDevices;
    if (pjsua_enum_aud_devs(infos.data(), &count) == PJ_SUCCESS) {
        // Each deviceId is the device's index in pjsua's enumeration. So activateDevice can index
        // m_devices by id: the third enumerated device is m_devices[2] with deviceId 2.
        m_devices.resize(count);
        for (unsigned i = 0; i < count; ++i) {
            const pjmedia_aud_dev_info& info = infos[i];
            HV_LOG_DEBUG("Audio Device " << i << " " << deviceName(info.name) << " (" << info.driver << ")");
            DeviceInfo& device = m_devices[i];
            device.deviceId = static_cast<int>(i);
            device.name = deviceName(info.name);
            // A device with both input and output channels counts as both a capture and a playback
            // device, and gets both callbacks.
            device.isCaptureDevice = info.input_count > 0;
            device.isPlaybackDevice = info.output_count > 0;
            if (device.isCaptureDevice)
                hvsua_aud_dev_set_capture_volume_callback(device.deviceId);
            if (device.isPlaybackDevice)
                hvsua_aud_dev_set_playback_volume_callback(device.deviceId);
        }
    }
    HV_LOG_DEBUG("Devices: " << m_devices);
    restoreActiveDevices();
    // true takes the restoring path, which writes back the stored flag rather than setting a new
    // echo tail.
    setAutoEchoCancellation(echoCancellation, true);
    // setAutoGainControl always returns Failure, so this call has no effect on the result of the
    // refresh.
    setAutoGainControl(gainControl);
}

// The reference is to m_devices itself, so its contents change with the next refreshDevices.
const std::vector<Engine::DeviceInfo>& PJSIPEngine::devices() const
{
    HV_TRACE_ENTRY();
    return m_devices;
}

// Matches devices by name rather than id, because ids are enumeration indexes and can shift after
// a rescan. For example, a headset that was id 3 and is now id 1 is still found. A direction with
// no match falls back to its default device.
void PJSIPEngine::restoreActiveDevices()
{
    HV_TRACE_ENTRY();
    // The names are copied and then cleared because activateDevice writes them back. A name is set
    // again only if a device in the current list was activated, which lets the emptiness checks
    // below spot the missing directions.
    const ActiveDeviceNames previous = m_activeDeviceNames;
    m_activeDeviceNames = ActiveDeviceNames();
    // The devices the steps below activate, opened at once: each device
    // opened only to be replaced costs as much as the one kept.
    hvsua_set_snd_dev(deviceToRestore(previous.captureDeviceName, true),
                      deviceToRestore(previous.playbackDeviceName, false));
    // Each match goes through activateDevice, which records the name again. The devices were
    // already opened together above.
    for (const DeviceInfo& device : m_devices) {
        if (device.isCaptureDevice && device.name == previous.captureDeviceName)
            activateCaptureDevice(device.deviceId);
        else if (device.isPlaybackDevice && device.name == previous.playbackDeviceName)
            activatePlaybackDevice(device.deviceId);
    }
    // This also covers a device that was activated but whose name could not be read back, since
    // activateDevice leaves the name empty then.
    if (m_activeDeviceNames.captureDeviceName.empty())
        activateDefaultCaptureDevice();
    if (m_activeDeviceNames.playbackDeviceName.empty())
        activateDefaultPlaybackDevice();
}

// Checks that the id is in m_devices and supports the requested direction. It reads the current
// pair of devices and replaces only one side, so the other direction keeps its device. It then
// reapplies the echo and gain settings and remembers the device's name from pjmedia.
Status PJSIPEngine::activateDevice(const int& deviceId, bool capture)
{
    HV_TRACE_ENTRY(deviceId, capture);
    // Ids outside the list are rejected: with 3 devices, id 5 or -1 yields WrongCaptureDevice or
    // WrongPlaybackDevice.
    const bool known = deviceId >= 0 && deviceId < static_cast<int>(m_devices.size());
    const DeviceInfo* device = known ? &m_devices[static_cast<std::size_t>(deviceId)] : nullptr;
    if (!device || !(capture ? device->isCaptureDevice : device->isPlaybackDevice))
        return Status(capture ? Status::Code::WrongCaptureDevice : Status::Code::WrongPlaybackDevice);

    const bool echoCancellation = autoEchoCancellation();
    const bool gainControl = autoGainControl();
    int captureId = -1;
    int playbackId = -2;
    hvsua_get_snd_dev(&captureId, &playbackId);
    if (capture)
        hvsua_set_snd_dev(deviceId, playbackId);
    else
        hvsua_set_snd_dev(captureId, deviceId);
    setAutoEchoCancellation(echoCancellation, true);
    setAutoGainControl(gainControl);

    std::string& remembered =
        capture ? m_activeDeviceNames.captureDeviceName : m_activeDeviceNames.playbackDeviceName;
    // The name is cleared first, so a failed info lookup leaves it empty rather than naming the
    // previous device.
    remembered.clear();
    pjmedia_aud_dev_info info;
    if (pjmedia_aud_dev_get_info(deviceId, &info) == PJ_SUCCESS)
        remembered = deviceName(info.name);
    return Status();
}

Status PJSIPEngine::activateCaptureDevice(const int& deviceId)
{
    HV_TRACE_ENTRY(deviceId);
    return activateDevice(deviceId, true);
}

Status PJSIPEngine::activatePlaybackDevice(const int& deviceId)
{
    HV_TRACE_ENTRY(deviceId);
    return activateDevice(deviceId, false);
}

// Prefers the system default reported by the extension. If that call fails or gives a negative id,
// it takes the first listed device of the direction. It returns -1 when the list has none.
int PJSIPEngine::defaultDeviceId(bool capture) const
{
    int deviceId = -1;
    const pj_status_t st = capture ? hvsua_aud_dev_default_capture_dev(&deviceId)
                                   : hvsua_aud_dev_default_playback_dev(&deviceId);
    if (st == PJ_SUCCESS && deviceId >= 0)
        return deviceId;
    for (const DeviceInfo& device : m_devices) {
        if (capture ? device.isCaptureDevice : device.isPlaybackDevice)
            return device.deviceId;
    }
    return -1;
}

// Picks the id for the single hvsua_set_snd_dev call in restoreActiveDevices. It tries the
// previous name first, then the default, and last pjmedia's default-device constant, so a value is
// always returned.
int PJSIPEngine::deviceToRestore(const std::string& previousName, bool capture) const
{
    for (const DeviceInfo& device : m_devices) {
        if ((capture ? device.isCaptureDevice : device.isPlaybackDevice) && device.name == previousName)
            return device.deviceId;
    }
    const int deviceId = defaultDeviceId(capture);
    if (deviceId >= 0)
        return deviceId;
    return capture ? PJMEDIA_AUD_DEFAULT_CAPTURE_DEV : PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV;
}

// Fails only when no device of the direction exists. The status of activateDevice is not checked,
// so the returned id is the one chosen, not necessarily an active one.
Result<int> PJSIPEngine::activateDefaultDevice(bool capture)
{
    HV_TRACE_ENTRY(capture);
    const int deviceId = defaultDeviceId(capture);
    if (deviceId < 0)
        return Result<int>(Status(capture ? Status::Code::CaptureDeviceNotFound : Status::Code::PlaybackDeviceNotFound));
    activateDevice(deviceId, capture);
    return Result<int>(deviceId);
}

Result<int> PJSIPEngine::activateDefaultCaptureDevice()
{
    HV_TRACE_ENTRY();
    return activateDefaultDevice(true);
}

Result<int> PJSIPEngine::activateDefaultPlaybackDevice()
{
    HV_TRACE_ENTRY();
    return activateDefaultDevice(false);
}

// With no remembered name this getter activates the default device as a side effect. Otherwise it
// returns the id the extension reports as open, and a negative id becomes a not-found error.
Result<int> PJSIPEngine::activeDevice(bool capture)
{
    HV_TRACE_ENTRY(capture);
    const std::string& remembered =
        capture ? m_activeDeviceNames.captureDeviceName : m_activeDeviceNames.playbackDeviceName;
    if (remembered.empty())
        return activateDefaultDevice(capture);
    int captureId = -1;
    int playbackId = -2;
    hvsua_get_snd_dev(&captureId, &playbackId);
    const int deviceId = capture ? captureId : playbackId;
    if (deviceId < 0)
        return Result<int>(Status(capture ? Status::Code::CaptureDeviceNotFound : Status::Code::PlaybackDeviceNotFound));
    return Result<int>(deviceId);
}

Result<int> PJSIPEngine::activeCaptureDevice()
{
    HV_TRACE_ENTRY();
    return activeDevice(true);
}

Result<int> PJSIPEngine::activePlaybackDevice()
{
    HV_TRACE_ENTRY();
    return activeDevice(false);
}

namespace {

// Only PJMEDIA_EAUD_INVOP becomes UnsupportedCapability. Any other status, failures included,
// returns the flag as read, which stays false if the getter did not set it.
Result<bool> readMute(pj_status_t (*getter)(int, bool*), int deviceId)
{
    bool muted = false;
    if (getter(deviceId, &muted) == PJMEDIA_EAUD_INVOP)
        return Result<bool>(Status(Status::Code::UnsupportedCapability));
    return Result<bool>(muted);
}

// Same mapping as readMute: any status but PJMEDIA_EAUD_INVOP returns the volume as read, 0 if the
// getter left it unset.
Result<unsigned int> readVolume(pj_status_t (*getter)(int, unsigned*), int deviceId)
{
    unsigned volume = 0;
    if (getter(deviceId, &volume) == PJMEDIA_EAUD_INVOP)
        return Result<unsigned int>(Status(Status::Code::UnsupportedCapability));
    return Result<unsigned int>(volume);
}

} // namespace

Result<bool> PJSIPEngine::isCaptureDeviceMuted(const int& deviceId) const
{
    HV_TRACE_ENTRY(deviceId);
    return readMute(&hvsua_aud_dev_get_capture_mute, deviceId);
}

Result<bool> PJSIPEngine::isPlaybackDeviceMuted(const int& deviceId) const
{
    HV_TRACE_ENTRY(deviceId);
    return readMute(&hvsua_aud_dev_get_playback_mute, deviceId);
}

Status PJSIPEngine::muteCaptureDevice(const int& deviceId, bool mute)
{
    HV_TRACE_ENTRY(deviceId, mute);
    return setMuteFlag(deviceId, mute, &hvsua_aud_dev_set_capture_mute);
}

Status PJSIPEngine::mutePlaybackDevice(const int& deviceId, bool mute)
{
    HV_TRACE_ENTRY(deviceId, mute);
    return setMuteFlag(deviceId, mute, &hvsua_aud_dev_set_playback_mute);
}

Result<unsigned int> PJSIPEngine::getCaptureDeviceVolume(const int& deviceId) const
{
    HV_TRACE_ENTRY(deviceId);
    return readVolume(&hvsua_aud_dev_get_capture_volume, deviceId);
}

Result<unsigned int> PJSIPEngine::getPlaybackDeviceVolume(const int& deviceId) const
{
    HV_TRACE_ENTRY(deviceId);
    return readVolume(&hvsua_aud_dev_get_playback_volume, deviceId);
}

Status PJSIPEngine::setCaptureDeviceVolume(const int& deviceId, unsigned int volume)
{
    HV_TRACE_ENTRY(deviceId, volume);
    return setDeviceVolume(deviceId, volume, &hvsua_aud_dev_set_capture_volume);
}

Status PJSIPEngine::setPlaybackDeviceVolume(const int& deviceId, unsigned int volume)
{
    HV_TRACE_ENTRY(deviceId, volume);
    return setDeviceVolume(deviceId, volume, &hvsua_aud_dev_set_playback_volume);
}

// Any status other than PJ_SUCCESS is wrapped with MuteFailed, keeping the pjsip status for the
// caller.
Status PJSIPEngine::setMuteFlag(const int& deviceId, bool muteFlag,
                                const std::function<pj_status_t(int, bool)>& setter)
{
    HV_TRACE_ENTRY(deviceId, muteFlag);
    const pj_status_t st = setter(deviceId, muteFlag);
    return st == PJ_SUCCESS ? Status() : pjStatusToStatus(Status::Code::MuteFailed, st);
}

// Any status other than PJ_SUCCESS is wrapped with VolumeNotSet, keeping the pjsip status.
Status PJSIPEngine::setDeviceVolume(const int& deviceId, unsigned int volume,
                                    const std::function<pj_status_t(int, unsigned int)>& setter)
{
    HV_TRACE_ENTRY(deviceId, volume);
    const pj_status_t st = setter(deviceId, volume);
    return st == PJ_SUCCESS ? Status() : pjStatusToStatus(Status::Code::VolumeNotSet, st);
}

} // namespace HV

// The extension's volume notifications, on its notification thread.
void onCaptureDeviceVolumeChanged(int deviceId, unsigned int volume, bool isMuted)
{
    // instance() yields null once the engine is gone, and the notification is then dropped. The
    // held pointer keeps the engine alive for the duration of the call.
    if (const boost::shared_ptr<HV::PJSIPEngine> engine = HV::PJSIPEngine::instance())
        engine->onCaptureDeviceVolumeChanged(deviceId, volume, isMuted);
}

void onPlaybackDeviceVolumeChanged(int deviceId, unsigned int volume, bool isMuted)
{
    if (const boost::shared_ptr<HV::PJSIPEngine> engine = HV::PJSIPEngine::instance())
        engine->onPlaybackDeviceVolumeChanged(deviceId, volume, isMuted);
}
