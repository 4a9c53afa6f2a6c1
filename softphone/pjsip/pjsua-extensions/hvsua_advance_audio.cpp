/*
 * Replaces pjsua's own sound device handling with a chain that this module builds itself. A sound
 * port drives a splitter, and a master port on its own clock connects the splitter's reverse
 * channel to the conference bridge's master port, or to a resample port placed in front of it.
 * configure must run first: it detaches pjsua's device, installs hvsua_on_snd_dev_operation and
 * arranges a reset for when pjsua's endpoint is destroyed. The public calls then open, switch and
 * close the chain through openPort and closePort, or pass straight to pjsua's own functions while
 * unconfigured. All state sits in g_state, and every public call except device enumeration reaches
 * it under the pjsua lock.
 */
#include "hvsua_advance_audio.h"

#include "hvsua_lock.h"
#include "hvsua_resample_port.h"

#include <pjmedia-audiodev/errno.h>
#include <pjmedia/conference.h>
#include <pjmedia/master_port.h>
#include <pjmedia/null_port.h>
#include <pjmedia/resample.h>
#include <pjmedia/sound_port.h>
#include <pjmedia/splitcomb.h>

namespace {

const char* const kSender = "hvAdvAud";

// The chain of the one open device; the struct itself is allocated from g_state.pool, so it ends
// when that pool is released.
struct AdvanceSndPort {
    pjmedia_master_port* masterPort;
    pjmedia_port* splitComb;
    pjmedia_port* revChannel;
    pjmedia_port* nullPort;
    pjmedia_snd_port* sndPort;
};

// Module state, read and written only under the pjsua lock (or by pjsua's
// own destruction, when no other thread runs pjsua).
struct AdvanceAudioState {
    bool configured = false;
    // pjsua's on_snd_dev_operation callback as it stood before configure; it is called with 1
    // before each open and with 0 at each close, and unconfigure puts it back.
    pj_status_t (*savedSndDevOperation)(int) = nullptr;
    // Holds the chain's struct and its ports, and set_ec's echo canceller takes its memory from
    // here too; closePort releases it last.
    pj_pool_t* pool = nullptr;
    AdvanceSndPort* port = nullptr;
    pjmedia_port* resamplePort = nullptr;
    // The ids of the last successful open; unconfigure and pjsua's destruction reset them to
    // pjmedia's default ids, -1 and -2.
    int captureDevId = PJMEDIA_AUD_DEFAULT_CAPTURE_DEV;
    int playbackDevId = PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV;
    // The endpoint whose atexit list already holds onPjsuaDestroyed, so configure registers the
    // cleanup once per endpoint.
    pjsip_endpoint* cleanupRegistered = nullptr;
};

AdvanceAudioState g_state;

void logError(const char* format, pj_status_t status)
{
    char message[80];
    pj_strerror(status, message, sizeof message);
    HVSUA_LOG(kSender, HVSUA_LOG_ERROR, format, message);
}

bool stateAllowsConfiguration()
{
    const pjsua_state state = pjsua_get_state();
    // Only the init, starting and running states pass; in null, created and closing, configure
    // returns PJ_EIGNORED.
    return state == PJSUA_STATE_INIT || state == PJSUA_STATE_STARTING || state == PJSUA_STATE_RUNNING;
}

void destroyPort(pjmedia_port*& port)
{
    if (port) {
        pjmedia_port_destroy(port);
        port = nullptr;
    }
}

// Destroys what exists of the port's members and forgets each of them.
void destroyMembers(AdvanceSndPort& port)
{
    // The sound port goes first, so the device stops feeding the splitter before the splitter and
    // its reverse channel are destroyed. The master port is destroyed with PJ_FALSE, which leaves
    // its ports to their own destroy calls here.
    if (port.sndPort) {
        pjmedia_snd_port_destroy(port.sndPort);
        port.sndPort = nullptr;
    }
    destroyPort(port.revChannel);
    destroyPort(port.splitComb);
    if (port.masterPort) {
        pjmedia_master_port_destroy(port.masterPort, PJ_FALSE);
        port.masterPort = nullptr;
    }
    destroyPort(port.nullPort);
}

void closePort()
{
    // The saved callback hears 0 on every close, even when no port is open.
    if (g_state.savedSndDevOperation)
        g_state.savedSndDevOperation(0);
    if (AdvanceSndPort* port = g_state.port) {
        // A fully built chain is first stopped and parked on the null port, so no clock thread
        // moves frames while its ports are being destroyed.
        if (port->masterPort && port->sndPort) {
            pjmedia_master_port_stop(port->masterPort);
            pjmedia_snd_port_disconnect(port->sndPort);
            pjmedia_master_port_set_dport(port->masterPort, port->nullPort);
        }
        destroyMembers(*port);
        g_state.port = nullptr;
    }
    // The resample port and then the pool go last, because the chain's struct and ports were
    // allocated from that pool.
    destroyPort(g_state.resamplePort);
    if (g_state.pool) {
        pj_pool_release(g_state.pool);
        g_state.pool = nullptr;
    }
}

pj_status_t unconfigure()
{
    if (!g_state.configured)
        return PJ_SUCCESS;
    closePort();
    // The callback is put back only while it is still this module's own, so a handler installed
    // after configure stays in place.
    if (pjsua_var.ua_cfg.cb.on_snd_dev_operation == &hvsua_on_snd_dev_operation)
        pjsua_var.ua_cfg.cb.on_snd_dev_operation = g_state.savedSndDevOperation;
    g_state.savedSndDevOperation = nullptr;
    g_state.captureDevId = PJMEDIA_AUD_DEFAULT_CAPTURE_DEV;
    g_state.playbackDevId = PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV;
    g_state.configured = false;
    return PJ_SUCCESS;
}

// pjsua destroys its pools right after its SIP endpoint: forget everything
// that lives in them, so that a later pjsua is configured afresh.
void onPjsuaDestroyed(pjsip_endpoint*)
{
    // Resetting the whole state also clears configured and cleanupRegistered, so the next pjsua's
    // configure starts afresh and registers with its own endpoint.
    closePort();
    g_state = AdvanceAudioState();
}

pj_status_t soundPortParam(int captureId, int playbackId, unsigned clockRate, unsigned channels,
                           unsigned samplesPerFrame, pjmedia_snd_port_param& param)
{
    pj_bzero(&param, sizeof param);
    pj_status_t status = pjmedia_aud_dev_default_param(captureId, &param.base);
    if (status != PJ_SUCCESS) {
        logError("Error retrieving default audio device parameters: %s", status);
        return status;
    }
    const pjsua_media_config& media = pjsua_var.media_cfg;
    param.options = 0;
    param.ec_options = media.ec_options;
    param.base.dir = PJMEDIA_DIR_CAPTURE_PLAYBACK;
    param.base.rec_id = captureId;
    // -1 as the playback id also means the default device: it is mapped to pjmedia's default
    // playback id, -2.
    param.base.play_id = playbackId == PJMEDIA_AUD_DEFAULT_CAPTURE_DEV ? PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV : playbackId;
    param.base.clock_rate = clockRate;
    param.base.channel_count = channels;
    param.base.samples_per_frame = samplesPerFrame;
    param.base.bits_per_sample = 16;

    // Volume and routing that the application set in pjsua's audio parameters are carried over one
    // cap at a time, and only for caps whose flag is set.
    const pjmedia_aud_param& user = pjsua_var.aud_param;
    if (user.flags & PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING)
        pjmedia_aud_param_set_cap(&param.base, PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING, &user.input_vol);
    if (user.flags & PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING)
        pjmedia_aud_param_set_cap(&param.base, PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING, &user.output_vol);
    if (user.flags & PJMEDIA_AUD_DEV_CAP_INPUT_ROUTE)
        pjmedia_aud_param_set_cap(&param.base, PJMEDIA_AUD_DEV_CAP_INPUT_ROUTE, &user.input_route);
    if (user.flags & PJMEDIA_AUD_DEV_CAP_OUTPUT_ROUTE)
        pjmedia_aud_param_set_cap(&param.base, PJMEDIA_AUD_DEV_CAP_OUTPUT_ROUTE, &user.output_route);

    param.base.flags |= PJMEDIA_AUD_DEV_CAP_INPUT_LATENCY | PJMEDIA_AUD_DEV_CAP_OUTPUT_LATENCY;
    param.base.input_latency_ms = media.snd_rec_latency;
    param.base.output_latency_ms = media.snd_play_latency;

    // The echo canceller and VAD caps follow pjsua's media config, and their flags are cleared
    // explicitly otherwise, since the default parameters may carry them.
    if (media.ec_tail_len) {
        param.base.flags |= PJMEDIA_AUD_DEV_CAP_EC | PJMEDIA_AUD_DEV_CAP_EC_TAIL;
        param.base.ec_enabled = PJ_TRUE;
        param.base.ec_tail_ms = media.ec_tail_len;
    } else {
        param.base.flags &= ~(PJMEDIA_AUD_DEV_CAP_EC | PJMEDIA_AUD_DEV_CAP_EC_TAIL);
    }
    if (media.no_vad == 0) {
        param.base.flags |= PJMEDIA_AUD_DEV_CAP_VAD;
        param.base.vad_enabled = PJ_TRUE;
    } else {
        param.base.flags &= ~PJMEDIA_AUD_DEV_CAP_VAD;
    }
    return PJ_SUCCESS;
}

unsigned resampleOptions(unsigned quality)
{
    // Quality 0 to 2 picks linear resampling, 3 and 4 the small filter, and 5 and above neither
    // flag; every choice includes PJMEDIA_RESAMPLE_DONT_DESTROY_DN.
    if (quality < 3)
        return PJMEDIA_RESAMPLE_USE_LINEAR | PJMEDIA_RESAMPLE_DONT_DESTROY_DN;
    if (quality <= 4)
        return PJMEDIA_RESAMPLE_USE_SMALL_FILTER | PJMEDIA_RESAMPLE_DONT_DESTROY_DN;
    return PJMEDIA_RESAMPLE_DONT_DESTROY_DN;
}

pj_status_t createMembers(const pjmedia_snd_port_param& param, AdvanceSndPort& port)
{
    const pjmedia_aud_param& base = param.base;
    // Each step runs only when the one before it succeeded. The sound port feeds the splitter, the
    // master port moves frames between channel 0's reverse port and its downstream, and the null
    // port is that first downstream. On any failure, the members made so far are destroyed; the
    // rest are still null from the zeroed allocation.
    pj_status_t status = pjmedia_splitcomb_create(g_state.pool, base.clock_rate, 1, base.samples_per_frame,
                                                  base.bits_per_sample, 0, &port.splitComb);
    if (status == PJ_SUCCESS)
        status = pjmedia_splitcomb_create_rev_channel(g_state.pool, port.splitComb, 0, 0, &port.revChannel);
    if (status == PJ_SUCCESS)
        status = pjmedia_snd_port_create2(g_state.pool, &param, &port.sndPort);
    if (status == PJ_SUCCESS)
        status = pjmedia_null_port_create(g_state.pool, base.clock_rate, base.channel_count, base.samples_per_frame,
                                          base.bits_per_sample, &port.nullPort);
    if (status == PJ_SUCCESS)
        status = pjmedia_master_port_create(g_state.pool, port.revChannel, port.nullPort, 0, &port.masterPort);
    if (status != PJ_SUCCESS) {
        destroyMembers(port);
        logError("Error creating advance sound port: %s", status);
    }
    return status;
}

pj_status_t connectMembers(AdvanceSndPort& port, pjmedia_port* bridgeSide)
{
    // The chain is stopped, disconnected and parked on the null port before rewiring, so the
    // master port's clock never runs against a half-changed downstream.
    pjmedia_master_port_stop(port.masterPort);
    pjmedia_snd_port_disconnect(port.sndPort);
    pjmedia_master_port_set_dport(port.masterPort, port.nullPort);
    pj_status_t status = pjmedia_snd_port_connect(port.sndPort, port.splitComb);
    if (status == PJ_SUCCESS) {
        status = pjmedia_master_port_set_dport(port.masterPort, bridgeSide);
        if (status == PJ_SUCCESS)
            status = pjmedia_master_port_start(port.masterPort);
        // A failed set or start returns the chain to its parked state with the device
        // disconnected.
        if (status != PJ_SUCCESS) {
            pjmedia_master_port_stop(port.masterPort);
            pjmedia_master_port_set_dport(port.masterPort, port.nullPort);
            pjmedia_snd_port_disconnect(port.sndPort);
        }
    }
    if (status != PJ_SUCCESS)
        logError("Error connecting advance sound port: %s", status);
    return status;
}

pj_status_t openPort(const pjmedia_snd_port_param& param, unsigned quality)
{
    // Whatever was open is closed first, so the saved callback hears 0 and then 1, and a failure
    // further down leaves nothing open.
    closePort();
    if (g_state.savedSndDevOperation)
        g_state.savedSndDevOperation(1);
    g_state.pool = pjsua_pool_create("hvsua_advance_audio", 4000, 4000);
    if (!g_state.pool)
        return PJ_ENOMEM;

    const pjmedia_aud_param& base = param.base;
    pjmedia_port* bridgeSide = pjmedia_conf_get_master_port(pjsua_var.mconf);
    // Only PCM at a rate other than the bridge's gets a resample port, such as a 48000 Hz device
    // on a 16000 Hz bridge; an encoded format is passed on as it is.
    if (base.ext_fmt.id == PJMEDIA_FORMAT_PCM && base.clock_rate != PJMEDIA_PIA_SRATE(&bridgeSide->info)) {
        const pj_status_t status = hvsua_resample_port_create(g_state.pool, bridgeSide, base.clock_rate,
                                                              resampleOptions(quality), &g_state.resamplePort);
        if (status != PJ_SUCCESS) {
            g_state.resamplePort = nullptr;
            logError("Error creating resample port: %s", status);
            return status;
        }
        bridgeSide = g_state.resamplePort;
    }

    char format[5] = "PCM";
    // A non-PCM format id is logged as its four bytes.
    if (base.ext_fmt.id != PJMEDIA_FORMAT_PCM) {
        pj_memcpy(format, &base.ext_fmt.id, 4);
        format[4] = '\0';
    }
    // The frame length in ms: for 320 samples, 1 channel and 16000 Hz, the log shows 320 / 1 *
    // 1000 / 16000 = 20.
    HVSUA_LOG(kSender, HVSUA_LOG_INFO, "Opening sound device %s@%d/%d/%dms", format, base.clock_rate,
              base.channel_count, base.samples_per_frame / base.channel_count * 1000 / base.clock_rate);

    auto* port = static_cast<AdvanceSndPort*>(pj_pool_zalloc(g_state.pool, sizeof(AdvanceSndPort)));
    if (!port) {
        closePort();
        return PJ_ENOMEM;
    }
    pj_status_t status = createMembers(param, *port);
    if (status == PJ_SUCCESS) {
        // The port is published before connecting, so a failed connect lets closePort tear the
        // chain down. After a failed create the members are already gone, and closePort only frees
        // the resample port and the pool.
        g_state.port = port;
        status = connectMembers(*port, bridgeSide);
    }
    if (status != PJ_SUCCESS) {
        closePort();
        return status;
    }
    // The stored ids are those of the parameters, so a playback id of -1 is stored as -2.
    g_state.captureDevId = base.rec_id;
    g_state.playbackDevId = base.play_id;
    return PJ_SUCCESS;
}

pj_status_t setSoundDevice(int captureId, int playbackId)
{
    // The very devices already open (as pjsua does): opening a device is the
    // dearest step of a phone's start.
    if (g_state.port && captureId >= 0 && playbackId >= 0 && captureId == g_state.captureDevId &&
        playbackId == g_state.playbackDevId)
        return PJ_SUCCESS;
    // Negative (default) ids never take the shortcut above, so asking for the default pair reopens
    // the device every time.
    const pjsua_media_config& media = pjsua_var.media_cfg;
    // The configured sound rate comes first (the media clock rate when none is set), then the
    // fixed list; a rate may therefore be tried twice.
    const unsigned rates[] = {media.snd_clock_rate ? media.snd_clock_rate : media.clock_rate, 44100, 48000, 32000,
                              16000, 8000};
    pj_status_t status = PJ_SUCCESS;
    for (unsigned rate : rates) {
        // For example, 16000 Hz with 1 channel and 20 ms frames gives 16000 * 1 * 20 / 1000 = 320
        // samples per frame.
        const unsigned samplesPerFrame = rate * media.channel_count * media.audio_frame_ptime / 1000;
        pjmedia_snd_port_param param;
        status = soundPortParam(captureId, playbackId, rate, media.channel_count, samplesPerFrame, param);
        // Failing to get the default parameters ends the search at once; only a failed open moves
        // on to the next rate.
        if (status != PJ_SUCCESS)
            return status;
        status = openPort(param, media.quality);
        if (status == PJ_SUCCESS)
            return PJ_SUCCESS;
    }
    logError("Unable to open advance sound device: %s", status);
    return status;
}

bool isActive()
{
    // While configured, active means the module's chain is open; otherwise pjsua answers.
    return g_state.configured ? g_state.port != nullptr : pjsua_snd_is_active() != PJ_FALSE;
}

pjmedia_aud_stream* activeStream()
{
    return g_state.port && g_state.port->sndPort ? pjmedia_snd_port_get_snd_stream(g_state.port->sndPort) : nullptr;
}

} // namespace

