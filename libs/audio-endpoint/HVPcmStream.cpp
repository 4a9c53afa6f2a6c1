/*
 * Wraps one PulseAudio stream on its own connection and moves PCM between it and a frame handler.
 * For playback the server's write callback asks for bytes and produce fills them frame by frame
 * from the handler, or with silence; for capture the read callback feeds a CapturePacer whose
 * timer on the connection's event loop hands frames to the handler at the frame period. open
 * leaves the stream corked; start and stop uncork and cork it, and a handler returning false corks
 * it from the event thread. Public calls take the connection's lock, as callbacks run on its event
 * thread.
 */
#include "HVPcmStream.h"

#include "HVCapturePacer.h"
#include "HVPulseConnection.h"
#include "HVPulseInfo.h"
#include "HVSimpleLogger.h"

#include <pulse/timeval.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace HV {
namespace AudioEndpoint {

using Detail::PulseConnection;
using Detail::PulseLibrary;
using Detail::SuccessRequest;

struct PcmStream::Impl {
    Settings settings;
    FrameHandler handler;
    std::unique_ptr<PulseConnection> connection;
    pa_stream* stream = nullptr;
    std::uint8_t silence = 0;
    // Event thread only, or under the main loop's lock.
    std::vector<std::uint8_t> frame;          // playback
    std::unique_ptr<Detail::CapturePacer> pacer; // capture
    // Created disarmed in open; armed by start and by each pace, disarmed by stop and
    // finishFromHandler.
    pa_time_event* pacerTimer = nullptr;
    // The handler is called only while this is set.
    bool running = false;
    // Cleared for good once the server puts the stream in a failed or terminated state.
    bool alive = true;

    ~Impl();
    Error cork(bool paused);
    void produce(std::size_t requested);
    void pace();
    void schedulePacer(pa_usec_t when);
    void finishFromHandler();

    static void onState(pa_stream* stream, void* self);
    static void onWrite(pa_stream* stream, std::size_t bytes, void* self);
    static void onRead(pa_stream* stream, std::size_t bytes, void* self);
    static void onPacerTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self);
};

namespace {

pa_sample_format_t sampleFormat(Encoding encoding)
{
    switch (encoding) {
    case Encoding::ALaw:
        return PA_SAMPLE_ALAW;
    case Encoding::MuLaw:
        return PA_SAMPLE_ULAW;
    case Encoding::S16LE:
        break;
    }
    return PA_SAMPLE_S16LE;
}

bool validSettings(const PcmStream::Settings& settings)
{
    const std::size_t sampleBytes = bytesPerSample(settings.encoding) * settings.channels;
    // Frames must hold whole samples for every channel: S16LE with two channels makes 4-byte
    // samples, so 320 bytes passes and 322 fails.
    return settings.sampleRate >= 1000 && settings.sampleRate <= PA_RATE_MAX && settings.channels >= 1 &&
           settings.channels <= PA_CHANNELS_MAX && settings.frameBytes > 0 && settings.frameBytes % sampleBytes == 0;
}

struct VolumeRequest {
    PulseConnection* connection;
    bool done = false;
    pa_cvolume volume{};
};

template <typename Info>
void onStreamInfo(pa_context*, const Info* info, int eol, void* userdata)
{
    auto* request = static_cast<VolumeRequest*>(userdata);
    // The callback comes once per entry with eol 0 and once more at the end (positive, or negative
    // on failure); only that last call wakes the waiter, and done stays false if no entry came.
    if (eol == 0 && info) {
        request->volume = info->volume;
        request->done = true;
    }
    if (eol != 0)
        request->connection->signal();
}

} // namespace

PcmStream::Impl::~Impl()
{
    // The timer goes first so it cannot fire into an Impl being torn down.
    if (pacerTimer) {
        PulseConnection::Lock lock(*connection);
        connection->api()->time_free(pacerTimer);
        pacerTimer = nullptr;
    }
    if (stream) {
        PulseConnection::Lock lock(*connection);
        const PulseLibrary& pa = connection->pa();
        // Callbacks are cleared before the disconnect so state changes it causes do not reach this
        // object.
        pa.stream_set_state_callback(stream, nullptr, nullptr);
        pa.stream_set_write_callback(stream, nullptr, nullptr);
        pa.stream_set_read_callback(stream, nullptr, nullptr);
        pa.stream_disconnect(stream);
        pa.stream_unref(stream);
        stream = nullptr;
    }
    // Released last, after the stream and timer that were made on it.
    connection.reset();
}

