#pragma once

#include "HVDevice.h"
#include "HVEngine.h"
#include "HVSingleton.h"
#include "cpcapi2.h"

#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace HV {

class CounterPathEngineService;

// The SIP engine on the SIP SDK, one per process. It answers incoming calls
// only. Its operations run on the main event loop thread and reach the SDK
// through the service; the SDK's events arrive on the SDK event loop thread
// through the service's handlers and the entry points below.
class CounterPathEngine : public Engine,
                          public Util::InitableSingleton<CounterPathEngine, const Engine::Callbacks&>,
                          private boost::noncopyable {
public:
    // The active device of a role with the last volume and mute state read.
    struct ActiveDevice {
        int deviceId = 0;
        std::string name;
        boost::optional<std::pair<unsigned int, bool>> volumeInfo; // (volume, isMuted)
    };

    explicit CounterPathEngine(Callbacks callbacks);
    ~CounterPathEngine() override;

    void destroy() override;
    bool isValid() override;
    const std::string& phoneState() const override;
    Result<int> createAccount(const Options::Account& options) override;
    Status registerAccount(const int& accountId) override;
    Status deregisterAccount(const int& accountId, bool force) override;
    Status enableRtcpXr(const int& accountId, const Options::Account& settings, unsigned int interval) override;
    Status disableRtcpXr(const int& accountId) override;
    void refreshDevices() override;
    const std::vector<DeviceInfo>& devices() const override;
    Status ringCall(const int& callId) override;
    Status acceptCall(const int& callId) override;
    Status hangupCall(const int& callId) override;
    Status sendDtmf(const int& callId, const std::string& digits) override;
    // Places no call: status 17.
    Result<CallInfo> makeCall(const int& accountId, const Options::Callee& callee) override;
    Status rejectCall(const int& callId, unsigned int reason) override;
    const std::vector<CodecInfo>& codecs() const override;
    Status setCodecPriority(const std::string& codec, unsigned int priority) override;
    unsigned int ptime() const override;
    Status setPtime(unsigned int ptime) override;
    bool silenceSupression() const override;
    Status setSilenceSupression(bool enabled) override;
    bool autoEchoCancellation() const override;
    Status setAutoEchoCancellation(bool enabled) override;
    bool autoGainControl() const override;
    Status setAutoGainControl(bool enabled) override;
    void refreshActiveCalls() override;
    void initialize(const std::map<std::string, Variant>& options) override;
    Status activateCaptureDevice(const int& deviceId) override;
    Status activatePlaybackDevice(const int& deviceId) override;
    Result<int> activeCaptureDevice() override;
    Result<int> activePlaybackDevice() override;
    // The mute, volume and their queries act on the named device, which must
    // be the role's active device: the SDK controls only that one.
    Result<bool> isCaptureDeviceMuted(const int& deviceId) const override;
    Result<bool> isPlaybackDeviceMuted(const int& deviceId) const override;
    Status muteCaptureDevice(const int& deviceId, bool mute) override;
    Status mutePlaybackDevice(const int& deviceId, bool mute) override;
    Result<unsigned int> getCaptureDeviceVolume(const int& deviceId) const override;
    Result<unsigned int> getPlaybackDeviceVolume(const int& deviceId) const override;
    Status setCaptureDeviceVolume(const int& deviceId, unsigned int volume) override;
    Status setPlaybackDeviceVolume(const int& deviceId, unsigned int volume) override;

    virtual Result<bool> isDeviceMuted(Device::Type type) const;

    // SDK events (SDK event loop thread, but onVolumeChanged: main thread).
    void onVolumeChanged(Device::Type type, const ActiveDevice& device);
    // Applies the event on the main event loop.
    void onVolumeEvent(CPCAPI2::Media::AudioDeviceVolumeEvent event);

    void retrieveCodecs();
    void retrieveDevices();
    void restoreActiveDevices(std::string captureDeviceName, std::string playbackDeviceName);
    void retrieveActiveDeviceVolumeInfo();
    void updateActiveDeviceVolumeInfo(const CPCAPI2::Media::AudioDeviceVolumeEvent& event);
    void updateActiveDevice(const int& deviceId, Device::Type type);
    Result<int> activeDevice(Device::Type type, Status (CounterPathEngine::*activate)(const int&));
    Result<unsigned int> getDeviceVolume(Device::Type type) const;

private:
    // Success when deviceId is the role's active device, else failureCode
    // with the reason.
    Status checkActive(const int& deviceId, Device::Type type, Status::Code failureCode) const;
    Status activate(const int& deviceId, Device::Type type);
    Status afterVolumeChange(Status status);

    std::unique_ptr<CounterPathEngineService> m_service;
    std::vector<CodecInfo> m_codecs;
    std::map<std::string, unsigned> m_codecIds;
    std::vector<DeviceInfo> m_devices;
    bool m_silenceSupression = false;
    bool m_autoEchoCancellation = true;
    bool m_autoGainControl = false;
    std::map<Device::Type, ActiveDevice> m_activeDevices;
};

CPCAPI2::SipAccount::SipAccountTransportType to_cp_transport(Options::Transport::Protocol protocol);

// Registers the engine under "counterpath" (done once during static
// initialisation; a program that links the engine calls it to keep it).
void registerCounterPathEngine();

} // namespace HV