pj_status_t hvsua_advance_audio_configure()
{
    // The state is checked before the lock is taken; outside init, starting and running the call
    // does nothing and returns PJ_EIGNORED.
    if (!stateAllowsConfiguration())
        return PJ_EIGNORED;
    return hvsua_locked<pj_status_t>(kSender, PJ_EBUG, []() -> pj_status_t {
        if (g_state.configured)
            return PJ_SUCCESS;
        // When pjsua runs its switchboard instead of the conference bridge, the call is refused,
        // since openPort wires the device to the conference bridge's master port.
        if (pjsua_var.is_mswitch)
            return PJMEDIA_EAUD_INVOP;
        // pjsua's own device is closed before its callback is taken over.
        pjsua_set_no_snd_dev();
        g_state.savedSndDevOperation = pjsua_var.ua_cfg.cb.on_snd_dev_operation;
        pjsua_var.ua_cfg.cb.on_snd_dev_operation = &hvsua_on_snd_dev_operation;
        g_state.configured = true;
        pjsip_endpoint* endpoint = pjsua_get_pjsip_endpt();
        // The cleanup is registered once per endpoint; unconfigure leaves cleanupRegistered alone,
        // so a later configure on the same pjsua does not add the cleanup again.
        if (endpoint && g_state.cleanupRegistered != endpoint) {
            pjsip_endpt_atexit(endpoint, &onPjsuaDestroyed);
            g_state.cleanupRegistered = endpoint;
        }
        return PJ_SUCCESS;
    });
}

