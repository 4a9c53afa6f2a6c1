/*
 * Implements a pjmedia audio device factory whose devices are the sound server's endpoints:
 * refresh lists capture endpoints, then playback endpoints, each flow with its default first, into
 * entries held in a pool of their own. Streams open one PcmStream per wanted direction, and their
 * frame handlers turn server buffers into pjmedia frames, either L16 with an optional echo
 * canceller or PCMA/PCMU extended frames. One server subscription feeds notifications to the
 * installed handler and to per-entry volume callbacks. The state mutex guards the server, the
 * subscription, the handler and the entry list; pjmedia calls factoryInit after
 * hvsua_wmme_ext_factory and factoryDestroy last.
 */
#include "hvsua_wmme_ext.h"

#include "HVPcmStream.h"

#include <pj/assert.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>
#include <pj/string.h>
#include <pjmedia-audiodev/errno.h>
#include <pjmedia/echo.h>
#include <pjmedia/format.h>
#include <pjmedia/frame.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <system_error>
#include <vector>

namespace AE = HV::AudioEndpoint;

// This is the driver name written into every entry's info.driver.
const char* const kHvsuaWmmeDriverName = "WMME";

namespace {

const char* const THIS_FILE = "hvwmmeext";
// The clock rate reported for every entry; defaultParam derives its frame size from it.
const unsigned kDefaultClockRate = 16000;
const unsigned kDefaultInputLatencyMs = 100;
// Used when a stream asks for no output latency; setEcho takes three quarters of the output
// latency, so 140 ms gives the canceller 105 ms.
const unsigned kDefaultOutputLatencyMs = 140;
const unsigned kDefaultEchoTailMs = 200;

// Set by hvsua_wmme_ext_factory; factoryDestroy clears it only while it still points at the
// factory being destroyed.
std::atomic<WmmeExtFactory*> g_factory{nullptr};

// The pjmedia factory pointer is the address of the WmmeExtFactory itself, since
// hvsua_wmme_ext_factory hands out &factory->base.
WmmeExtFactory* factoryOf(pjmedia_aud_dev_factory* f)
{
    return reinterpret_cast<WmmeExtFactory*>(f);
}

unsigned channelCount(unsigned channels)
{
    // A count of zero, or one above 256, is reported as two channels; for example, 6 stays 6 and 0
    // becomes 2.
    return channels == 0 || channels > 256 ? 2 : channels;
}

// Copies a name into pjmedia's field, cut to fit at a character boundary.
void copyName(char* target, std::size_t size, const std::string& name)
{
    std::size_t length = std::min(name.size(), size - 1);
    // The loop backs the cut up over UTF-8 continuation bytes, so no multibyte character is split.
    // For example, "abé" (4 bytes) in a 4-byte field cuts at 3, finds a continuation byte there,
    // and keeps "ab". A name that already fits is never shortened.
    while (length > 0 && length < name.size() && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80)
        --length;
    std::memcpy(target, name.data(), length);
    target[length] = '\0';
}

AE::SoundServer::Options serverOptions()
{
    AE::SoundServer::Options options;
    options.clientName = "Halvo Softphone";
    return options;
}

// The entry that an event names: same flow and endpoint id.
WmmeExtDevInfo* findEntry(WmmeExtFactory* factory, AE::Flow flow, const std::string& id, bool withSubscription)
{
    for (unsigned i = 0; i < factory->devCount; ++i) {
        WmmeExtDevInfo& entry = factory->devInfo[i];
        if (hvsua_wmme_ext_flow(entry) == flow && id == entry.endpointId &&
            (!withSubscription || entry.volumeCallback))
            return &entry;
    }
    return nullptr;
}

// Device notifications, on the sound server's notification thread. The
// entries are read under the factory's lock; the functions run after it is
// released, so that they may call back into the extensions.
void onEndpointEvent(WmmeExtFactory* factory, const AE::Event& event)
{
    std::function<void()> notify;
    {
        WmmeExtState* state = factory->state;
        std::lock_guard<std::mutex> lock(state->mutex);
        // The handler is copied so that its functions stay usable after the lock is released.
        // Without a handler, an empty one is used, so every branch finds empty functions and
        // notifies nothing.
        const DeviceNotificationHandler handler =
            state->notificationHandler ? *state->notificationHandler : DeviceNotificationHandler();
        switch (event.kind) {
        case AE::Event::Kind::LevelChanged:
            if (WmmeExtDevInfo* entry = findEntry(factory, event.flow, event.id, true)) {
                // The subscription is copied by value because refresh may free or move the entry
                // once the lock is gone.
                const AudioEndpointVolumeCallback subscription = *entry->volumeCallback;
                if (subscription.callback)
                    notify = [subscription, level = event.level] {
                        subscription.callback(subscription.deviceId, level.volume, level.muted);
                    };
            }
            break;
        case AE::Event::Kind::DefaultChanged: {
            // If the endpoint is not among the entries, pjmedia's default-device id of that flow
            // is reported. Otherwise the entry's position in devInfo is reported, an index shared
            // by both flows.
            int index =
                event.flow == AE::Flow::Capture ? PJMEDIA_AUD_DEFAULT_CAPTURE_DEV : PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV;
            if (WmmeExtDevInfo* entry = findEntry(factory, event.flow, event.id, false))
                index = static_cast<int>(entry - factory->devInfo);
            auto function =
                event.flow == AE::Flow::Capture ? handler.defaultCaptureChanged : handler.defaultPlaybackChanged;
            if (function)
                notify = [function, index] { function(index); };
            break;
        }
        case AE::Event::Kind::Removed:
        case AE::Event::Kind::StateChanged:
        case AE::Event::Kind::Added:
        case AE::Event::Kind::ServerLost:
            // A removed or unavailable endpoint loses its volume subscription. All four kinds then
            // call stateChanged, server loss included.
            if (event.kind == AE::Event::Kind::Removed ||
                (event.kind == AE::Event::Kind::StateChanged && !event.available)) {
                if (WmmeExtDevInfo* entry = findEntry(factory, event.flow, event.id, true))
                    hvsua_wmme_ext_drop_subscription(*entry);
            }
            notify = handler.stateChanged;
            break;
        }
    }
    if (notify)
        notify();
}

// Registers a notification handler (or none, to unregister) with the server.
pj_status_t setNotificationHandler(WmmeExtFactory* factory, DeviceNotificationHandler* handler)
{
    // Takes ownership of `handler` and deletes the previous one. Unsubscribing happens outside the
    // lock because it waits for a running onEndpointEvent, which itself takes the lock; the
    // previous handler is deleted only after that wait.
    WmmeExtState* state = factory->state;
    std::shared_ptr<AE::SoundServer> server;
    AE::SoundServer::SubscriptionId subscription = 0;
    DeviceNotificationHandler* previous = nullptr;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        server = state->server;
        subscription = std::exchange(state->subscription, 0);
        previous = std::exchange(state->notificationHandler, nullptr);
    }
    if (server && subscription)
        server->unsubscribe(subscription); // waits for a notification in progress
    delete previous;
    if (!handler)
        return PJ_SUCCESS;
    std::lock_guard<std::mutex> lock(state->mutex);
    state->notificationHandler = handler;
    // Without a server only the handler is stored; connectedServer subscribes it once a connection
    // exists.
    if (server)
        state->subscription = server->subscribe([factory](const AE::Event& event) { onEndpointEvent(factory, event); });
    return PJ_SUCCESS;
}

