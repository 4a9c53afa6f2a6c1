/*
 * Small helpers for the endpoint library: names and texts of its enums for logging, the rate check
 * of an endpoint, the sample size and silence byte of each encoding, and the conversion between
 * server volumes and the 0 to 100 percent scale of VolumeLevel.
 */
#include "HVAudioEndpoint.h"

#include <pulse/volume.h>

#include <algorithm>

namespace HV {
namespace AudioEndpoint {

const char* flowName(Flow flow)
{
    return flow == Flow::Capture ? "capture" : "playback";
}

const char* errorText(Error error)
{
    switch (error) {
    case Error::None:
        return "success";
    case Error::NotConnected:
        return "not connected to the sound server";
    case Error::TimedOut:
        return "the sound server did not answer in time";
    case Error::NotFound:
        return "no such audio endpoint";
    case Error::InvalidArgument:
        return "invalid argument";
    case Error::FormatRefused:
        return "the audio endpoint does not accept this format";
    case Error::ServerFailure:
        return "the sound server failed the operation";
    case Error::WrongThread:
        return "blocking call on the sound server's event thread";
    }
    // Reached only for a value outside the listed enumerators, since every case above returns.
    return "unknown error";
}

const char* eventKindName(Event::Kind kind)
{
    switch (kind) {
    case Event::Kind::Added:
        return "added";
    case Event::Kind::Removed:
        return "removed";
    case Event::Kind::LevelChanged:
        return "level changed";
    case Event::Kind::StateChanged:
        return "state changed";
    case Event::Kind::DefaultChanged:
        return "default changed";
    case Event::Kind::ServerLost:
        return "server lost";
    }
    return "unknown";
}

bool Endpoint::acceptsRate(unsigned rate) const
{
    // An empty list means the endpoint declared no rates, so any rate is taken.
    return acceptedRates.empty() || std::find(acceptedRates.begin(), acceptedRates.end(), rate) != acceptedRates.end();
}

unsigned bytesPerSample(Encoding encoding)
{
    // S16LE takes two bytes; the two companded encodings take one.
    return encoding == Encoding::S16LE ? 2 : 1;
}

std::uint8_t silenceByte(Encoding encoding)
{
    switch (encoding) {
    case Encoding::ALaw:
        return 0xD5;
    case Encoding::MuLaw:
        return 0xFF;
    case Encoding::S16LE:
        break;
    }
    return 0;
}

unsigned volumeToPercent(std::uint32_t serverVolume)
{
    // Adding 0.5 before truncation rounds: half of PA_VOLUME_NORM gives 50.5, read as 50;
    // amplified volumes above PA_VOLUME_NORM read as 100.
    const double percent = static_cast<double>(serverVolume) * 100.0 / PA_VOLUME_NORM + 0.5;
    return percent >= 100.0 ? 100u : static_cast<unsigned>(percent);
}

std::uint32_t percentToVolume(unsigned percent)
{
    percent = std::min(percent, 100u);
    // Clamps first, then rounds to nearest with +50 before the division; 100 gives exactly
    // PA_VOLUME_NORM and 0 gives 0.
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(percent) * PA_VOLUME_NORM + 50) / 100);
}

} // namespace AudioEndpoint
} // namespace HV
