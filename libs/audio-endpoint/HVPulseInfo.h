#pragma once

// Endpoint records from libpulse's sink and source descriptions, and the
// blocking queries built on them. Internal to the audio-endpoint library.

#include "HVAudioEndpoint.h"
#include "HVPulseConnection.h"

#include <chrono>
#include <string>
#include <vector>

namespace HV {
namespace AudioEndpoint {
namespace Detail {

// An endpoint with the server's own per-channel volume.
struct EndpointState {
    Endpoint endpoint;
    pa_cvolume volume{};
};

bool isMonitor(const pa_sink_info& info);
bool isMonitor(const pa_source_info& info);
EndpointState toEndpointState(const PulseLibrary& pa, const pa_sink_info& info);
EndpointState toEndpointState(const PulseLibrary& pa, const pa_source_info& info);

// A list query sent and not yet answered: beginQuery sends it, finishQuery
// waits for its answer; the connection's lock is held from one to the other
// and the object stays in place between them. Several queries may be sent
// before the first is finished: the server answers them in order, so their
// answers take one round trip together.
struct EndpointQuery {
    explicit EndpointQuery(PulseConnection& from) : connection(&from) {}
    EndpointQuery(const EndpointQuery&) = delete;
    EndpointQuery& operator=(const EndpointQuery&) = delete;

    PulseConnection* connection;
    const std::string* id = nullptr;
    pa_operation* operation = nullptr;
    std::vector<EndpointState> found;
    bool failed = false;
    int serverError = 0;
};

// Every endpoint of the flow, or the one named `id` when it is given.
void beginQuery(EndpointQuery& query, Flow flow, const std::string* id);
Result<std::vector<EndpointState>> finishQuery(EndpointQuery& query, std::chrono::milliseconds timeout);

// With the connection's lock held: every endpoint of the flow, or the one
// named `id` when it is given.
Result<std::vector<EndpointState>> queryEndpoints(PulseConnection& connection, Flow flow, const std::string* id,
                                                  std::chrono::milliseconds timeout);

// With the lock held: the one endpoint named `id`.
Result<EndpointState> queryEndpoint(PulseConnection& connection, Flow flow, const std::string& id,
                                    std::chrono::milliseconds timeout);

} // namespace Detail
} // namespace AudioEndpoint
} // namespace HV