pj_status_t hvsua_advance_audio_unconfigure()
{
    return hvsua_locked<pj_status_t>(kSender, PJ_EBUG, [] { return unconfigure(); });
}

bool hvsua_advance_audio_is_configured()
{
    return hvsua_locked<bool>(kSender, false, [] { return g_state.configured; });
}

pj_status_t hvsua_set_snd_dev(int captureId, int playbackId)
{
    return hvsua_locked<pj_status_t>(kSender, PJ_EBUG, [&]() -> pj_status_t {
        if (!g_state.configured)
            return pjsua_set_snd_dev(captureId, playbackId);
        return setSoundDevice(captureId, playbackId);
    });
}

pj_status_t hvsua_get_snd_dev(int* captureId, int* playbackId)
{
    return hvsua_locked<pj_status_t>(kSender, PJ_EBUG, [&]() -> pj_status_t {
        if (!g_state.configured)
            return pjsua_get_snd_dev(captureId, playbackId);
        // While configured, the ids come from the last successful open and not from the device.
        if (!captureId || !playbackId)
            return PJ_EINVAL;
        *captureId = g_state.captureDevId;
        *playbackId = g_state.playbackDevId;
        return PJ_SUCCESS;
    });
}

pjmedia_port* hvsua_set_no_snd_dev()
{
    return hvsua_locked<pjmedia_port*>(kSender, nullptr, []() -> pjmedia_port* {
        if (!g_state.configured)
            return pjsua_set_no_snd_dev();
        // After the close the bridge has no device; its master port is returned, as
        // pjsua_set_no_snd_dev returns it.
        closePort();
        return pjmedia_conf_get_master_port(pjsua_var.mconf);
    });
}