// The server connection, made (again) when there is none or it was lost.
std::shared_ptr<AE::SoundServer> connectedServer(WmmeExtFactory* factory)
{
    // Reuses the stored server while it is connected; otherwise it connects outside the lock. On
    // success it swaps in the new server, removes the old subscription outside the lock and
    // resubscribes the stored handler. A failed connect returns null and leaves the state as it
    // was.
    WmmeExtState* state = factory->state;
    std::shared_ptr<AE::SoundServer> server;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        server = state->server;
    }
    if (server && server->isConnected())
        return server;
    auto connected = AE::SoundServer::connect(serverOptions());
    if (!connected) {
        PJ_LOG(4, (THIS_FILE, "Sound server not available: %s", AE::errorText(connected.error())));
        return nullptr;
    }
    std::shared_ptr<AE::SoundServer> old;
    AE::SoundServer::SubscriptionId oldSubscription = 0;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        old = std::exchange(state->server, connected.value());
        oldSubscription = std::exchange(state->subscription, 0);
    }
    if (old && oldSubscription)
        old->unsubscribe(oldSubscription);
    old.reset();
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->notificationHandler)
        state->subscription =
            state->server->subscribe([factory](const AE::Event& event) { onEndpointEvent(factory, event); });
    return state->server;
}

// Fills one entry for `endpoint`; `deviceId` is its position within its own flow. The endpoint id
// is copied into `pool` so that it lives exactly as long as the entry list, with an empty id as
// the fallback if allocation fails.
void fillEntry(WmmeExtDevInfo& entry, pj_pool_t* pool, const AE::Endpoint& endpoint, unsigned deviceId)
{
    // Zeroing also clears volumeCallback, so a new entry starts unsubscribed; refresh carries
    // subscriptions over afterwards.
    pj_bzero(&entry, sizeof entry);
    entry.deviceId = deviceId;
    char* id = static_cast<char*>(pj_pool_zalloc(pool, endpoint.id.size() + 1));
    if (id)
        std::memcpy(id, endpoint.id.c_str(), endpoint.id.size() + 1);
    entry.endpointId = id ? id : "";
    pjmedia_aud_dev_info& info = entry.info;
    copyName(info.name, sizeof info.name, endpoint.friendlyName);
    const unsigned channels = channelCount(endpoint.channels);
    info.default_samples_per_sec = kDefaultClockRate;
    pj_ansi_strncpy(info.driver, kHvsuaWmmeDriverName, sizeof info.driver - 1);
    // Each entry has inputs or outputs, never both, which is what hvsua_wmme_ext_flow relies on;
    // only playback entries offer volume setting.
    if (endpoint.flow == AE::Flow::Capture) {
        info.input_count = channels;
        info.caps = PJMEDIA_AUD_DEV_CAP_INPUT_LATENCY;
    } else {
        info.output_count = channels;
        info.caps = PJMEDIA_AUD_DEV_CAP_OUTPUT_LATENCY | PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING;
    }
    // The driver's streams run an echo canceller of their own.
    info.caps |= PJMEDIA_AUD_DEV_CAP_EXT_FORMAT | PJMEDIA_AUD_DEV_CAP_EC | PJMEDIA_AUD_DEV_CAP_EC_TAIL;
    // Both extended formats are mono at 8000 Hz with 20 ms frames and 8 bits per sample.
    info.ext_fmt_cnt = 2;
    pjmedia_format_init_audio(&info.ext_fmt[0], PJMEDIA_FORMAT_PCMU, 8000, 1, 8, 20000, 64000, 64000);
    pjmedia_format_init_audio(&info.ext_fmt[1], PJMEDIA_FORMAT_PCMA, 8000, 1, 8, 20000, 64000, 64000);
}

// Endpoints of a flow, the server's default first.
std::vector<AE::Endpoint> orderedEndpoints(AE::SoundServer::FlowListing& listed)
{
    // A flow whose endpoints could not be listed yields no entries.
    if (!listed.endpoints)
        return {};
    std::vector<AE::Endpoint> list = std::move(listed.endpoints.value());
    if (listed.defaultId) {
        const std::string& defaultId = listed.defaultId.value();
        auto found =
            std::find_if(list.begin(), list.end(), [&](const AE::Endpoint& e) { return e.id == defaultId; });
        if (found != list.end())
            std::rotate(list.begin(), found, found + 1);
    }
    return list;
}

// The server's endpoints of both flows, in the order of the factory's entries.
std::vector<AE::Endpoint> listedEndpoints(AE::SoundServer& server)
{
    // Capture endpoints come before playback ones. Both refresh's per-flow numbering and
    // hvsua_wmme_ext_lists_server_endpoints depend on this order.
    AE::SoundServer::Listing listing = server.listing();
    std::vector<AE::Endpoint> endpoints = orderedEndpoints(listing.capture);
    auto playback = orderedEndpoints(listing.playback);
    endpoints.insert(endpoints.end(), std::make_move_iterator(playback.begin()), std::make_move_iterator(playback.end()));
    return endpoints;
}