void PcmStream::Impl::onState(pa_stream* stream, void* self)
{
    auto* impl = static_cast<Impl*>(self);
    const pa_stream_state_t state = impl->connection->pa().stream_get_state(stream);
    // The alive check makes the warning and the reset of running happen once.
    if (!PA_STREAM_IS_GOOD(state) && impl->alive) {
        impl->alive = false;
        impl->running = false;
        HV_LOG_WARN("Audio stream on \"" << impl->settings.endpointId << "\" ended by the sound server");
    }
    // Signals on every state change so the wait in open checks the state again.
    impl->connection->signal();
}

void PcmStream::Impl::onWrite(pa_stream*, std::size_t bytes, void* self)
{
    static_cast<Impl*>(self)->produce(bytes);
}

void PcmStream::Impl::onRead(pa_stream* stream, std::size_t, void* self)
{
    auto* impl = static_cast<Impl*>(self);
    const PulseLibrary& pa = impl->connection->pa();
    while (pa.stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        // A hole in the record buffer comes with null data and a nonzero size, which the pacer
        // records as silence; data peeked while not running is dropped unused.
        if (pa.stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
            return;
        if (impl->running)
            impl->pacer->push(static_cast<const std::uint8_t*>(data), bytes);
        pa.stream_drop(stream);
    }
}

void PcmStream::Impl::onPacerTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self)
{
    static_cast<Impl*>(self)->pace();
}

void PcmStream::Impl::schedulePacer(pa_usec_t when)
{
    // PA_USEC_INVALID as the time disarms the timer.
    if (pacerTimer)
        connection->pa().context_rttime_restart(connection->context(), pacerTimer, when);
}

void PcmStream::Impl::pace()
{
    // A tick after stop or after the stream failed does nothing and leaves the timer unarmed.
    if (!running || !alive)
        return;
    // The handler serves as the Deliver callback, so its false return stops the pacer.
    const pa_usec_t next = pacer->tick(connection->pa().rtclock_now(), handler);
    if (pacer->stopped())
        finishFromHandler();
    else
        schedulePacer(next);
}

void PcmStream::Impl::finishFromHandler()
{
    // Runs on the event thread, so it cannot wait for the cork's answer: the operation is sent
    // without callback and released at once.
    running = false;
    schedulePacer(PA_USEC_INVALID);
    const PulseLibrary& pa = connection->pa();
    pa_operation* operation = pa.stream_cork(stream, 1, nullptr, nullptr);
    if (operation)
        pa.operation_unref(operation);
}

