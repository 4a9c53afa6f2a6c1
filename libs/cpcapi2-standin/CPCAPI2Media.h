/*
 * Declares the audio side of the SDK. A MediaManager is reached from a Phone, and an Audio
 * interface is reached from that manager. Audio selects devices and codecs and sets mute, volume,
 * echo cancellation, voice activity detection and gain. Results come back as events to the
 * AudioHandler given to setHandler. Both managers have protected destructors, so callers get them
 * through getInterface and never delete them.
 */
#pragma once

#include "CPCAPI2Phone.h"
#include "CPCAPI2Types.h"

namespace CPCAPI2 {
namespace Media {

enum AudioDeviceType { AudioDeviceType_Capture = 1, AudioDeviceType_Playback = 2 };
// Only the listed values are named; the values between them have no enumerator here.
enum VadMode { VadMode_Off = 0, VadMode_Aggressive = 3 };
enum EchoCancellationMode { EchoCancellationMode_Off = 0, EchoCancellationMode_Default = 2 };
enum GainMode { GainMode_Off = 0, GainMode_Adaptive = 1, GainMode_Fixed = 2 };

struct AudioDeviceInfo {
    cpc::string friendlyName;
    unsigned int id = 0;
    AudioDeviceType deviceType = AudioDeviceType_Capture;
};

struct AudioCodecInfo {
    cpc::string codecName;
    unsigned int id = 0;
    bool enabled = false;
    unsigned int priority = 0;
};

struct AudioDeviceListUpdatedEvent {
    cpc::vector<AudioDeviceInfo> deviceInfo;
};

struct AudioCodecListUpdatedEvent {
    cpc::vector<AudioCodecInfo> codecInfo;
};

// Levels on the scale 0 to 100.
struct AudioDeviceVolumeEvent {
    bool micMuted = false;
    bool speakerMuted = false;
    unsigned int micVolumeLevel = 0;
    unsigned int speakerVolumeLevel = 0;
};

struct GainConfig {
    // Held as an int rather than a GainMode, so GainMode values convert to it implicitly.
    // Defaults: mode off, target -3, compression gain 9, limiter on and a fixed gain of 1.0.
    int mode = GainMode_Off;
    int targetLevelDbfs = -3;
    int compressionGainDb = 9;
    bool limiterEnabled = true;
    float fixedGain = 1.0f;
};

// Two independent GainConfig records, passed together to Audio::setGainSettings, each starting
// from the GainConfig defaults.
struct GainSettings {
    GainConfig rxConfig;
    GainConfig txConfig;
};

struct PlayoutVolumeEvent {
    unsigned int level = 0;
};
struct AudioStreamEvent {
    unsigned int streamId = 0;
};

// Events of the audio interface; called only inside processEvents. The
// operations the engine does not use answer 0.
class AudioHandler {
public:
    virtual ~AudioHandler() = default;
    // This method, onAudioCodecListUpdated and onAudioDeviceVolume are pure, so every handler must
    // implement these three.
    virtual int onAudioDeviceListUpdated(const AudioDeviceListUpdatedEvent& event) = 0;
    virtual int onPlayoutVolumeChanged(const PlayoutVolumeEvent&) { return 0; }
    virtual int onAudioStreamStarted(const AudioStreamEvent&) { return 0; }
    virtual int onAudioCodecListUpdated(const AudioCodecListUpdatedEvent& event) = 0;
    virtual int onAudioDeviceVolume(const AudioDeviceVolumeEvent& event) = 0;
    virtual int onAudioStreamStopped(const AudioStreamEvent&) { return 0; }
    virtual int onAudioDeviceLevelChange(const PlayoutVolumeEvent&) { return 0; }
    virtual int onSystemAudioServiceError(const AudioStreamEvent&) { return 0; }
    virtual int onAudioDeviceDefaultChanged(const AudioStreamEvent&) { return 0; }
};

class MediaManager {
public:
    static MediaManager* getInterface(Phone* phone);

    virtual int start() = 0;
    virtual int setRtcpEnabled(bool on) = 0;
    virtual int setRfc4733DtmfEnabled(bool on) = 0;
    virtual int setAudioLevelReporting(bool on) = 0;
    // Takes a timeout in milliseconds, unlike Audio::processEvents, which takes none.
    virtual int processEvents(int timeoutMs) = 0;

protected:
    virtual ~MediaManager() = default;
};

// Device ids are stable within one list; volume levels use 0 to 100.
class Audio {
public:
    static Audio* getInterface(MediaManager* mediaManager);

    virtual int setHandler(AudioHandler* handler) = 0;
    // A device list, then a volume record follow.
    virtual int queryDevices() = 0;
    // A codec list follows.
    virtual int queryCodecs() = 0;
    // role is a plain int, also taken by setEchoCancellationMode and setVadMode. deviceId should
    // come from the latest list reported after queryDevices, since ids hold only within one list.
    virtual int setCaptureDevice(unsigned int deviceId, int role) = 0;
    virtual int setPlaybackDevice(unsigned int deviceId, int role) = 0;
    virtual int setCodecPriority(unsigned int codecId, unsigned int priority) = 0;
    virtual int setMicrophoneMute(bool muted) = 0;
    virtual int setSpeakerMute(bool muted) = 0;
    virtual int setMicrophoneVolume(unsigned int level) = 0;
    virtual int setSpeakerVolume(unsigned int level) = 0;
    virtual int setEchoCancellationMode(int role, EchoCancellationMode mode) = 0;
    virtual int setVadMode(int role, VadMode mode) = 0;
    virtual int setGainSettings(const GainSettings& settings) = 0;
    virtual int processEvents() = 0;

protected:
    virtual ~Audio() = default;
};

} // namespace Media
} // namespace CPCAPI2