// Builds the new entry list in a fresh pool, then swaps it in under the lock and releases the old
// pool afterwards. If the server is unreachable, the list ends up with zero devices and the result
// is still PJ_SUCCESS. An allocation failure returns PJ_ENOMEM and keeps the old list.
pj_status_t refresh(pjmedia_aud_dev_factory* f)
{
    WmmeExtFactory* factory = factoryOf(f);
    pj_pool_t* pool = pj_pool_create(factory->poolFactory, "WMME", 1000, 1000, nullptr);
    if (!pool)
        return PJ_ENOMEM;

    std::vector<AE::Endpoint> endpoints;
    if (auto server = connectedServer(factory))
        endpoints = listedEndpoints(*server);

    WmmeExtDevInfo* entries = nullptr;
    unsigned count = 0;
    if (endpoints.empty()) {
        PJ_LOG(4, (THIS_FILE, "WMME found no sound devices"));
    } else {
        entries = static_cast<WmmeExtDevInfo*>(pj_pool_calloc(pool, endpoints.size(), sizeof(WmmeExtDevInfo)));
        if (!entries) {
            pj_pool_release(pool);
            return PJ_ENOMEM;
        }
        unsigned inFlow = 0;
        for (std::size_t i = 0; i < endpoints.size(); ++i) {
            // The per-flow id restarts when the flow changes; for example, two captures and three
            // playbacks get device ids 0,1,0,1,2 at indexes 0 to 4.
            if (i > 0 && endpoints[i].flow != endpoints[i - 1].flow)
                inFlow = 0;
            WmmeExtDevInfo& entry = entries[count];
            fillEntry(entry, pool, endpoints[i], inFlow++);
            PJ_LOG(4, (THIS_FILE, " dev_id %d: %s  (in=%d, out=%d)", count, entry.info.name,
                       entry.info.input_count, entry.info.output_count));
            ++count;
        }
        PJ_LOG(4, (THIS_FILE, "WMME found %d devices:", count));
    }

    pj_pool_t* oldPool = nullptr;
    {
        std::lock_guard<std::mutex> lock(factory->state->mutex);
        // Subscriptions follow their endpoint to its new entry.
        for (unsigned i = 0; i < count; ++i) {
            if (WmmeExtDevInfo* old =
                    findEntry(factory, hvsua_wmme_ext_flow(entries[i]), entries[i].endpointId, true))
                entries[i].volumeCallback = std::exchange(old->volumeCallback, nullptr);
        }
        for (unsigned i = 0; i < factory->devCount; ++i)
            hvsua_wmme_ext_drop_subscription(factory->devInfo[i]);
        // The old pool holds the old entries and their ids, so it is released only after the list
        // has been swapped out and the lock has been left.
        oldPool = std::exchange(factory->devPool, pool);
        factory->devInfo = entries;
        factory->devCount = count;
    }
    if (oldPool)
        pj_pool_release(oldPool);
    return PJ_SUCCESS;
}

// Refresh runs first, so that connectedServer has stored the server; the handler installed next
// can then subscribe at once.
pj_status_t factoryInit(pjmedia_aud_dev_factory* f)
{
    WmmeExtFactory* factory = factoryOf(f);
    const pj_status_t status = refresh(f);
    if (status != PJ_SUCCESS)
        return status;
    setNotificationHandler(factory, new DeviceNotificationHandler());
    PJ_LOG(4, (THIS_FILE, "WMME initialized"));
    return PJ_SUCCESS;
}

pj_status_t factoryDestroy(pjmedia_aud_dev_factory* f)
{
    WmmeExtFactory* factory = factoryOf(f);
    // Notifications stop before the entries are cleared, so no event reads an entry that is being
    // dropped.
    setNotificationHandler(factory, nullptr);
    {
        std::lock_guard<std::mutex> lock(factory->state->mutex);
        for (unsigned i = 0; i < factory->devCount; ++i)
            hvsua_wmme_ext_drop_subscription(factory->devInfo[i]);
        factory->devCount = 0;
        factory->devInfo = nullptr;
    }
    WmmeExtFactory* expected = factory;
    g_factory.compare_exchange_strong(expected, nullptr);
    delete factory->state; // closes the server connection
    factory->state = nullptr;
    if (factory->devPool)
        pj_pool_release(factory->devPool);
    // The factory itself lives in basePool, so nothing may touch it after this release.
    pj_pool_release(factory->basePool);
    return PJ_SUCCESS;
}

unsigned getDevCount(pjmedia_aud_dev_factory* f)
{
    return factoryOf(f)->devCount;
}

pj_status_t getDevInfo(pjmedia_aud_dev_factory* f, unsigned index, pjmedia_aud_dev_info* info)
{
    WmmeExtFactory* factory = factoryOf(f);
    if (index >= factory->devCount)
        return PJMEDIA_EAUD_INVDEV;
    pj_memcpy(info, &factory->devInfo[index].info, sizeof *info);
    return PJ_SUCCESS;
}

