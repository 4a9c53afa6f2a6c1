/*
 * Connects to a sound server through PulseConnection and serves endpoint queries, volume and mute
 * changes, and change events. connect() opens the connection, installs a lost-connection handler
 * and calls prime(). prime() subscribes to sink, source and server events, then records the
 * current endpoints and defaults in Impl without posting events. Later subscription callbacks run
 * on the connection's event thread. They compare fresh server answers against that record and post
 * Added, Removed, LevelChanged, StateChanged or DefaultChanged events to the dispatcher. The
 * public queries ask the server directly under the connection's lock and never read the record.
 */
#include "HVSoundServer.h"

#include "HVEventDispatcher.h"
#include "HVPulseConnection.h"
#include "HVPulseInfo.h"
#include "HVSimpleLogger.h"

#include <map>
#include <utility>

namespace HV {
namespace AudioEndpoint {

using Detail::EndpointState;
using Detail::PulseConnection;
using Detail::PulseLibrary;
using Detail::SuccessRequest;

struct SoundServer::Impl {
    // Copied from the caller in connect(); operationTimeout bounds every request below.
    Options options;
    // Receives every posted event; listeners reach it through subscribe() and unsubscribe().
    Detail::EventDispatcher dispatcher;
    std::unique_ptr<PulseConnection> connection;
    // The connection's library, for the event thread's callbacks: they may
    // still run while the connection is being destroyed.
    const PulseLibrary* pa = nullptr;

    // The endpoints as last seen, keyed by flow and server index, and the
    // server's defaults: read and written on the event thread, or under the
    // main loop's lock.
    std::map<std::pair<Flow, std::uint32_t>, Endpoint> known;
    // Indexed by slot(): 0 for capture, 1 for playback. An empty string means the server named no
    // default.
    std::string defaults[2];

    // The connection goes first: its event thread uses everything else.
    ~Impl() { connection.reset(); }

    // For example, Flow::Playback maps to 1. Every flow other than Capture maps to 1.
    static std::size_t slot(Flow flow) { return flow == Flow::Capture ? 0 : 1; }

    void report(Event::Kind kind, const Endpoint& endpoint);
    // With reportChanges false only the record is updated; prime() passes false so the initial
    // snapshot posts no events.
    void remember(const Endpoint& endpoint, bool reportChanges);
    void forget(Flow flow, std::uint32_t index);
    void rememberDefaults(const pa_server_info& info, bool report);
    Error prime();

