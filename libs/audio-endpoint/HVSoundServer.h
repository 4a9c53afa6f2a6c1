#pragma once

// The sound server's audio endpoints: listing, defaults, volume and mute,
// and a subscription to their changes.
//
// Every call blocks for at most the connection's operation timeout. Listeners
// run on a notification thread of the connection's own, one event at a time
// in the order the server reported them; they may call back into the
// SoundServer but must not destroy it.

#include "HVAudioEndpoint.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace HV {
namespace AudioEndpoint {

class SoundServer {
public:
    using Listener = std::function<void(const Event&)>;
    using SubscriptionId = unsigned;

    struct Options {
        std::string clientName = "Halvo Softphone";
        std::chrono::milliseconds connectTimeout{3000};
        std::chrono::milliseconds operationTimeout{3000};
        // Failures to connect are logged at DEBUG only, for a caller that
        // retries and reports the outage itself.
        bool quiet = false;
    };

    // Connects to the server that the environment names (PULSE_SERVER, else
    // the user's default server).
    static Result<std::shared_ptr<SoundServer>> connect(const Options& options);
    static Result<std::shared_ptr<SoundServer>> connect();

    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    bool isConnected() const;

    // Endpoints of one flow, in the server's order.
    Result<std::vector<Endpoint>> endpoints(Flow flow) const;
    Result<Endpoint> endpoint(Flow flow, const std::string& id) const;
    // Id of the server's default sink or source; empty when there is none.
    Result<std::string> defaultEndpointId(Flow flow) const;

    // Both flows' endpoints and the server's defaults, as endpoints() and
    // defaultEndpointId() give them, asked for together: one round trip to
    // the server instead of four. Each part fails on its own.
    struct FlowListing {
        Result<std::vector<Endpoint>> endpoints = Error::NotConnected;
        Result<std::string> defaultId = Error::NotConnected;
    };
    struct Listing {
        FlowListing capture;
        FlowListing playback;
    };
    Listing listing() const;

    Result<VolumeLevel> level(Flow flow, const std::string& id) const;
    // Sets the master volume (above 100 taken as 100), keeping the balance
    // between channels; setting the volume already in place changes nothing.
    Error setVolume(Flow flow, const std::string& id, unsigned percent);
    // Setting the mute state already in place changes nothing.
    Error setMuted(Flow flow, const std::string& id, bool muted);

    SubscriptionId subscribe(Listener listener);
    // After this returns the listener is not running and is never called
    // again (from within a listener: after that listener returns).
    void unsubscribe(SubscriptionId id);

    struct Impl;

private:
    explicit SoundServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace AudioEndpoint
} // namespace HV