// Defaults are mono with 20 ms frames at the entry's rate; 16000 Hz gives 320 samples per frame.
// An entry with neither inputs nor outputs is rejected.
pj_status_t defaultParam(pjmedia_aud_dev_factory* f, unsigned index, pjmedia_aud_param* param)
{
    WmmeExtFactory* factory = factoryOf(f);
    if (index >= factory->devCount)
        return PJMEDIA_EAUD_INVDEV;
    const pjmedia_aud_dev_info& info = factory->devInfo[index].info;
    pj_bzero(param, sizeof *param);
    if (info.input_count && info.output_count) {
        param->dir = PJMEDIA_DIR_CAPTURE_PLAYBACK;
        param->rec_id = param->play_id = static_cast<int>(index);
    } else if (info.input_count) {
        param->dir = PJMEDIA_DIR_CAPTURE;
        param->rec_id = static_cast<int>(index);
        param->play_id = PJMEDIA_AUD_INVALID_DEV;
    } else if (info.output_count) {
        param->dir = PJMEDIA_DIR_PLAYBACK;
        param->play_id = static_cast<int>(index);
        param->rec_id = PJMEDIA_AUD_INVALID_DEV;
    } else {
        return PJMEDIA_EAUD_INVDEV;
    }
    param->clock_rate = info.default_samples_per_sec;
    param->channel_count = 1;
    param->samples_per_frame = info.default_samples_per_sec * 20 / 1000;
    param->bits_per_sample = 16;
    param->flags = PJMEDIA_AUD_DEV_CAP_INPUT_LATENCY | PJMEDIA_AUD_DEV_CAP_OUTPUT_LATENCY;
    param->input_latency_ms = kDefaultInputLatencyMs;
    param->output_latency_ms = kDefaultOutputLatencyMs;
    return PJ_SUCCESS;
}

// --- streams ---------------------------------------------------------------

struct WmmeExtStream : pjmedia_aud_stream {
    // The stream's own pool; streamDestroy reads it, deletes the stream, then releases it.
    pj_pool_t* pool = nullptr;
    pjmedia_aud_param param{};
    pjmedia_aud_rec_cb recCb = nullptr;
    pjmedia_aud_play_cb playCb = nullptr;
    void* userData = nullptr;
    pj_uint32_t formatId = PJMEDIA_FORMAT_L16;
    // The fill byte for encoded playback when the callback supplies too little or no payload.
    std::uint8_t silence = 0;
    // Samples per frame times 2 for L16 and times 1 for PCMA/PCMU; for example, 320 samples give
    // 640 bytes, while 160 G.711 samples give 160.
    unsigned bytesPerFrame = 0;
    std::string captureName;
    std::string playbackName;
    // Null for a direction that is not open; the capability queries test these.
    std::unique_ptr<AE::PcmStream> capture;
    std::unique_ptr<AE::PcmStream> playback;
    // Each frame advances these by samples per channel.
    pj_timestamp recTimestamp{};
    pj_timestamp playTimestamp{};
    // Storage for registering the server's callback threads with pjlib; it lives as long as the
    // stream.
    pj_thread_desc captureThread{};
    pj_thread_desc playbackThread{};
    std::vector<std::uint8_t> captureExt; // pjmedia_frame_ext of each direction
    std::vector<std::uint8_t> playbackExt;

    // Echo canceller between this stream's playback and capture.
    std::mutex echoMutex;
    // Created and destroyed only by setEcho, under echoMutex.
    pjmedia_echo_state* echo = nullptr;
    bool echoEnabled = false;
    unsigned echoTailMs = kDefaultEchoTailMs;

    // The echo canceller is offered only when both directions run L16, because encoded frames
    // carry no samples to cancel.
    bool duplexPcm() const { return capture && playback && formatId == PJMEDIA_FORMAT_L16; }
    pj_status_t setEcho(bool enabled, unsigned tailMs);
};

WmmeExtStream* streamOf(pjmedia_aud_stream* s)
{
    return static_cast<WmmeExtStream*>(s);
}

// Registers the calling thread once; later frames on the same thread find it registered and skip
// this.
void registerThread(pj_thread_desc& desc)
{
    if (!pj_thread_is_registered()) {
        pj_thread_t* thread = nullptr;
        pj_bzero(desc, sizeof(pj_thread_desc));
        pj_thread_register("wmme", desc, &thread);
    }
}

// Always destroys the current canceller first. The tail is stored even when disabling or when
// creation fails, and echoEnabled becomes true only on success.
pj_status_t WmmeExtStream::setEcho(bool enabled, unsigned tailMs)
{
    std::lock_guard<std::mutex> lock(echoMutex);
    if (echo) {
        pjmedia_echo_destroy(echo);
        echo = nullptr;
    }
    echoEnabled = false;
    echoTailMs = tailMs;
    if (!enabled)
        return PJ_SUCCESS;
    const pj_status_t status =
        pjmedia_echo_create2(pool, param.clock_rate, param.channel_count, param.samples_per_frame, tailMs,
                             param.output_latency_ms * 3 / 4, 0, &echo);
    if (status != PJ_SUCCESS) {
        echo = nullptr;
        return status;
    }
    echoEnabled = true;
    return PJ_SUCCESS;
}

// The stream's extended frame of one direction, emptied, for a frame of `bytes`.
pjmedia_frame_ext* emptyExtFrame(std::vector<std::uint8_t>& storage, std::size_t bytes, pj_uint64_t timestamp)
{
    // `storage` must hold the frame_ext header, its subframe headers and the payload; createStream
    // sizes it for one frame.
    auto* ext = reinterpret_cast<pjmedia_frame_ext*>(storage.data());
    ext->base.type = PJMEDIA_FRAME_TYPE_EXTENDED;
    ext->base.buf = nullptr;
    ext->base.size = bytes;
    ext->base.timestamp.u64 = timestamp;
    ext->base.bit_info = 0;
    ext->samples_cnt = 0;
    ext->subframe_cnt = 0;
    return ext;
}

bool onCaptured(WmmeExtStream* stream, std::uint8_t* data, std::size_t bytes)
{
    registerThread(stream->captureThread);
    pjmedia_frame pcm;
    pjmedia_frame* frame = &pcm;
    // For L16 the captured buffer is echo-cancelled in place before recCb sees it.
    if (stream->formatId == PJMEDIA_FORMAT_L16) {
        {
            std::lock_guard<std::mutex> lock(stream->echoMutex);
            if (stream->echo)
                pjmedia_echo_capture(stream->echo, reinterpret_cast<pj_int16_t*>(data), 0);
        }
        pcm.type = PJMEDIA_FRAME_TYPE_AUDIO;
        pcm.buf = data;
        pcm.size = bytes;
        pcm.timestamp.u64 = stream->recTimestamp.u64;
        pcm.bit_info = 0;
    } else {
        // An encoded frame is handed over as one subframe of bytes*8 bits that covers
        // samples_per_frame samples.
        pjmedia_frame_ext* ext = emptyExtFrame(stream->captureExt, bytes, stream->recTimestamp.u64);
        pjmedia_frame_ext_append_subframe(ext, data, static_cast<pj_uint16_t>(bytes * 8),
                                          static_cast<pj_uint16_t>(stream->param.samples_per_frame));
        frame = &ext->base;
    }
    const pj_status_t status = stream->recCb(stream->userData, frame);
    // The timestamp advances whatever the callback returned; for example, 320 samples on one
    // channel add 320.
    stream->recTimestamp.u64 += stream->param.samples_per_frame / stream->param.channel_count;
    return status == PJ_SUCCESS;
}

