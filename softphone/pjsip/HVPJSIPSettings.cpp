/*
 * Starts from pjsua_media_config_default, so unset fields keep pjsua's values, then overrides
 * rates, frame and packet times, quality, latencies and echo options. The zero tail leaves echo
 * cancellation off until the engine sets one.
 */
#include "HVPJSIPSettings.h"

namespace HV {
namespace PJSIPSettings {

void fillMediaConfig(pjsua_media_config& config)
{
    pjsua_media_config_default(&config);
    config.clock_rate = 8000;
    config.snd_clock_rate = 16000;
    config.audio_frame_ptime = 20;
    config.quality = 4;
    config.ptime = 20;
    config.no_vad = 0;
    config.ec_options = PJMEDIA_ECHO_SIMPLE | PJMEDIA_ECHO_USE_SIMPLE_FIFO;
    config.ec_tail_len = 0;
    config.snd_rec_latency = 100;
    config.snd_play_latency = 160;
    config.jb_init = -1;
    config.jb_min_pre = -1;
    config.jb_max_pre = -1;
    config.jb_max = -1;
    config.snd_auto_close_time = -1;
}

} // namespace PJSIPSettings
} // namespace HV
