#pragma once

// The advance-audio extension: once configured (right after pjsua_init) it
// owns the sound device. pjsua runs without a sound device of its own; the
// extension opens the device through a sound port feeding a splitter, and a
// master port with its own clock moves audio between the splitter and the
// conference bridge, through a resample port when the device runs at
// another rate. The device can be opened, switched and closed at any time.
// Without configuration every operation does what pjsua's own does.

#include <pjmedia-audiodev/audiodev.h>
#include <pjmedia/port.h>

pj_status_t hvsua_advance_audio_configure();
pj_status_t hvsua_advance_audio_unconfigure();
bool hvsua_advance_audio_is_configured();

// Opens the pair (capture -1: default capture device; playback -1 or -2:
// default playback device), trying the configured sound clock rate, then
// 44100, 48000, 32000, 16000 and 8000 Hz. A failure leaves no device open.
pj_status_t hvsua_set_snd_dev(int captureId, int playbackId);
// The pair of the last successful open (-1 and -2 before any).
pj_status_t hvsua_get_snd_dev(int* captureId, int* playbackId);
// Closes the device; returns the bridge's master port (NULL without the pjsua lock).
pjmedia_port* hvsua_set_no_snd_dev();
bool hvsua_snd_is_active();

// Echo canceller of the open device: on or off (value: a pj_bool_t), its
// state, and the tail in ms (0: off).
pj_status_t hvsua_snd_set_setting(const void* value);
pj_status_t hvsua_snd_get_setting(void* value);
pj_status_t hvsua_set_ec(unsigned tailMs);

pj_status_t hvsua_enum_aud_devs(pjmedia_aud_dev_info info[], unsigned* count);

// pjsua's on_snd_dev_operation while configured.
pj_status_t hvsua_on_snd_dev_operation(int operation);
