#pragma once

// The system's own pjmedia audio-device driver. It lists the sound server's
// sources (capture entries, the server's default first) followed by its
// sinks (playback entries, the default first), names each by its friendly
// name, and plays and records through PulseAudio streams. Each entry carries
// its endpoint id and the slot of its volume subscription, which survives a
// refresh of the list.

#include <pjmedia-audiodev/audiodev_imp.h>

#include "HVSoundServer.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

// The creation function given to pjmedia_aud_register_factory.
pjmedia_aud_dev_factory* hvsua_wmme_ext_factory(pj_pool_factory* poolFactory);

// Volume notification function: pjmedia device id, volume 0 to 100, muted.
typedef void (*hvsua_volume_callback)(int deviceId, unsigned volume, bool muted);

// A device's volume subscription.
struct AudioEndpointVolumeCallback {
    int deviceId = 0;
    hvsua_volume_callback callback = nullptr;
};

// Functions the device-notification handler calls (none set by default).
struct DeviceNotificationHandler {
    std::function<void()> stateChanged;
    std::function<void(int)> defaultCaptureChanged;
    std::function<void(int)> defaultPlaybackChanged;
};

struct WmmeExtDevInfo {
    pjmedia_aud_dev_info info;
    unsigned deviceId;                          // position among the entries of its flow
    const char* endpointId;                     // the sound server's name, or ""
    AudioEndpointVolumeCallback* volumeCallback; // the subscription, or NULL
};

struct WmmeExtState;

struct WmmeExtFactory {
    pjmedia_aud_dev_factory base;
    pj_pool_t* basePool;
    pj_pool_t* devPool;
    pj_pool_factory* poolFactory;
    unsigned devCount;
    WmmeExtDevInfo* devInfo;
    WmmeExtState* state; // the server connection, the handler and the lock
};

struct WmmeExtState {
    // Guards the entries (devCount, devInfo, devPool and the subscriptions)
    // against the notification thread while a refresh replaces them.
    std::mutex mutex;
    std::shared_ptr<HV::AudioEndpoint::SoundServer> server;
    HV::AudioEndpoint::SoundServer::SubscriptionId subscription = 0;
    DeviceNotificationHandler* notificationHandler = nullptr;
};

// The factory while it exists, else NULL.
WmmeExtFactory* hvsua_wmme_ext_factory_instance();

// Name of the driver in pjmedia's device information.
extern const char* const kHvsuaWmmeDriverName;

// Flow of an entry (entries have one direction).
HV::AudioEndpoint::Flow hvsua_wmme_ext_flow(const WmmeExtDevInfo& entry);

// True when the sound server's endpoints are the factory's entries (flows,
// ids, names and channels, in the same order) and each entry keeps its
// volume subscription: a refresh would change nothing. False without a
// server.
bool hvsua_wmme_ext_lists_server_endpoints(WmmeExtFactory* factory);

// The factory's connection to the sound server, or null.
std::shared_ptr<HV::AudioEndpoint::SoundServer> hvsua_wmme_ext_server(WmmeExtFactory* factory);

// pjmedia's status for a failed endpoint operation.
pj_status_t hvsua_wmme_ext_status(HV::AudioEndpoint::Error error);

// Drops an entry's volume subscription; with the factory's mutex held.
void hvsua_wmme_ext_drop_subscription(WmmeExtDevInfo& entry);
