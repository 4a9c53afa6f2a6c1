/*
 * Turns libpulse's sink and source descriptions into EndpointState records and runs the info
 * requests that gather them. beginQuery sends a request by name or a list request. Its callback,
 * collect, adds one record per entry, skips monitor sources and notes any server error.
 * finishQuery waits through complete and turns what was gathered into a result. queryEndpoints
 * pairs the two for a single request, and queryEndpoint narrows the result to one named endpoint;
 * callers hold the connection's lock throughout.
 */
#include "HVPulseInfo.h"

#include <algorithm>
#include <utility>

namespace HV {
namespace AudioEndpoint {
namespace Detail {

namespace {

// PCM rates that the formats declare; empty when any rate is accepted.
std::vector<unsigned> acceptedRates(const PulseLibrary& pa, pa_format_info* const* formats, unsigned count)
{
    std::vector<unsigned> rates;
    for (unsigned i = 0; i < count; ++i) {
        pa_format_info* format = formats[i];
        // Null and non-PCM formats add no rates and do not count as accepting every rate.
        if (!format || format->encoding != PA_ENCODING_PCM)
            continue;
        switch (pa.format_info_get_prop_type(format, PA_PROP_FORMAT_RATE)) {
        case PA_PROP_TYPE_INT: {
            int rate = 0;
            if (pa.format_info_get_prop_int(format, PA_PROP_FORMAT_RATE, &rate) == 0 && rate > 0)
                rates.push_back(static_cast<unsigned>(rate));
            break;
        }
        case PA_PROP_TYPE_INT_ARRAY: {
            int* values = nullptr;
            int n = 0;
            // The array is allocated by libpulse and is freed with its own xfree.
            if (pa.format_info_get_prop_int_array(format, PA_PROP_FORMAT_RATE, &values, &n) == 0) {
                for (int k = 0; k < n; ++k) {
                    if (values[k] > 0)
                        rates.push_back(static_cast<unsigned>(values[k]));
                }
                pa.xfree(values);
            }
            break;
        }
        // One open PCM format makes the whole result empty, even if earlier formats listed rates:
        // formats with 48000 and then no rate give {}.
        default:
            // No rate, or a range: the PCM format takes any rate.
            return {};
        }
    }
    // Sorted and deduplicated: {48000, 44100, 48000} becomes {44100, 48000}.
    std::sort(rates.begin(), rates.end());
    rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
    return rates;
}

template <typename Info>
EndpointState makeState(const PulseLibrary& pa, const Info& info, Flow flow)
{
    EndpointState state;
    Endpoint& endpoint = state.endpoint;
    endpoint.flow = flow;
    endpoint.id = info.name ? info.name : "";
    // A null or empty description falls back to the id, so the friendly name is empty only when
    // both are.
    endpoint.friendlyName = info.description && *info.description ? info.description : endpoint.id;
    endpoint.index = info.index;
    endpoint.channels = info.sample_spec.channels;
    endpoint.sampleRate = info.sample_spec.rate;
    endpoint.acceptedRates = acceptedRates(pa, info.formats, info.n_formats);
    // The percentage comes from the loudest channel.
    endpoint.level.volume = volumeToPercent(pa.cvolume_max(&info.volume));
    endpoint.level.muted = info.mute != 0;
    // Counted as available unless the active port reports that it is unavailable; no port, or an
    // unknown state, counts as available.
    endpoint.available = !(info.active_port && info.active_port->available == PA_PORT_AVAILABLE_NO);
    // Keeps the server's per-channel volume next to the single percentage.
    state.volume = info.volume;
    return state;
}

template <typename Info>
void collect(pa_context* context, const Info* info, int eol, void* userdata)
{
    auto* request = static_cast<EndpointQuery*>(userdata);
    const PulseLibrary& pa = request->connection->pa();
    // libpulse calls back once per entry with eol 0, then once with eol 1 at the end, or with eol
    // below 0 on error; only the last call signals.
    if (eol < 0) {
        request->failed = true;
        request->serverError = pa.context_errno(context);
    } else if (eol == 0 && info && !isMonitor(*info)) {
        request->found.push_back(toEndpointState(pa, *info));
    }
    if (eol != 0)
        request->connection->signal();
}

} // namespace

bool isMonitor(const pa_sink_info&)
{
    // A sink is never a monitor; this overload lets collect serve sinks and sources alike.
    return false;
}

bool isMonitor(const pa_source_info& info)
{
    return info.monitor_of_sink != PA_INVALID_INDEX;
}

EndpointState toEndpointState(const PulseLibrary& pa, const pa_sink_info& info)
{
    return makeState(pa, info, Flow::Playback);
}

EndpointState toEndpointState(const PulseLibrary& pa, const pa_source_info& info)
{
    return makeState(pa, info, Flow::Capture);
}

void beginQuery(EndpointQuery& query, Flow flow, const std::string* id)
{
    PulseConnection& connection = *query.connection;
    query.id = id;
    // When not connected, operation stays null and finishQuery reports NotConnected through
    // complete. The id string must stay alive until finishQuery.
    if (!connection.isReady())
        return;
    const PulseLibrary& pa = connection.pa();
    pa_context* context = connection.context();
    if (flow == Flow::Playback) {
        query.operation = id ? pa.context_get_sink_info_by_name(context, id->c_str(), &collect<pa_sink_info>, &query)
                             : pa.context_get_sink_info_list(context, &collect<pa_sink_info>, &query);
    } else {
        query.operation = id ? pa.context_get_source_info_by_name(context, id->c_str(), &collect<pa_source_info>, &query)
                             : pa.context_get_source_info_list(context, &collect<pa_source_info>, &query);
    }
}

Result<std::vector<EndpointState>> finishQuery(EndpointQuery& query, std::chrono::milliseconds timeout)
{
    // complete() cancels what is still running, so that no answer reaches the
    // query after this.
    const Error error = query.connection->complete(std::exchange(query.operation, nullptr), timeout);
    if (error != Error::None)
        return error;
    // NOENTITY from a request by name becomes NotFound; any other failure, or any failure of a
    // list request, is ServerFailure.
    if (query.failed)
        return query.id && query.serverError == PA_ERR_NOENTITY ? Error::NotFound : Error::ServerFailure;
    return std::move(query.found);
}

Result<std::vector<EndpointState>> queryEndpoints(PulseConnection& connection, Flow flow, const std::string* id,
                                                  std::chrono::milliseconds timeout)
{
    // Checked before a query is built, so nothing is sent to a context that is not ready.
    if (!connection.isReady())
        return Error::NotConnected;
    EndpointQuery query(connection);
    beginQuery(query, flow, id);
    return finishQuery(query, timeout);
}

Result<EndpointState> queryEndpoint(PulseConnection& connection, Flow flow, const std::string& id,
                                    std::chrono::milliseconds timeout)
{
    if (id.empty())
        return Error::NotFound;
    auto found = queryEndpoints(connection, flow, &id, timeout);
    if (!found)
        return found.error();
    // A request by name can succeed and find nothing, as when the name is a monitor source, which
    // collect skips; that case becomes NotFound.
    if (found.value().empty())
        return Error::NotFound;
    return std::move(found.value().front());
}

} // namespace Detail
} // namespace AudioEndpoint
} // namespace HV