    static void onSubscription(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                               void* self);
};

namespace {

// A list answer calls this once per entry and once more with eol set. That final call, a null info
// and monitor entries all leave the record untouched.
template <typename Info>
void onEndpointUpdate(pa_context*, const Info* info, int eol, void* self)
{
    if (eol != 0 || !info || Detail::isMonitor(*info))
        return;
    auto* impl = static_cast<SoundServer::Impl*>(self);
    // Takes only the endpoint part of the converted state; remember() compares it against what was
    // last seen.
    impl->remember(Detail::toEndpointState(*impl->pa, *info).endpoint, true);
}

void onServerUpdate(pa_context*, const pa_server_info* info, void* self)
{
    // A null answer leaves the remembered defaults as they were.
    if (info)
        static_cast<SoundServer::Impl*>(self)->rememberDefaults(*info, true);
}

// Lives on the caller's stack until finishServerInfo returns. done is set only when an answer
// carried data.
struct ServerInfoRequest {
    PulseConnection* connection;
    bool done = false;
    std::string defaults[2]; // capture, playback
};

void onServerInfo(pa_context*, const pa_server_info* info, void* userdata)
{
    auto* request = static_cast<ServerInfoRequest*>(userdata);
    if (info) {
        request->defaults[0] = info->default_source_name ? info->default_source_name : "";
        request->defaults[1] = info->default_sink_name ? info->default_sink_name : "";
        request->done = true;
    }
    // Signals even when info is null, so a caller waiting in complete() always wakes.
    request->connection->signal();
}

// Sends the request; finishServerInfo waits for its answer (the connection's
// lock held from one to the other, the request in place).
pa_operation* beginServerInfo(ServerInfoRequest& request)
{
    PulseConnection& connection = *request.connection;
    return connection.pa().context_get_server_info(connection.context(), &onServerInfo, &request);
}

// A failure from complete() (such as a timeout) is returned first. A completed request that got no
// data is ServerFailure.
Error finishServerInfo(const ServerInfoRequest& request, pa_operation* operation, std::chrono::milliseconds timeout)
{
    const Error error = request.connection->complete(operation, timeout);
    if (error != Error::None)
        return error;
    return request.done ? Error::None : Error::ServerFailure;
}

Result<ServerInfoRequest> queryServerInfo(PulseConnection& connection, std::chrono::milliseconds timeout)
{
    // Returns NotConnected without sending anything. The caller must already hold the connection's
    // lock.
    if (!connection.isReady())
        return Error::NotConnected;
    ServerInfoRequest request{&connection, false, {}};
    // beginServerInfo runs before finishServerInfo, so the request is in place for the callback.
    const Error error = finishServerInfo(request, beginServerInfo(request), timeout);
    if (error != Error::None)
        return error;
    return request;
}

// Drops the rest of each state and keeps only the endpoint; an error passes through unchanged.
Result<std::vector<Endpoint>> endpointsOf(Result<std::vector<EndpointState>> states)
{
    if (!states)
        return states.error();
    std::vector<Endpoint> result;
    result.reserve(states.value().size());
    for (EndpointState& state : states.value())
        result.push_back(std::move(state.endpoint));
    return result;
}

} // namespace

void SoundServer::Impl::report(Event::Kind kind, const Endpoint& endpoint)
{
    Event event;
    event.kind = kind;
    event.flow = endpoint.flow;
    event.id = endpoint.id;
    event.level = endpoint.level;
    // A removed endpoint is always reported unavailable, whatever its last known state.
    event.available = endpoint.available && kind != Event::Kind::Removed;
    dispatcher.post(std::move(event));
}

// Keyed by flow and server index. An unseen key is stored and reported as Added. A known key is
// overwritten, and each differing part posts its own event: a level change then an availability
// change gives LevelChanged followed by StateChanged. An identical update posts nothing.
void SoundServer::Impl::remember(const Endpoint& endpoint, bool reportChanges)
{
    const auto key = std::make_pair(endpoint.flow, endpoint.index);
    auto found = known.find(key);
    if (found == known.end()) {
        known.emplace(key, endpoint);
        if (reportChanges)
            report(Event::Kind::Added, endpoint);
        return;
    }
    // Stores the new endpoint and keeps the old one for the comparisons below.
    const Endpoint previous = std::exchange(found->second, endpoint);
    if (!reportChanges)
        return;
    if (previous.level != endpoint.level)
        report(Event::Kind::LevelChanged, endpoint);
    if (previous.available != endpoint.available)
        report(Event::Kind::StateChanged, endpoint);
}

void SoundServer::Impl::forget(Flow flow, std::uint32_t index)
{
    auto found = known.find(std::make_pair(flow, index));
    // An index that is not in the record posts nothing.
    if (found == known.end())
        return;
    // Moved out before erase, which destroys the stored element.
    const Endpoint gone = std::move(found->second);
    known.erase(found);
    report(Event::Kind::Removed, gone);
}

// A null default name is treated as empty. Only a slot whose id changed is stored and, with report
// set, posted. For example, if only the sink changes, one DefaultChanged event for Playback is
// posted.
void SoundServer::Impl::rememberDefaults(const pa_server_info& info, bool report)
{
    const std::pair<Flow, const char*> current[] = {{Flow::Capture, info.default_source_name},
                                                    {Flow::Playback, info.default_sink_name}};
    for (const auto& entry : current) {
        std::string id = entry.second ? entry.second : "";
        std::string& remembered = defaults[slot(entry.first)];
        if (id == remembered)
            continue;
        remembered = id;
        if (report) {
            Event event;
            event.kind = Event::Kind::DefaultChanged;
            event.flow = entry.first;
            event.id = std::move(id);
            dispatcher.post(std::move(event));
        }
    }
}

// Splits the event into its facility and its kind. A removal is answered from the record alone.
// Any other sink or source event asks the server for that index, and any server event asks for the
// defaults. Facilities not subscribed to are ignored.
void SoundServer::Impl::onSubscription(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                                       void* self)
{
    auto* impl = static_cast<Impl*>(self);
    const PulseLibrary& pa = *impl->pa;
    const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const unsigned kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    pa_operation* operation = nullptr;
    switch (facility) {
    case PA_SUBSCRIPTION_EVENT_SINK:
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE)
            impl->forget(Flow::Playback, index);
        else
            operation = pa.context_get_sink_info_by_index(context, index, &onEndpointUpdate<pa_sink_info>, impl);
        break;
    case PA_SUBSCRIPTION_EVENT_SOURCE:
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE)
            impl->forget(Flow::Capture, index);
        else
            operation = pa.context_get_source_info_by_index(context, index, &onEndpointUpdate<pa_source_info>, impl);
        break;
    case PA_SUBSCRIPTION_EVENT_SERVER:
        operation = pa.context_get_server_info(context, &onServerUpdate, impl);
        break;
    default:
        break;
    }
    // The operation is not waited for: its answer arrives later through the callback given, with
    // impl as userdata.
    if (operation)
        pa.operation_unref(operation);
}

