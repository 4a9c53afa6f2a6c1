#pragma once

// Audio endpoints of the sound server (PulseAudio, or PipeWire through its
// PulseAudio protocol): the sinks and sources the user can pick, their
// volume and mute state, the server's default devices, change
// notifications, and PCM streams that play to or record from one endpoint.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace HV {
namespace AudioEndpoint {

// Direction of an endpoint: a source (capture) or a sink (playback).
enum class Flow { Capture, Playback };

const char* flowName(Flow flow);

// Failure of an endpoint operation.
enum class Error {
    None = 0,
    NotConnected,    // no connection to the sound server, or it was lost
    TimedOut,        // the server did not answer in time
    NotFound,        // no endpoint of that flow and id
    InvalidArgument, // a value the operation cannot take
    FormatRefused,   // the endpoint does not accept the stream's format
    ServerFailure,   // the server refused or failed the operation
    WrongThread,     // a blocking call from the connection's own event thread
};

const char* errorText(Error error);

// A value or the error that prevented it.
template <typename T>
class Result {
public:
    Result(T value) : m_value(std::move(value)) {}
    Result(Error error) : m_error(error == Error::None ? Error::ServerFailure : error) {}

    bool ok() const { return m_error == Error::None; }
    explicit operator bool() const { return ok(); }
    Error error() const { return m_error; }
    const T& value() const& { return *m_value; }
    T& value() & { return *m_value; }
    T&& value() && { return std::move(*m_value); }

private:
    Error m_error = Error::None;
    std::optional<T> m_value;
};

// Master volume in percent (0 to 100) and mute state of an endpoint.
struct VolumeLevel {
    unsigned volume = 0;
    bool muted = false;

    bool operator==(const VolumeLevel& other) const { return volume == other.volume && muted == other.muted; }
    bool operator!=(const VolumeLevel& other) const { return !(*this == other); }
};

// One sink or source. Monitor sources of sinks are not endpoints.
struct Endpoint {
    Flow flow = Flow::Playback;
    std::string id;           // the server's name of the sink or source
    std::string friendlyName; // its description
    std::uint32_t index = 0;  // the server's index, valid while it exists
    unsigned channels = 0;
    unsigned sampleRate = 0;              // the rate the device runs at
    std::vector<unsigned> acceptedRates;  // PCM rates it declares; empty: any rate
    VolumeLevel level;
    bool available = true; // false when its active port is unplugged

    bool acceptsRate(unsigned rate) const;
};

// A change seen on the server.
struct Event {
    enum class Kind {
        Added,          // an endpoint appeared
        Removed,        // an endpoint went away
        LevelChanged,   // volume or mute changed; `level` holds the new state
        StateChanged,   // availability changed; `available` holds the new state
        DefaultChanged, // the server's default of `flow` is now `id` (empty: none)
        ServerLost,     // the connection to the server ended
    };

    Kind kind = Kind::Added;
    Flow flow = Flow::Playback;
    std::string id;
    VolumeLevel level;
    bool available = true;
};

const char* eventKindName(Event::Kind kind);

// Sample encoding of a PCM stream.
enum class Encoding { S16LE, ALaw, MuLaw };

unsigned bytesPerSample(Encoding encoding);
// The byte that encodes silence.
std::uint8_t silenceByte(Encoding encoding);

// Percent (0 to 100, rounded) of a server volume, and back; above 100 % reads as 100.
unsigned volumeToPercent(std::uint32_t serverVolume);
std::uint32_t percentToVolume(unsigned percent);

} // namespace AudioEndpoint
} // namespace HV
