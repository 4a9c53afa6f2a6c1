#pragma once

// A PCM stream that plays to one sink or records from one source, frame by
// frame, on a thread of its own.
//
// The stream opens paused: a playback stream keeps the device fed with
// silence and a capture stream drops what it records until start(). While it
// runs, the frame handler is called on the stream's thread for every frame:
// a playback handler fills the frame, a capture handler consumes it.
// Returning false from the handler ends the stream's work (as stop() does).

#include "HVAudioEndpoint.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace HV {
namespace AudioEndpoint {

class PcmStream {
public:
    using FrameHandler = std::function<bool(std::uint8_t* frame, std::size_t bytes)>;

    struct Settings {
        Flow flow = Flow::Playback;
        std::string endpointId; // the sink or source; empty: the server's default
        Encoding encoding = Encoding::S16LE;
        unsigned sampleRate = 16000;
        unsigned channels = 1;
        std::size_t frameBytes = 640;   // one frame, a whole number of samples
        unsigned latencyMs = 100;       // playback buffer or capture fragment target
        std::string name = "Halvo Softphone";
        std::chrono::milliseconds timeout{3000}; // bound of every blocking call
    };

    // Refuses a rate that the endpoint declares it does not take
    // (Error::FormatRefused) and an unknown endpoint (Error::NotFound).
    static Result<std::unique_ptr<PcmStream>> open(const Settings& settings, FrameHandler handler);

    // Stops and disconnects; the handler is not running and never runs again
    // once the destructor returns. Not to be called from the handler.
    ~PcmStream();
    PcmStream(const PcmStream&) = delete;
    PcmStream& operator=(const PcmStream&) = delete;

    Error start();
    Error stop();
    bool isRunning() const;
    // False once the server lost the stream (device gone, server gone).
    bool isAlive() const;

    const Settings& settings() const;

    // The stream's own volume (its sink input or source output), 0 to 100.
    Result<unsigned> volume() const;
    Error setVolume(unsigned percent);

    struct Impl;

private:
    explicit PcmStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace AudioEndpoint
} // namespace HV