bool hvsua_snd_is_active()
{
    return hvsua_locked<bool>(kSender, false, [] { return isActive(); });
}

pj_status_t hvsua_snd_set_setting(const void* value)
{
    return hvsua_locked<pj_status_t>(kSender, PJ_EBUG, [&]() -> pj_status_t {
        if (!g_state.configured)
            return pjsua_snd_set_setting(PJMEDIA_AUD_DEV_CAP_EC, value, PJ_FALSE);
        pjmedia_aud_stream* stream = activeStream();
        // With no open chain the echo canceller cannot be reached, and PJMEDIA_EAUD_NOTREADY is
        // returned.
        if (!stream)
            return PJMEDIA_EAUD_NOTREADY;
        return pjmedia_aud_stream_set_cap(stream, PJMEDIA_AUD_DEV_CAP_EC, value);
    });
}

pj_status_t hvsua_snd_get_setting(void* value)
{
    return hvsua_locked<pj_status_t>(kSender, PJ_EBUG, [&]() -> pj_status_t {
        if (!g_state.configured)
            return pjsua_snd_get_setting(PJMEDIA_AUD_DEV_CAP_EC, value);
        pjmedia_aud_stream* stream = activeStream();
        if (!stream)
            return PJMEDIA_EAUD_NOTREADY;
        return pjmedia_aud_stream_get_cap(stream, PJMEDIA_AUD_DEV_CAP_EC, value);
    });
}

