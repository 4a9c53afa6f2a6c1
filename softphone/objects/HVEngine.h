#pragma once

#include "HVAccountOptions.h"
#include "HVCalleeOptions.h"
#include "HVResult.h"
#include "HVStatus.h"
#include "HVVariant.h"

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace HV {

// The abstract SIP engine. Every operation is called on the main event loop
// thread; the engine reports back through its callback set, from any thread.
class Engine {
public:
    // The engine kind; the environment manager maps names to kinds.
    enum Type : int { PJSIP = 0, CounterPath = 1 };

    // The role of an audio device; the dispatch treats every value but 0 as
    // playback.
    enum DeviceType : int { Capture = 0, Playback = 1 };

    // A call as the engine reports it: an incoming call or a placed one.
    struct CallInfo {
        int accountId = 0;
        int callId = 0;
        std::string from;
        std::string to;
        std::string registrarAddress; // source of the INVITE; empty for outgoing calls
        // Whole seconds; stays callable after the call has ended.
        std::function<unsigned int()> duration;
    };

    struct DeviceInfo {
        int deviceId = 0;
        std::string name;
        bool isCaptureDevice = false;
        bool isPlaybackDevice = false;
    };

    struct CodecInfo {
        std::string name;
        unsigned int priority = 0;
    };

    // How an engine reports back; raised on whatever thread the event arises.
    // An engine calls the members without testing them: a builder fills all.
    struct Callbacks {
        std::function<void(CallInfo info)> incomingCall;
        std::function<void(int accountId, std::string registrarAddress)> registrationSuccess;
        std::function<void(int accountId, Status error)> registrationFailure;
        std::function<void(int callId)> acceptedCall;
        std::function<void(int callId)> declinedCall;
        std::function<void(int callId)> finishedCall;
        std::function<void(int callId)> ringingCall;
        std::function<void(int callId)> calleeNotFound;
        std::function<void(int deviceId, unsigned int volume, bool isMuted)> captureDeviceVolumeChanged;
        std::function<void(int deviceId, unsigned int volume, bool isMuted)> playbackDeviceVolumeChanged;
        std::function<void()> ptimeChanged;
        std::function<void()> silenceSupressionChanged;
        std::function<void()> devicesChanged;
        std::function<void()> networkChanged;
    };

    // The capture or playback variants of the device operations.
    struct DeviceOperations {
        Status (Engine::*activate)(const int& deviceId);
        Result<int> (Engine::*active)();
        Result<bool> (Engine::*isMuted)(const int& deviceId) const;
        Status (Engine::*mute)(const int& deviceId, bool mute);
        Result<unsigned int> (Engine::*getVolume)(const int& deviceId) const;
        Status (Engine::*setVolume)(const int& deviceId, unsigned int volume);
    };

    explicit Engine(Callbacks callbacks) : m_callbacks(std::move(callbacks)) {}
    virtual ~Engine() = default;

    // Stops the SIP stack at shut-down; the object stays.
    virtual void destroy() = 0;
    // initialize succeeded and the stack is up.
    virtual bool isValid() = 0;
    virtual const std::string& phoneState() const = 0;

    // Accounts, by the engine account id that createAccount gives; the outcome
    // of a registration arrives through the callbacks.
    virtual Result<int> createAccount(const Options::Account& options) = 0;
    virtual Status registerAccount(const int& accountId) = 0;
    virtual Status deregisterAccount(const int& accountId, bool force) = 0;
    virtual Status enableRtcpXr(const int& accountId, const Options::Account& settings, unsigned int interval) = 0;
    virtual Status disableRtcpXr(const int& accountId) = 0;

    // The device list as of the last refreshDevices.
    virtual void refreshDevices() = 0;
    virtual const std::vector<DeviceInfo>& devices() const = 0;

    // Calls, by engine call id. An incoming call has had no provisional
    // answer but the SIP stack's 100 Trying until ringCall answers it 180
    // Ringing, which its account does only when it rings the page.
    virtual Status ringCall(const int& callId) = 0;
    virtual Status acceptCall(const int& callId) = 0;
    virtual Status hangupCall(const int& callId) = 0;
    // digits holds only 0-9, * and # (possibly none).
    virtual Status sendDtmf(const int& callId, const std::string& digits) = 0;
    virtual Result<CallInfo> makeCall(const int& accountId, const Options::Callee& callee) = 0;
    // reason: the SIP code, 603 decline, 403 forbid, 499 try another account.
    virtual Status rejectCall(const int& callId, unsigned int reason) = 0;

    virtual const std::vector<CodecInfo>& codecs() const = 0;
    virtual Status setCodecPriority(const std::string& codec, unsigned int priority) = 0;
    virtual unsigned int ptime() const = 0;
    virtual Status setPtime(unsigned int ptime) = 0;
    virtual bool silenceSupression() const = 0;
    virtual Status setSilenceSupression(bool enabled) = 0;
    virtual bool autoEchoCancellation() const = 0;
    virtual Status setAutoEchoCancellation(bool enabled) = 0;
    virtual bool autoGainControl() const = 0;
    virtual Status setAutoGainControl(bool enabled) = 0;

    // Asks the SIP stack to handle a change of the local addresses.
    virtual void refreshActiveCalls() = 0;
    // Starts the stack; called only by init. options: the phone request's
    // "engineOptions", or an empty map.
    virtual void initialize(const std::map<std::string, Variant>& options) = 0;

    virtual Status activateCaptureDevice(const int& deviceId) = 0;
    virtual Status activatePlaybackDevice(const int& deviceId) = 0;
    virtual Result<int> activeCaptureDevice() = 0;
    virtual Result<int> activePlaybackDevice() = 0;
    virtual Result<bool> isCaptureDeviceMuted(const int& deviceId) const = 0;
    virtual Result<bool> isPlaybackDeviceMuted(const int& deviceId) const = 0;
    virtual Status muteCaptureDevice(const int& deviceId, bool mute) = 0;
    virtual Status mutePlaybackDevice(const int& deviceId, bool mute) = 0;
    virtual Result<unsigned int> getCaptureDeviceVolume(const int& deviceId) const = 0;
    virtual Result<unsigned int> getPlaybackDeviceVolume(const int& deviceId) const = 0;
    virtual Status setCaptureDeviceVolume(const int& deviceId, unsigned int volume) = 0;
    virtual Status setPlaybackDeviceVolume(const int& deviceId, unsigned int volume) = 0;

    // initialize, then, when the engine is valid, registers a copy of
    // devicesChanged with the device detection (one more listener per call).
    void init(const std::map<std::string, Variant>& options);

    // The capture table for role 0, the playback table for any other value.
    static DeviceOperations deviceOperations(DeviceType role);

    // An engine's reports, traced and passed to the callbacks on the calling
    // thread.
    void onRegistrationSuccess(int accountId, const std::string& registrarAddress);
    void onRegistrationFailure(int accountId, Status error);
    void onIncomingCall(CallInfo info);
    void onAcceptedCall(int callId);
    void onDeclinedCall(int callId);
    void onFinishedCall(int callId);
    void onRingingCall(int callId);
    void onCalleeNotFound(int callId);
    void onCaptureDeviceVolumeChanged(int deviceId, unsigned int volume, bool isMuted);
    void onPlaybackDeviceVolumeChanged(int deviceId, unsigned int volume, bool isMuted);

protected:
    Callbacks m_callbacks;
};

// Runs the role's variant of a device operation on engine, e.g.
// engineMemberInvoke(engine, role, &Engine::DeviceOperations::mute, id, true).
template <typename Member, typename... Args>
auto engineMemberInvoke(Engine& engine, Engine::DeviceType role, Member Engine::DeviceOperations::*operation,
                        Args&&... args)
{
    const Engine::DeviceOperations operations = Engine::deviceOperations(role);
    return (engine.*(operations.*operation))(std::forward<Args>(args)...);
}

// <from> to <to>[, registrar=<registrarAddress>]
std::ostream& operator<<(std::ostream& out, const Engine::CallInfo& info);
// deviceId=<id>, name='<name>', isCaptureDevice=<0|1>, isPlaybackDevice=<0|1>
std::ostream& operator<<(std::ostream& out, const Engine::DeviceInfo& info);
// codec='<name>', priority=<priority>
std::ostream& operator<<(std::ostream& out, const Engine::CodecInfo& info);
// [<device>, <device>]
std::ostream& operator<<(std::ostream& out, const std::vector<Engine::DeviceInfo>& devices);

} // namespace HV