bool onPlayback(WmmeExtStream* stream, std::uint8_t* data, std::size_t bytes)
{
    registerThread(stream->playbackThread);
    pj_status_t status;
    if (stream->formatId == PJMEDIA_FORMAT_L16) {
        pjmedia_frame frame;
        frame.type = PJMEDIA_FRAME_TYPE_AUDIO;
        frame.buf = data;
        frame.size = bytes;
        frame.timestamp.u64 = stream->playTimestamp.u64;
        frame.bit_info = 0;
        status = stream->playCb(stream->userData, &frame);
        // A successful callback that produced no audio leaves zeros, which are L16 silence. The
        // canceller is then fed exactly the buffer that will play.
        if (status == PJ_SUCCESS && frame.type != PJMEDIA_FRAME_TYPE_AUDIO)
            pj_bzero(data, bytes);
        std::lock_guard<std::mutex> lock(stream->echoMutex);
        if (status == PJ_SUCCESS && stream->echo)
            pjmedia_echo_playback(stream->echo, reinterpret_cast<pj_int16_t*>(data));
    } else {
        pjmedia_frame_ext* ext = emptyExtFrame(stream->playbackExt, bytes, stream->playTimestamp.u64);
        status = stream->playCb(stream->userData, &ext->base);
        // Payload shorter than the buffer is padded with the encoding's silence byte. A frame that
        // is not extended plays as all silence, whatever the returned status.
        if (ext->base.type == PJMEDIA_FRAME_TYPE_EXTENDED) {
            const unsigned copied =
                pjmedia_frame_ext_copy_payload(ext, data, static_cast<unsigned>(bytes));
            if (copied < bytes)
                std::memset(data + copied, stream->silence, bytes - copied);
        } else {
            std::memset(data, stream->silence, bytes);
        }
    }
    stream->playTimestamp.u64 += stream->param.samples_per_frame / stream->param.channel_count;
    return status == PJ_SUCCESS;
}

// Any other format id is shown as its four bytes in memory order.
const char* formatName(pj_uint32_t id, char (&buffer)[8])
{
    if (id == PJMEDIA_FORMAT_L16)
        return "PCM";
    std::memcpy(buffer, &id, 4);
    buffer[4] = '\0';
    return buffer;
}

} // namespace

pj_status_t hvsua_wmme_ext_status(AE::Error error)
{
    switch (error) {
    case AE::Error::None:
        return PJ_SUCCESS;
    case AE::Error::FormatRefused:
        return PJMEDIA_EAUD_BADFORMAT;
    case AE::Error::NotFound:
        return PJMEDIA_EAUD_INVDEV;
    case AE::Error::InvalidArgument:
        return PJ_EINVAL;
    default:
        return PJMEDIA_EAUD_SYSERR;
    }
}