// Runs under the lock throughout, so event-thread callbacks cannot touch the record while it is
// filled. The callback is installed before subscribing so that no event is missed. Events queued
// meanwhile are diffed against the primed record afterwards.
Error SoundServer::Impl::prime()
{
    PulseConnection::Lock lock(*connection);
    const PulseLibrary& pa = connection->pa();
    pa.context_set_subscribe_callback(connection->context(), &Impl::onSubscription, this);
    SuccessRequest subscribed{connection.get()};
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                          PA_SUBSCRIPTION_MASK_SERVER);
    Error error = Detail::completeRequest(
        pa.context_subscribe(connection->context(), mask, &Detail::onContextSuccess, &subscribed), subscribed,
        options.operationTimeout);
    if (error != Error::None)
        return error;
    for (Flow flow : {Flow::Capture, Flow::Playback}) {
        auto states = Detail::queryEndpoints(*connection, flow, nullptr, options.operationTimeout);
        // A failed query for either flow aborts priming, and connect() fails with that error.
        if (!states)
            return states.error();
        for (const EndpointState& state : states.value())
            remember(state.endpoint, false);
    }
    auto serverInfo = queryServerInfo(*connection, options.operationTimeout);
    if (!serverInfo)
        return serverInfo.error();
    // Stored directly, so the initial defaults post no DefaultChanged.
    defaults[0] = serverInfo.value().defaults[0];
    defaults[1] = serverInfo.value().defaults[1];
    return Error::None;
}

Result<std::shared_ptr<SoundServer>> SoundServer::connect()
{
    return connect(Options());
}

Result<std::shared_ptr<SoundServer>> SoundServer::connect(const Options& options)
{
    // On failure nothing else is built; the error is returned as is.
    auto connection = PulseConnection::open(options.clientName, options.connectTimeout, options.quiet);
    if (!connection)
        return connection.error();
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->connection = std::move(connection.value());
    impl->pa = &impl->connection->pa();
    // The raw pointer stays valid for the handler, because the handler belongs to the connection
    // and ~Impl destroys the connection first.
    Impl* raw = impl.get();
    impl->connection->setLostHandler([raw] {
        Event event;
        event.kind = Event::Kind::ServerLost;
        raw->dispatcher.post(std::move(event));
    });
    // On failure impl is destroyed here, closing the connection before the error is returned.
    const Error error = impl->prime();
    if (error != Error::None) {
        if (options.quiet)
            HV_LOG_DEBUG("Unable to read the sound server's endpoints: " << errorText(error));
        else
            HV_LOG_WARN("Unable to read the sound server's endpoints: " << errorText(error));
        return error;
    }
    // Built with new because the constructor is private.
    return std::shared_ptr<SoundServer>(new SoundServer(std::move(impl)));
}

