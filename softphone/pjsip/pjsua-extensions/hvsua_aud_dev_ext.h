#pragma once

// Endpoint volume, mute, default devices and device notifications for the
// devices of the system's own audio-device driver (hvsua_wmme_ext.h), over
// the sound server. Device ids are pjmedia audio-device ids; -1 and -2 are
// pjmedia's default capture and playback devices. Every operation takes the
// pjsua lock and returns a pjproject status.

#include <pj/types.h>

#include <functional>

// Replaces pjmedia's built-in audio drivers with the system's own driver;
// call after pjsua_create and before pjsua_init. Undone when pjsua is
// destroyed, so a later pjsua starts afresh.
pj_status_t hvsua_aud_dev_ext_init();
pj_status_t hvsua_aud_dev_ext_deinit();

pj_status_t hvsua_aud_dev_get_capture_volume(int deviceId, unsigned* volume);
pj_status_t hvsua_aud_dev_get_playback_volume(int deviceId, unsigned* volume);
// Volumes above 100 are taken as 100.
pj_status_t hvsua_aud_dev_set_capture_volume(int deviceId, unsigned volume);
pj_status_t hvsua_aud_dev_set_playback_volume(int deviceId, unsigned volume);

pj_status_t hvsua_aud_dev_get_capture_mute(int deviceId, bool* muted);
pj_status_t hvsua_aud_dev_get_playback_mute(int deviceId, bool* muted);
pj_status_t hvsua_aud_dev_set_capture_mute(int deviceId, bool mute);
pj_status_t hvsua_aud_dev_set_playback_mute(int deviceId, bool mute);

// Subscribes the device's volume and mute changes to the engine's
// onCaptureDeviceVolumeChanged / onPlaybackDeviceVolumeChanged; one
// subscription per device, the later replacing the earlier.
pj_status_t hvsua_aud_dev_set_capture_volume_callback(int deviceId);
pj_status_t hvsua_aud_dev_set_playback_volume_callback(int deviceId);

// Index of the sound server's default source or sink among the devices.
pj_status_t hvsua_aud_dev_default_capture_dev(int* deviceId);
pj_status_t hvsua_aud_dev_default_playback_dev(int* deviceId);

// Functions of the device-notification handler, called on the notification thread.
pj_status_t hvsua_aud_dev_set_state_changed_callback(std::function<void()> function);
pj_status_t hvsua_aud_dev_set_default_capture_changed_callback(std::function<void(int)> function);
pj_status_t hvsua_aud_dev_set_default_playback_changed_callback(std::function<void(int)> function);

// True when the devices listed are still the sound server's endpoints, each
// with its volume subscription: a refresh of the list (which closes and opens
// the sound device again) would change nothing.
pj_status_t hvsua_aud_dev_list_is_current(bool* current);

// True when the device is gone or its port is unplugged; false for -1 and -2.
pj_status_t hvsua_aud_dev_is_unavailable(int deviceId, bool* unavailable);

// The engine's volume notification functions (device id, volume 0 to 100,
// muted), defined by the engine.
void onCaptureDeviceVolumeChanged(int deviceId, unsigned int volume, bool isMuted);
void onPlaybackDeviceVolumeChanged(int deviceId, unsigned int volume, bool isMuted);