namespace {

// The latency capabilities answer only for open directions. Volume is read live from the playback
// stream, and the echo state only for duplex L16.
pj_status_t streamGetCap(pjmedia_aud_stream* s, pjmedia_aud_dev_cap cap, void* value)
{
    WmmeExtStream* stream = streamOf(s);
    PJ_ASSERT_RETURN(stream && value, PJ_EINVAL);
    switch (cap) {
    case PJMEDIA_AUD_DEV_CAP_INPUT_LATENCY:
        if (!stream->capture)
            return PJMEDIA_EAUD_INVCAP;
        *static_cast<unsigned*>(value) = stream->param.input_latency_ms;
        return PJ_SUCCESS;
    case PJMEDIA_AUD_DEV_CAP_OUTPUT_LATENCY:
        if (!stream->playback)
            return PJMEDIA_EAUD_INVCAP;
        *static_cast<unsigned*>(value) = stream->param.output_latency_ms;
        return PJ_SUCCESS;
    case PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING: {
        if (!stream->playback)
            return PJMEDIA_EAUD_INVCAP;
        auto volume = stream->playback->volume();
        if (!volume)
            return hvsua_wmme_ext_status(volume.error());
        *static_cast<unsigned*>(value) = volume.value();
        return PJ_SUCCESS;
    }
    case PJMEDIA_AUD_DEV_CAP_EC: {
        if (!stream->duplexPcm())
            return PJMEDIA_EAUD_INVCAP;
        std::lock_guard<std::mutex> lock(stream->echoMutex);
        *static_cast<pj_bool_t*>(value) = stream->echoEnabled ? PJ_TRUE : PJ_FALSE;
        return PJ_SUCCESS;
    }
    case PJMEDIA_AUD_DEV_CAP_EC_TAIL: {
        if (!stream->duplexPcm())
            return PJMEDIA_EAUD_INVCAP;
        std::lock_guard<std::mutex> lock(stream->echoMutex);
        *static_cast<unsigned*>(value) = stream->echoTailMs;
        return PJ_SUCCESS;
    }
    default:
        return PJMEDIA_EAUD_INVCAP;
    }
}

// Volume must lie in 0..100. Toggling the canceller keeps the current tail, and a new tail keeps
// the current on/off state; a zero tail is rejected. The state is read under the lock and then
// handed to setEcho, which takes the same lock again.
pj_status_t streamSetCap(pjmedia_aud_stream* s, pjmedia_aud_dev_cap cap, const void* value)
{
    WmmeExtStream* stream = streamOf(s);
    PJ_ASSERT_RETURN(stream && value, PJ_EINVAL);
    switch (cap) {
    case PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING: {
        if (!stream->playback)
            return PJMEDIA_EAUD_INVCAP;
        const unsigned volume = *static_cast<const unsigned*>(value);
        if (volume > 100)
            return PJ_EINVAL;
        return hvsua_wmme_ext_status(stream->playback->setVolume(volume));
    }
    case PJMEDIA_AUD_DEV_CAP_EC: {
        if (!stream->duplexPcm())
            return PJMEDIA_EAUD_INVCAP;
        unsigned tail;
        {
            std::lock_guard<std::mutex> lock(stream->echoMutex);
            tail = stream->echoTailMs;
        }
        return stream->setEcho(*static_cast<const pj_bool_t*>(value) != PJ_FALSE, tail);
    }
    case PJMEDIA_AUD_DEV_CAP_EC_TAIL: {
        if (!stream->duplexPcm())
            return PJMEDIA_EAUD_INVCAP;
        const unsigned tail = *static_cast<const unsigned*>(value);
        if (tail == 0)
            return PJ_EINVAL;
        bool enabled;
        {
            std::lock_guard<std::mutex> lock(stream->echoMutex);
            enabled = stream->echoEnabled;
        }
        return stream->setEcho(enabled, tail);
    }
    default:
        return PJMEDIA_EAUD_INVCAP;
    }
}

// Returns the creation parameters plus the live volume and, for duplex L16, the current echo
// settings.
pj_status_t streamGetParam(pjmedia_aud_stream* s, pjmedia_aud_param* param)
{
    WmmeExtStream* stream = streamOf(s);
    PJ_ASSERT_RETURN(stream && param, PJ_EINVAL);
    pj_memcpy(param, &stream->param, sizeof *param);
    unsigned volume = 0;
    if (streamGetCap(s, PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING, &volume) == PJ_SUCCESS) {
        param->flags |= PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING;
        param->output_vol = volume;
    }
    if (stream->duplexPcm()) {
        std::lock_guard<std::mutex> lock(stream->echoMutex);
        param->flags |= PJMEDIA_AUD_DEV_CAP_EC | PJMEDIA_AUD_DEV_CAP_EC_TAIL;
        param->ec_enabled = stream->echoEnabled ? PJ_TRUE : PJ_FALSE;
        param->ec_tail_ms = stream->echoTailMs;
    }
    return PJ_SUCCESS;
}

// Playback starts before capture; the first failure is returned at once.
pj_status_t streamStart(pjmedia_aud_stream* s)
{
    WmmeExtStream* stream = streamOf(s);
    if (stream->playback) {
        const AE::Error error = stream->playback->start();
        if (error != AE::Error::None)
            return hvsua_wmme_ext_status(error);
        PJ_LOG(4, (THIS_FILE, "WMME playback stream started"));
    }
    if (stream->capture) {
        const AE::Error error = stream->capture->start();
        if (error != AE::Error::None)
            return hvsua_wmme_ext_status(error);
        PJ_LOG(4, (THIS_FILE, "WMME capture stream started"));
    }
    return PJ_SUCCESS;
}

// Both directions are stopped even if the first fails. An error counts only while that stream is
// still alive, and capture's error replaces playback's.
pj_status_t streamStop(pjmedia_aud_stream* s)
{
    WmmeExtStream* stream = streamOf(s);
    pj_status_t status = PJ_SUCCESS;
    if (stream->playback) {
        const AE::Error error = stream->playback->stop();
        if (error != AE::Error::None && stream->playback->isAlive())
            status = hvsua_wmme_ext_status(error);
        PJ_LOG(4, (THIS_FILE, "Stopped WMME playback stream"));
    }
    if (stream->capture) {
        const AE::Error error = stream->capture->stop();
        if (error != AE::Error::None && stream->capture->isAlive())
            status = hvsua_wmme_ext_status(error);
        PJ_LOG(4, (THIS_FILE, "Stopped WMME capture stream"));
    }
    return status;
}

// The canceller is destroyed after the PcmStreams, so no frame handler can use it. The stream is
// deleted before its pool, because the pool pointer was saved first.
pj_status_t streamDestroy(pjmedia_aud_stream* s)
{
    WmmeExtStream* stream = streamOf(s);
    streamStop(s);
    // Ends the streams' threads: no callback runs after this.
    stream->capture.reset();
    stream->playback.reset();
    PJ_LOG(5, (THIS_FILE, "WMME: thread stopping.."));
    stream->setEcho(false, stream->echoTailMs);
    pj_pool_t* pool = stream->pool;
    delete stream;
    pj_pool_release(pool);
    return PJ_SUCCESS;
}

// The entries follow the field order of pjmedia_aud_stream_op.
pjmedia_aud_stream_op g_streamOps = {&streamGetParam, &streamGetCap, &streamSetCap,
                                     &streamStart,    &streamStop,   &streamDestroy};

// Opens one direction's stream on the sound server; nothing of pjlib runs
// here, so that it may run on a thread pjlib does not know.
AE::Result<std::unique_ptr<AE::PcmStream>> openPcm(WmmeExtStream* stream, const WmmeExtDevInfo& entry, AE::Flow flow)
{
    // The frame handlers keep a raw pointer to `stream`, so the PcmStream must be gone before the
    // stream is deleted, which streamDestroy ensures.
    AE::PcmStream::Settings settings;
    settings.flow = flow;
    settings.endpointId = entry.endpointId;
    settings.encoding = stream->formatId == PJMEDIA_FORMAT_PCMA   ? AE::Encoding::ALaw
                        : stream->formatId == PJMEDIA_FORMAT_PCMU ? AE::Encoding::MuLaw
                                                                  : AE::Encoding::S16LE;
    settings.sampleRate = stream->param.clock_rate;
    settings.channels = stream->param.channel_count;
    settings.frameBytes = stream->bytesPerFrame;
    settings.latencyMs = flow == AE::Flow::Capture ? stream->param.input_latency_ms : stream->param.output_latency_ms;
    AE::PcmStream::FrameHandler handler;
    if (flow == AE::Flow::Capture)
        handler = [stream](std::uint8_t* data, std::size_t bytes) { return onCaptured(stream, data, bytes); };
    else
        handler = [stream](std::uint8_t* data, std::size_t bytes) { return onPlayback(stream, data, bytes); };
    return AE::PcmStream::open(settings, std::move(handler));
}

// Makes an opened direction part of the stream.
pj_status_t adoptDirection(WmmeExtStream* stream, const WmmeExtDevInfo& entry, AE::Flow flow,
                           AE::Result<std::unique_ptr<AE::PcmStream>>& opened)
{
    // The logged duration is samples_per_frame * 1000 / clock_rate; for example, 320 at 16000 Hz
    // is 20 ms.
    if (!opened)
        return hvsua_wmme_ext_status(opened.error());
    char format[8];
    PJ_LOG(4, (THIS_FILE,
               flow == AE::Flow::Capture
                   ? " WaveAPI Sound recorder \"%s\" initialized (format=%s, clock_rate=%d, channel_count=%d, "
                     "samples_per_frame=%d (%dms))"
                   : " WaveAPI Sound player \"%s\" initialized (format=%s, clock_rate=%d, channel_count=%d, "
                     "samples_per_frame=%d (%dms))",
               entry.info.name, formatName(stream->formatId, format), stream->param.clock_rate,
               stream->param.channel_count, stream->param.samples_per_frame,
               stream->param.samples_per_frame * 1000 / stream->param.clock_rate));
    (flow == AE::Flow::Capture ? stream->capture : stream->playback) = std::move(opened.value());
    return PJ_SUCCESS;
}

// Opens the wanted directions, both at once: each is a connection and a
// stream on the sound server, a few round trips that need not wait for the
// other's. The player comes first, as far as the result and the log go.
pj_status_t openDirections(WmmeExtStream* stream, bool wantCapture, const WmmeExtDevInfo& captureEntry,
                           bool wantPlayback, const WmmeExtDevInfo& playbackEntry)
{
    using Opened = AE::Result<std::unique_ptr<AE::PcmStream>>;
    // Playback opens on an async thread while capture opens here, and the reference captures stay
    // valid because get() is awaited before returning. If playback fails, its error is returned
    // and an opened capture is discarded with `capture`.
    if (wantPlayback && wantCapture) {
        std::future<Opened> playbackOpening;
        try {
            playbackOpening =
                std::async(std::launch::async, [&] { return openPcm(stream, playbackEntry, AE::Flow::Playback); });
        } catch (const std::system_error&) {
            // No thread to be had: one after the other (no exception may
            // leave the driver into pjmedia).
        }
        Opened capture = openPcm(stream, captureEntry, AE::Flow::Capture);
        Opened playback =
            playbackOpening.valid() ? playbackOpening.get() : openPcm(stream, playbackEntry, AE::Flow::Playback);
        const pj_status_t status = adoptDirection(stream, playbackEntry, AE::Flow::Playback, playback);
        return status == PJ_SUCCESS ? adoptDirection(stream, captureEntry, AE::Flow::Capture, capture) : status;
    }
    // A single direction opens on this thread.
    const WmmeExtDevInfo& entry = wantPlayback ? playbackEntry : captureEntry;
    const AE::Flow flow = wantPlayback ? AE::Flow::Playback : AE::Flow::Capture;
    Opened opened = openPcm(stream, entry, flow);
    return adoptDirection(stream, entry, flow, opened);
}

pj_status_t createStream(pjmedia_aud_dev_factory* f, const pjmedia_aud_param* param, pjmedia_aud_rec_cb recCb,
                         pjmedia_aud_play_cb playCb, void* userData, pjmedia_aud_stream** result)
{
    WmmeExtFactory* factory = factoryOf(f);
    // Both callbacks are checked against the wanted directions, and a stream with no direction is
    // rejected.
    PJ_ASSERT_RETURN(param && result && param->clock_rate > 0 && param->channel_count > 0, PJ_EINVAL);
    const bool wantCapture = (param->dir & PJMEDIA_DIR_CAPTURE) != 0;
    const bool wantPlayback = (param->dir & PJMEDIA_DIR_PLAYBACK) != 0;
    if ((!wantCapture && !wantPlayback) || (wantCapture && !recCb) || (wantPlayback && !playCb))
        return PJ_EINVAL;

    pj_uint32_t formatId = PJMEDIA_FORMAT_L16;
    // An extended format is used only when flagged and not L16, and only PCMA or PCMU are
    // accepted; otherwise the samples must be 16-bit.
    if ((param->flags & PJMEDIA_AUD_DEV_CAP_EXT_FORMAT) && param->ext_fmt.id != PJMEDIA_FORMAT_L16) {
        if (param->ext_fmt.id != PJMEDIA_FORMAT_PCMA && param->ext_fmt.id != PJMEDIA_FORMAT_PCMU)
            return PJMEDIA_EAUD_BADFORMAT;
        formatId = param->ext_fmt.id;
    } else if (param->bits_per_sample != 16) {
        return PJMEDIA_EAUD_BADFORMAT;
    }

    WmmeExtDevInfo captureEntry{};
    WmmeExtDevInfo playbackEntry{};
    std::string captureId;
    std::string playbackId;
    {
        std::lock_guard<std::mutex> lock(factory->state->mutex);
        // Copies the entry under the lock and repoints its endpoint id at a local string, so a
        // refresh that frees the entry pool cannot pull it away during opening. Out-of-range or
        // negative ids, and entries lacking the wanted direction, fail.
        auto pick = [&](int id, bool capture, WmmeExtDevInfo& entry, std::string& endpointId) {
            if (id < 0 || static_cast<unsigned>(id) >= factory->devCount)
                return false;
            entry = factory->devInfo[id];
            endpointId = entry.endpointId;
            entry.endpointId = endpointId.c_str();
            return capture ? entry.info.input_count > 0 : entry.info.output_count > 0;
        };
        if ((wantCapture && !pick(param->rec_id, true, captureEntry, captureId)) ||
            (wantPlayback && !pick(param->play_id, false, playbackEntry, playbackId)))
            return PJMEDIA_EAUD_INVDEV;
    }

    pj_pool_t* pool = pj_pool_create(factory->poolFactory, "wmme-dev", 1000, 1000, nullptr);
    if (!pool)
        return PJ_ENOMEM;
    auto* stream = new WmmeExtStream();
    stream->sys.drv_idx = 0;
    stream->op = &g_streamOps;
    stream->pool = pool;
    pj_memcpy(&stream->param, param, sizeof *param);
    stream->recCb = recCb;
    stream->playCb = playCb;
    stream->userData = userData;
    stream->formatId = formatId;
    stream->silence = formatId == PJMEDIA_FORMAT_PCMA ? 0xD5 : formatId == PJMEDIA_FORMAT_PCMU ? 0xFF : 0;
    stream->bytesPerFrame = param->samples_per_frame * (formatId == PJMEDIA_FORMAT_L16 ? 2 : 1);
    // A latency that is unflagged or zero is replaced by the default, and the flag is set.
    if (!(stream->param.flags & PJMEDIA_AUD_DEV_CAP_INPUT_LATENCY) || stream->param.input_latency_ms == 0) {
        stream->param.flags |= PJMEDIA_AUD_DEV_CAP_INPUT_LATENCY;
        stream->param.input_latency_ms = kDefaultInputLatencyMs;
    }
    if (!(stream->param.flags & PJMEDIA_AUD_DEV_CAP_OUTPUT_LATENCY) || stream->param.output_latency_ms == 0) {
        stream->param.flags |= PJMEDIA_AUD_DEV_CAP_OUTPUT_LATENCY;
        stream->param.output_latency_ms = kDefaultOutputLatencyMs;
    }
    // Sized for the frame_ext header, 32 subframe headers and one frame of payload.
    const std::size_t extSize = sizeof(pjmedia_frame_ext) + 32 * sizeof(pjmedia_frame_ext_subframe) + stream->bytesPerFrame;
    stream->captureExt.assign(extSize, 0);
    stream->playbackExt.assign(extSize, 0);

    pj_status_t status = openDirections(stream, wantCapture, captureEntry, wantPlayback, playbackEntry);
    // The canceller starts only for duplex L16 when asked for, with a 200 ms tail unless a
    // non-zero tail is given.
    if (status == PJ_SUCCESS && stream->duplexPcm() && (param->flags & PJMEDIA_AUD_DEV_CAP_EC) && param->ec_enabled) {
        const unsigned tail =
            (param->flags & PJMEDIA_AUD_DEV_CAP_EC_TAIL) && param->ec_tail_ms ? param->ec_tail_ms : kDefaultEchoTailMs;
        status = stream->setEcho(true, tail);
    }
    // A failure to set the requested volume is ignored.
    if (status == PJ_SUCCESS && (param->flags & PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING) && stream->playback)
        streamSetCap(stream, PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING, &param->output_vol);
    // Any failure tears down whatever was opened and releases the stream's pool.
    if (status != PJ_SUCCESS) {
        streamDestroy(stream);
        return status;
    }
    *result = stream;
    return PJ_SUCCESS;
}

// The entries follow the field order of pjmedia_aud_dev_factory_op.
pjmedia_aud_dev_factory_op g_factoryOps = {&factoryInit, &factoryDestroy, &getDevCount, &getDevInfo,
                                           &defaultParam, &createStream,  &refresh};

} // namespace

