/*
 * Wraps pjmedia's resample port around the conference bridge's master port so that a sound device
 * can drive the bridge at its own clock rate. Frames in both directions pass through the inner
 * resample port. The exception is a capture frame of type NONE, which goes straight to the bridge
 * as a zeroed audio frame sized for the bridge's clock rate. The wrapper's port info advertises
 * the device rate, the bridge's channel count and 16-bit samples.
 */
#include "hvsua_resample_port.h"

#include "hvsua_log.h"

#include <pj/pool.h>
#include <pj/string.h>
#include <pjmedia/errno.h>
#include <pjmedia/resample.h>
#include <pjmedia/signatures.h>

namespace {

const char* const kSender = "hvResPrt";

// The pjmedia_port must stay the first member, because every callback casts the port pointer
// straight back to this struct.
struct InternalResamplePort {
    pjmedia_port base;
    pjmedia_port* resample;
    pjmedia_port* dnPort;
    // A zeroed buffer holding one bridge frame; it is allocated once and reused for every missing
    // capture frame.
    pj_uint8_t* silence;
    unsigned silenceSize;
};

pj_status_t putFrame(pjmedia_port* port, pjmedia_frame* frame)
{
    auto* self = reinterpret_cast<InternalResamplePort*>(port);
    // A NONE frame has no samples to resample, so the zeroed buffer goes to the bridge port
    // directly and keeps the incoming timestamp.
    if (frame->type == PJMEDIA_FRAME_TYPE_NONE) {
        pjmedia_frame silent;
        silent.type = PJMEDIA_FRAME_TYPE_AUDIO;
        silent.buf = self->silence;
        silent.size = self->silenceSize;
        silent.timestamp = frame->timestamp;
        silent.bit_info = 0;
        return pjmedia_port_put_frame(self->dnPort, &silent);
    }
    return pjmedia_port_put_frame(self->resample, frame);
}

pj_status_t getFrame(pjmedia_port* port, pjmedia_frame* frame)
{
    auto* self = reinterpret_cast<InternalResamplePort*>(port);
    return pjmedia_port_get_frame(self->resample, frame);
}

// Destroys only the inner resample port; this struct and its silence buffer are pool memory, which
// the pool's owner frees.
pj_status_t onDestroy(pjmedia_port* port)
{
    auto* self = reinterpret_cast<InternalResamplePort*>(port);
    if (self->resample) {
        pjmedia_port_destroy(self->resample);
        self->resample = nullptr;
    }
    return PJ_SUCCESS;
}

} // namespace

pj_status_t hvsua_resample_port_create(pj_pool_t* pool, pjmedia_port* bridgePort, unsigned clockRate,
                                       unsigned options, pjmedia_port** port)
{
    auto* self = static_cast<InternalResamplePort*>(pj_pool_zalloc(pool, sizeof(InternalResamplePort)));
    if (!self)
        return PJ_ENOMEM;
    self->dnPort = bridgePort;
    pj_status_t status = pjmedia_resample_port_create(pool, bridgePort, clockRate, options, &self->resample);
    if (status != PJ_SUCCESS) {
        char message[80];
        pj_strerror(status, message, sizeof message);
        HVSUA_LOG(kSender, HVSUA_LOG_ERROR, "Error creating internal resample port: %s", message);
        return status;
    }
    const pjmedia_audio_format_detail* bridge = pjmedia_format_get_audio_format_detail(&bridgePort->info.fmt, PJ_TRUE);
    // Bytes per bridge frame are the average bits per second times the frame time, divided by 8
    // bits and a million microseconds. For example, 256000 bps at 20000 us gives 640 bytes.
    self->silenceSize = static_cast<unsigned>(static_cast<pj_uint64_t>(bridge->avg_bps) * bridge->frame_time_usec /
                                              8000000);
    // At least one byte is allocated, so a format whose frame size comes out as zero still gets a
    // buffer.
    self->silence = static_cast<pj_uint8_t*>(pj_pool_zalloc(pool, self->silenceSize ? self->silenceSize : 1));
    if (!self->silence) {
        pjmedia_port_destroy(self->resample);
        return PJ_ENOMEM;
    }
    pj_str_t name = pj_str(const_cast<char*>("hvsua_resample"));
    // Samples per frame at the device rate, counted across all channels; for example, 48000 Hz
    // over 20000 us gives 960 per channel.
    const unsigned samplesPerFrame =
        static_cast<unsigned>(static_cast<pj_uint64_t>(clockRate) * bridge->frame_time_usec / 1000000) *
        bridge->channel_count;
    pjmedia_port_info_init(&self->base.info, &name, PJMEDIA_SIG_PORT_RESAMPLE, clockRate, bridge->channel_count, 16,
                           samplesPerFrame);
    self->base.put_frame = &putFrame;
    self->base.get_frame = &getFrame;
    self->base.on_destroy = &onDestroy;
    *port = &self->base;
    return PJ_SUCCESS;
}