SoundServer::SoundServer(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

SoundServer::~SoundServer() = default;

bool SoundServer::isConnected() const
{
    PulseConnection::Lock lock(*m_impl->connection);
    return m_impl->connection->isReady();
}

// Asks the server each time rather than reading the subscription record.
Result<std::vector<Endpoint>> SoundServer::endpoints(Flow flow) const
{
    PulseConnection::Lock lock(*m_impl->connection);
    return endpointsOf(Detail::queryEndpoints(*m_impl->connection, flow, nullptr, m_impl->options.operationTimeout));
}

Result<Endpoint> SoundServer::endpoint(Flow flow, const std::string& id) const
{
    PulseConnection::Lock lock(*m_impl->connection);
    auto state = Detail::queryEndpoint(*m_impl->connection, flow, id, m_impl->options.operationTimeout);
    if (!state)
        return state.error();
    return std::move(state.value().endpoint);
}

// Asks the server; the defaults remembered for events are not consulted.
Result<std::string> SoundServer::defaultEndpointId(Flow flow) const
{
    PulseConnection::Lock lock(*m_impl->connection);
    auto serverInfo = queryServerInfo(*m_impl->connection, m_impl->options.operationTimeout);
    if (!serverInfo)
        return serverInfo.error();
    return serverInfo.value().defaults[Impl::slot(flow)];
}

// All three requests are sent before any is waited for. Each part keeps its own result, and a
// connection that is not ready leaves every part at the NotConnected defaults of FlowListing.
SoundServer::Listing SoundServer::listing() const
{
    PulseConnection& connection = *m_impl->connection;
    const std::chrono::milliseconds timeout = m_impl->options.operationTimeout;
    PulseConnection::Lock lock(connection);
    Listing listing;
    if (!connection.isReady())
        return listing;
    Detail::EndpointQuery capture(connection);
    Detail::EndpointQuery playback(connection);
    Detail::beginQuery(capture, Flow::Capture, nullptr);
    Detail::beginQuery(playback, Flow::Playback, nullptr);
    ServerInfoRequest info{&connection, false, {}};
    pa_operation* const infoOperation = beginServerInfo(info);
    // Every request is finished, also after a failed one: none may answer
    // into this frame once it is left.
    listing.capture.endpoints = endpointsOf(Detail::finishQuery(capture, timeout));
    listing.playback.endpoints = endpointsOf(Detail::finishQuery(playback, timeout));
    const Error infoError = finishServerInfo(info, infoOperation, timeout);
    // A single server-info request serves both flows, so its failure applies to both default ids.
    if (infoError != Error::None) {
        listing.capture.defaultId = infoError;
        listing.playback.defaultId = infoError;
    } else {
        listing.capture.defaultId = info.defaults[Impl::slot(Flow::Capture)];
        listing.playback.defaultId = info.defaults[Impl::slot(Flow::Playback)];
    }
    return listing;
}

Result<VolumeLevel> SoundServer::level(Flow flow, const std::string& id) const
{
    // endpoint() takes the connection's lock itself.
    auto found = endpoint(flow, id);
    if (!found)
        return found.error();
    return found.value().level;
}

Error SoundServer::setVolume(Flow flow, const std::string& id, unsigned percent)
{
    PulseConnection& connection = *m_impl->connection;
    const PulseLibrary& pa = connection.pa();
    PulseConnection::Lock lock(connection);
    auto state = Detail::queryEndpoint(connection, flow, id, m_impl->options.operationTimeout);
    if (!state)
        return state.error();
    // For example, a request of 150 becomes 100. The comparison with the current level uses the
    // clamped value.
    percent = std::min(percent, 100u);
    if (state.value().endpoint.level.volume == percent)
        return Error::None;
    pa_cvolume volume = state.value().volume;
    if (!pa.cvolume_valid(&volume))
        pa.cvolume_set(&volume, std::max(1u, state.value().endpoint.channels), PA_VOLUME_NORM);
    // Scaling sets the loudest channel to the new volume and keeps the other channels in
    // proportion.
    pa.cvolume_scale(&volume, percentToVolume(percent));
    SuccessRequest request{&connection};
    // Playback endpoints are sinks and capture endpoints are sources, both addressed by their id
    // as name.
    pa_operation* operation =
        flow == Flow::Playback
            ? pa.context_set_sink_volume_by_name(connection.context(), id.c_str(), &volume, &Detail::onContextSuccess, &request)
            : pa.context_set_source_volume_by_name(connection.context(), id.c_str(), &volume, &Detail::onContextSuccess, &request);
    return Detail::completeRequest(operation, request, m_impl->options.operationTimeout);
}

Error SoundServer::setMuted(Flow flow, const std::string& id, bool muted)
{
    PulseConnection& connection = *m_impl->connection;
    const PulseLibrary& pa = connection.pa();
    PulseConnection::Lock lock(connection);
    auto state = Detail::queryEndpoint(connection, flow, id, m_impl->options.operationTimeout);
    if (!state)
        return state.error();
    // Already in the requested state: no request is sent.
    if (state.value().endpoint.level.muted == muted)
        return Error::None;
    SuccessRequest request{&connection};
    pa_operation* operation =
        flow == Flow::Playback
            ? pa.context_set_sink_mute_by_name(connection.context(), id.c_str(), muted, &Detail::onContextSuccess, &request)
            : pa.context_set_source_mute_by_name(connection.context(), id.c_str(), muted, &Detail::onContextSuccess, &request);
    return Detail::completeRequest(operation, request, m_impl->options.operationTimeout);
}

SoundServer::SubscriptionId SoundServer::subscribe(Listener listener)
{
    // The returned id is the only handle for removing this listener later.
    return m_impl->dispatcher.add(std::move(listener));
}

void SoundServer::unsubscribe(SubscriptionId id)
{
    m_impl->dispatcher.remove(id);
}

} // namespace AudioEndpoint
} // namespace HV