AE::Flow hvsua_wmme_ext_flow(const WmmeExtDevInfo& entry)
{
    // Capture entries are the only ones with inputs.
    return entry.info.input_count > 0 ? AE::Flow::Capture : AE::Flow::Playback;
}

void hvsua_wmme_ext_drop_subscription(WmmeExtDevInfo& entry)
{
    delete entry.volumeCallback;
    entry.volumeCallback = nullptr;
}

// Returns the stored server without reconnecting; it may be null or disconnected.
std::shared_ptr<AE::SoundServer> hvsua_wmme_ext_server(WmmeExtFactory* factory)
{
    std::lock_guard<std::mutex> lock(factory->state->mutex);
    return factory->state->server;
}

// Returns true only if the server, reconnected when needed, lists exactly the current entries in
// order. Each must match by flow, id, name cut as fillEntry cuts it, and channel count, and every
// entry must hold a volume subscription.
bool hvsua_wmme_ext_lists_server_endpoints(WmmeExtFactory* factory)
{
    const std::shared_ptr<AE::SoundServer> server = connectedServer(factory);
    if (!server)
        return false;
    const std::vector<AE::Endpoint> endpoints = listedEndpoints(*server);
    std::lock_guard<std::mutex> lock(factory->state->mutex);
    if (endpoints.size() != factory->devCount)
        return false;
    for (unsigned i = 0; i < factory->devCount; ++i) {
        const WmmeExtDevInfo& entry = factory->devInfo[i];
        const AE::Endpoint& endpoint = endpoints[i];
        char name[sizeof entry.info.name];
        copyName(name, sizeof name, endpoint.friendlyName);
        const unsigned channels =
            endpoint.flow == AE::Flow::Capture ? entry.info.input_count : entry.info.output_count;
        if (hvsua_wmme_ext_flow(entry) != endpoint.flow || endpoint.id != entry.endpointId ||
            std::strcmp(name, entry.info.name) != 0 || channels != channelCount(endpoint.channels) ||
            !entry.volumeCallback)
            return false;
    }
    return true;
}

WmmeExtFactory* hvsua_wmme_ext_factory_instance()
{
    return g_factory.load();
}

// Creates the factory in its own base pool and publishes it as the instance. pjmedia calls
// factoryInit on it afterwards to list devices and subscribe.
pjmedia_aud_dev_factory* hvsua_wmme_ext_factory(pj_pool_factory* poolFactory)
{
    pj_pool_t* pool = pj_pool_create(poolFactory, "WMME ext base", 1000, 1000, nullptr);
    if (!pool)
        return nullptr;
    auto* factory = static_cast<WmmeExtFactory*>(pj_pool_zalloc(pool, sizeof(WmmeExtFactory)));
    factory->basePool = pool;
    factory->poolFactory = poolFactory;
    factory->base.op = &g_factoryOps;
    factory->state = new WmmeExtState();
    g_factory.store(factory);
    return &factory->base;
}