void PcmStream::Impl::produce(std::size_t requested)
{
    const std::size_t frameBytes = settings.frameBytes;
    // Writes only whole frames: 1000 bytes requested with 320-byte frames writes three and leaves
    // 40 unwritten.
    while (requested >= frameBytes && alive) {
        bool filled = false;
        if (running) {
            filled = handler(frame.data(), frameBytes);
            if (!filled)
                finishFromHandler();
        }
        // While stopped, or after the handler refused, silence keeps the stream fed.
        if (!filled)
            std::memset(frame.data(), silence, frameBytes);
        if (connection->pa().stream_write(stream, frame.data(), frameBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0)
            return;
        requested -= frameBytes;
    }
}

Error PcmStream::Impl::cork(bool paused)
{
    // A stream the server ended cannot be corked.
    if (!alive)
        return Error::NotConnected;
    SuccessRequest request{connection.get()};
    // Detail::completeRequest turns the cork operation and the request filled by onStreamSuccess
    // into the returned Error, bounded by settings.timeout.
    return Detail::completeRequest(
        connection->pa().stream_cork(stream, paused ? 1 : 0, &Detail::onStreamSuccess, &request), request,
        settings.timeout);
}

Result<std::unique_ptr<PcmStream>> PcmStream::open(const Settings& settings, FrameHandler handler)
{
    // A missing handler fails like bad settings, before any connection is made.
    if (!validSettings(settings) || !handler)
        return Error::InvalidArgument;
    auto connection = PulseConnection::open(settings.name, settings.timeout);
    if (!connection)
        return connection.error();

    // impl is declared before the lock's block, so an early return below releases the lock before
    // ~Impl takes it again to undo what was built.
    auto impl = std::make_unique<Impl>();
    impl->settings = settings;
    impl->handler = std::move(handler);
    impl->connection = std::move(connection.value());
    impl->silence = silenceByte(settings.encoding);
    impl->frame.assign(settings.frameBytes, impl->silence);

    PulseConnection& pulse = *impl->connection;
    const PulseLibrary& pa = pulse.pa();
    {
        PulseConnection::Lock lock(pulse);
        // With an endpoint named it must exist and accept the rate; without one the server's
        // default device is used, a null device below.
        if (!settings.endpointId.empty()) {
            auto endpoint = Detail::queryEndpoint(pulse, settings.flow, settings.endpointId, settings.timeout);
            if (!endpoint)
                return endpoint.error();
            if (!endpoint.value().endpoint.acceptsRate(settings.sampleRate))
                return Error::FormatRefused;
        }

        pa_sample_spec spec;
        spec.format = sampleFormat(settings.encoding);
        spec.rate = settings.sampleRate;
        spec.channels = static_cast<std::uint8_t>(settings.channels);
        impl->stream = pa.stream_new(pulse.context(), settings.name.c_str(), &spec, nullptr);
        if (!impl->stream)
            return Error::ServerFailure;
        pa.stream_set_state_callback(impl->stream, &Impl::onState, impl.get());

        pa_buffer_attr attr;
        // A value of -1 leaves that buffer setting to the server.
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        const std::size_t latencyBytes = pa.usec_to_bytes(settings.latencyMs * PA_USEC_PER_MSEC, &spec);
        // Latency rounded up to whole frames, at least one: 8000 Hz mono S16LE at 20 ms is 320
        // bytes, two 160-byte frames.
        const std::size_t frames = std::max<std::size_t>(1, (latencyBytes + settings.frameBytes - 1) / settings.frameBytes);
        // Corked until start, so nothing plays or records before then; DONT_MOVE keeps the stream
        // on the chosen endpoint.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                          PA_STREAM_DONT_MOVE);
        const char* device = settings.endpointId.empty() ? nullptr : settings.endpointId.c_str();
        int rc = 0;
        if (settings.flow == Flow::Playback) {
            attr.tlength = static_cast<std::uint32_t>(frames * settings.frameBytes);
            // The server asks for at least one frame at a time.
            attr.minreq = static_cast<std::uint32_t>(settings.frameBytes);
            attr.fragsize = static_cast<std::uint32_t>(-1);
            pa.stream_set_write_callback(impl->stream, &Impl::onWrite, impl.get());
            rc = pa.stream_connect_playback(impl->stream, device, &attr, flags, nullptr, nullptr);
        } else {
            attr.tlength = attr.minreq = static_cast<std::uint32_t>(-1);
            // Record fragments are one frame; the pacer's period is that frame's duration and its
            // backlog the latency in bytes.
            attr.fragsize = static_cast<std::uint32_t>(settings.frameBytes);
            const std::uint64_t periodUs = pa.bytes_to_usec(settings.frameBytes, &spec);
            impl->pacer = std::make_unique<Detail::CapturePacer>(settings.frameBytes, periodUs, latencyBytes,
                                                                 impl->silence);
            // Created with PA_USEC_INVALID, so the timer starts disarmed.
            impl->pacerTimer = pa.context_rttime_new(pulse.context(), PA_USEC_INVALID, &Impl::onPacerTimer, impl.get());
            if (!impl->pacerTimer)
                return Error::ServerFailure;
            pa.stream_set_read_callback(impl->stream, &Impl::onRead, impl.get());
            rc = pa.stream_connect_record(impl->stream, device, &attr, flags);
        }
        if (rc < 0)
            return Error::ServerFailure;
        pa_stream* stream = impl->stream;
        // Waits for READY or a failed state, re-checked on each signal from onState; an error from
        // the wait itself, such as a timeout, is returned as is.
        const Error error = pulse.waitFor(
            [&pa, stream] {
                const pa_stream_state_t state = pa.stream_get_state(stream);
                return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
            },
            settings.timeout);
        if (error != Error::None)
            return error;
        if (pa.stream_get_state(stream) != PA_STREAM_READY) {
            // A missing device shows as PA_ERR_NOENTITY and becomes NotFound.
            const int code = pa.context_errno(pulse.context());
            HV_LOG_WARN("Unable to open an audio stream on \"" << settings.endpointId << "\": " << pa.strerror(code));
            return code == PA_ERR_NOENTITY ? Error::NotFound : Error::ServerFailure;
        }
    }
    return std::unique_ptr<PcmStream>(new PcmStream(std::move(impl)));
}

PcmStream::PcmStream(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

PcmStream::~PcmStream() = default;

Error PcmStream::start()
{
    PulseConnection::Lock lock(*m_impl->connection);
    // A second start while running changes nothing.
    if (m_impl->running)
        return Error::None;
    // Set before the uncork so the first callbacks after it already use the handler.
    m_impl->running = true;
    if (m_impl->pacer) {
        // Before the stream runs: what it records from now on is kept.
        const PulseLibrary& pa = m_impl->connection->pa();
        const pa_usec_t now = pa.rtclock_now();
        // The timer is armed one frame period from now, the same time reset sets for the first due
        // frame.
        m_impl->pacer->reset(now);
        m_impl->schedulePacer(now + pa.bytes_to_usec(m_impl->settings.frameBytes,
                                                     pa.stream_get_sample_spec(m_impl->stream)));
    }
    const Error error = m_impl->cork(false);
    // On failure running and the timer are rolled back, leaving the stream as before.
    if (error != Error::None) {
        m_impl->running = false;
        m_impl->schedulePacer(PA_USEC_INVALID);
    }
    return error;
}

Error PcmStream::stop()
{
    PulseConnection::Lock lock(*m_impl->connection);
    // running drops first so the handler is no longer called even if the cork fails.
    m_impl->running = false;
    m_impl->schedulePacer(PA_USEC_INVALID);
    return m_impl->cork(true);
}

bool PcmStream::isRunning() const
{
    PulseConnection::Lock lock(*m_impl->connection);
    // running and alive change on the event thread, hence the lock.
    return m_impl->running;
}

bool PcmStream::isAlive() const
{
    PulseConnection::Lock lock(*m_impl->connection);
    return m_impl->alive;
}

const PcmStream::Settings& PcmStream::settings() const
{
    // Settings are fixed after open, so no lock is taken.
    return m_impl->settings;
}

Result<unsigned> PcmStream::volume() const
{
    PulseConnection& pulse = *m_impl->connection;
    const PulseLibrary& pa = pulse.pa();
    PulseConnection::Lock lock(pulse);
    if (!m_impl->alive)
        return Error::NotConnected;
    // The stream's own sink input or source output, found by its server index.
    const std::uint32_t index = pa.stream_get_index(m_impl->stream);
    VolumeRequest request{&pulse};
    pa_operation* operation =
        m_impl->settings.flow == Flow::Playback
            ? pa.context_get_sink_input_info(pulse.context(), index, &onStreamInfo<pa_sink_input_info>, &request)
            : pa.context_get_source_output_info(pulse.context(), index, &onStreamInfo<pa_source_output_info>,
                                                &request);
    const Error error = pulse.complete(operation, m_impl->settings.timeout);
    if (error != Error::None)
        return error;
    // No entry came back for the index.
    if (!request.done)
        return Error::ServerFailure;
    // The loudest channel gives the percentage.
    return volumeToPercent(pa.cvolume_max(&request.volume));
}

Error PcmStream::setVolume(unsigned percent)
{
    PulseConnection& pulse = *m_impl->connection;
    const PulseLibrary& pa = pulse.pa();
    PulseConnection::Lock lock(pulse);
    if (!m_impl->alive)
        return Error::NotConnected;
    pa_cvolume volume;
    // Every channel gets the same volume; percentToVolume clamps anything above 100.
    pa.cvolume_set(&volume, m_impl->settings.channels, percentToVolume(percent));
    const std::uint32_t index = pa.stream_get_index(m_impl->stream);
    SuccessRequest request{&pulse};
    pa_operation* operation =
        m_impl->settings.flow == Flow::Playback
            ? pa.context_set_sink_input_volume(pulse.context(), index, &volume, &Detail::onContextSuccess, &request)
            : pa.context_set_source_output_volume(pulse.context(), index, &volume, &Detail::onContextSuccess, &request);
    // As in cork, the Error comes from Detail::completeRequest with the request filled by
    // onContextSuccess.
    return Detail::completeRequest(operation, request, m_impl->settings.timeout);
}

} // namespace AudioEndpoint
} // namespace HV