pj_status_t hvsua_set_ec(unsigned tailMs)
{
    return hvsua_locked<pj_status_t>(kSender, PJ_EBUG, [&]() -> pj_status_t {
        if (!g_state.configured)
            return pjsua_set_ec(tailMs, 0);
        // With no chain the result is PJMEDIA_EAUD_NOTREADY; the canceller's memory comes from
        // g_state.pool and is freed with it at the next close.
        if (!g_state.port)
            return PJMEDIA_EAUD_NOTREADY;
        if (!g_state.port->sndPort)
            return PJ_EINVAL;
        return pjmedia_snd_port_set_ec(g_state.port->sndPort, g_state.pool, tailMs, 0);
    });
}

pj_status_t hvsua_enum_aud_devs(pjmedia_aud_dev_info info[], unsigned* count)
{
    // Enumeration is pjsua's own in both modes and runs without the lock.
    return pjsua_enum_aud_devs(info, count);
}

pj_status_t hvsua_on_snd_dev_operation(int operation)
{
    return hvsua_locked<pj_status_t>(kSender, PJ_EBUG, [&]() -> pj_status_t {
        if (!g_state.configured) {
            HVSUA_LOG(kSender, HVSUA_LOG_ERROR, "Should never happen");
            return PJ_SUCCESS;
        }
        // pjsua's request to close the device (operation 0) ends the configuration: the chain
        // closes, the saved callback hears 0 and is then restored. Any other operation is accepted
        // without effect.
        if (operation == 0)
            unconfigure();
        return PJ_SUCCESS;
    });
}
