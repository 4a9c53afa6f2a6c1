// PCM streams against a private PulseAudio daemon: a played tone is heard on
// the null sink's monitor, a recorded sine keeps its frequency.

#include "HVPcmStream.h"
#include "HVPulseAudioFixture.h"
#include "HVTestWait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

using namespace HV::AudioEndpoint;
using HV::Test::PulseAudioDaemon;

// G.711 encoders for the tone the test plays.
std::uint8_t encodeMuLaw(std::int16_t sample)
{
    const int bias = 0x84;
    int value = sample;
    const int sign = value < 0 ? 0x80 : 0;
    if (value < 0)
        value = -value;
    value = std::min(value + bias, 0x7FFF);
    int exponent = 7;
    for (int mask = 0x4000; (value & mask) == 0 && exponent > 0; mask >>= 1)
        --exponent;
    const int mantissa = (value >> (exponent + 3)) & 0x0F;
    return static_cast<std::uint8_t>(~(sign | (exponent << 4) | mantissa));
}

std::uint8_t encodeALaw(std::int16_t sample)
{
    int value = sample >> 3;
    int mask = 0xD5;
    if (value < 0) {
        mask = 0x55;
        value = -value - 1;
    }
    static const int segmentEnds[] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
    int segment = 0;
    while (segment < 8 && value > segmentEnds[segment])
        ++segment;
    if (segment >= 8)
        return static_cast<std::uint8_t>(0x7F ^ mask);
    int encoded = segment << 4;
    encoded |= segment < 2 ? (value >> 1) & 0x0F : (value >> segment) & 0x0F;
    return static_cast<std::uint8_t>(encoded ^ mask);
}

// Fills frames with a sine of `frequency` in the stream's encoding.
class ToneSource {
public:
    // fill() runs on the stream's thread while the test reads frames(), so only the frame count is
    // atomic.
    ToneSource(Encoding encoding, unsigned rate, double frequency)
        : m_encoding(encoding), m_rate(rate), m_frequency(frequency)
    {
    }
    // The position carries on across calls, so the sine stays continuous from frame to frame. Each
    // call counts one frame and never refuses.
    bool fill(std::uint8_t* frame, std::size_t bytes)
    {
        const double pi = std::acos(-1.0);
        const std::size_t samples = bytes / bytesPerSample(m_encoding);
        for (std::size_t i = 0; i < samples; ++i, ++m_position) {
            // Amplitude 12000, within the int16 range. Samples are computed as 16-bit values and
            // then encoded.
            const auto value =
                static_cast<std::int16_t>(12000 * std::sin(2 * pi * m_frequency * m_position / m_rate));
            switch (m_encoding) {
            case Encoding::S16LE:
                // Copies the sample in the host's byte order.
                std::memcpy(frame + 2 * i, &value, 2);
                break;
            case Encoding::ALaw:
                frame[i] = encodeALaw(value);
                break;
            case Encoding::MuLaw:
                frame[i] = encodeMuLaw(value);
                break;
            }
        }
        ++m_frames;
        return true;
    }
    unsigned frames() const { return m_frames; }

private:
    Encoding m_encoding;
    unsigned m_rate;
    double m_frequency;
    std::uint64_t m_position = 0;
    std::atomic<unsigned> m_frames{0};
};

struct Devices {
    // Three devices. speakers is a mono null sink at 16000. headset accepts only 48000, which the
    // refusal test relies on. mic is a 440 Hz sine source.
    static std::vector<std::string> lines()
    {
        return {"load-module module-null-sink sink_name=speakers rate=16000 channels=1",
                "load-module module-null-sink sink_name=headset rate=48000 channels=1 "
                "formats=\"pcm, format.rate = \\\"[ 48000 ]\\\"\"",
                "load-module module-sine-source source_name=mic frequency=440 rate=16000"};
    }
};

using PcmStreamTest = HV::Test::PulseAudioSuite<Devices>;

TEST_F(PcmStreamTest, PlayedToneIsHeardOnTheSinkMonitorInEveryEncoding)
{
    struct Case {
        Encoding encoding;
        unsigned rate;
        double frequency;
    };
    // Each frequency is below half of its sample rate, so the tone survives sampling.
    for (const Case& c : {Case{Encoding::S16LE, 16000, 1000}, Case{Encoding::ALaw, 8000, 600},
                          Case{Encoding::MuLaw, 8000, 1400}}) {
        SCOPED_TRACE(static_cast<int>(c.encoding));
        ToneSource tone(c.encoding, c.rate, c.frequency);
        PcmStream::Settings settings;
        settings.flow = Flow::Playback;
        settings.endpointId = "speakers";
        settings.encoding = c.encoding;
        settings.sampleRate = c.rate;
        // One frame is a fiftieth of a second. For example, 16000 / 50 = 320 samples of 2 bytes
        // gives 640 bytes, and 8000 / 50 = 160 samples of 1 byte gives 160 bytes.
        settings.frameBytes = c.rate / 50 * bytesPerSample(c.encoding);
        auto stream = PcmStream::open(settings, [&](std::uint8_t* frame, std::size_t bytes) {
            return tone.fill(frame, bytes);
        });
        ASSERT_TRUE(stream) << errorText(stream.error());
        EXPECT_EQ(tone.frames(), 0u) << "nothing is asked of the handler before start";
        ASSERT_EQ(stream.value()->start(), Error::None);
        // One second of the sink's monitor at 16000 Hz, which is why more than 8000 samples are
        // expected.
        const auto recorded = daemon()->record("speakers.monitor", 16000, std::chrono::milliseconds(1000));
        // Destroying the stream ends playback before the next case opens a new one.
        stream.value().reset();
        ASSERT_GT(recorded.size(), 8000u);
        EXPECT_GT(HV::Test::rmsLevel(recorded), 1000.0);
        EXPECT_NEAR(HV::Test::dominantFrequency(recorded, 16000), c.frequency, 20.0);
        EXPECT_GT(tone.frames(), 10u);
    }
}

TEST_F(PcmStreamTest, RecordedSineKeepsItsFrequency)
{
    std::mutex mutex;
    std::vector<std::int16_t> captured;
    PcmStream::Settings settings;
    settings.flow = Flow::Capture;
    settings.endpointId = "mic";
    settings.sampleRate = 8000;
    // 320 bytes are 160 16-bit samples per frame, so 8000 samples are one second at 8000 Hz.
    settings.frameBytes = 320;
    auto stream = PcmStream::open(settings, [&](std::uint8_t* frame, std::size_t bytes) {
        // The handler runs on the stream's thread, so captured is guarded by the same mutex the
        // waiting loop uses.
        std::lock_guard<std::mutex> lock(mutex);
        const auto* samples = reinterpret_cast<const std::int16_t*>(frame);
        captured.insert(captured.end(), samples, samples + bytes / 2);
        return true;
    });
    ASSERT_TRUE(stream) << errorText(stream.error());
    ASSERT_EQ(stream.value()->start(), Error::None);
    const auto deadline = HV::Test::deadlineAfter(std::chrono::seconds(30));
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (captured.size() >= 8000)
                break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no audio from the source";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(stream.value()->stop(), Error::None);
    std::lock_guard<std::mutex> lock(mutex);
    // The source plays 440 Hz; recording at 8000 Hz must keep that frequency within 10 Hz.
    EXPECT_NEAR(HV::Test::dominantFrequency(captured, 8000), 440.0, 10.0);
    EXPECT_GT(HV::Test::rmsLevel(captured), 1000.0);
}

TEST_F(PcmStreamTest, HandlerThatRefusesEndsTheWork)
{
    std::atomic<int> calls{0};
    PcmStream::Settings settings;
    settings.flow = Flow::Capture;
    settings.endpointId = "mic";
    auto stream = PcmStream::open(settings, [&](std::uint8_t*, std::size_t) {
        ++calls;
        return false;
    });
    ASSERT_TRUE(stream);
    ASSERT_EQ(stream.value()->start(), Error::None);
    ASSERT_TRUE(stream.value()->isAlive());
    const auto deadline = HV::Test::deadlineAfter(std::chrono::seconds(30));
    // Waits only for the first call; after a refusal no further call is expected.
    while (calls == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(stream.value()->isRunning());
}

TEST_F(PcmStreamTest, RefusesWhatTheEndpointCannotTake)
{
    auto handler = [](std::uint8_t*, std::size_t) { return true; };
    PcmStream::Settings settings;
    settings.flow = Flow::Playback;
    settings.endpointId = "headset";
    settings.sampleRate = 16000;
    // headset accepts only 48000, so 16000 is refused when the stream is opened.
    EXPECT_EQ(PcmStream::open(settings, handler).error(), Error::FormatRefused);
    settings.sampleRate = 48000;
    settings.frameBytes = 1920;
    EXPECT_TRUE(PcmStream::open(settings, handler));

    settings.endpointId = "nothing";
    EXPECT_EQ(PcmStream::open(settings, handler).error(), Error::NotFound);
    // The sample rate is still 48000 from above; only the frame size makes this request invalid.
    settings.endpointId = "speakers";
    settings.frameBytes = 3; // not a whole number of samples
    EXPECT_EQ(PcmStream::open(settings, handler).error(), Error::InvalidArgument);
}

TEST_F(PcmStreamTest, StreamVolumeIsTheServersStreamVolume)
{
    PcmStream::Settings settings;
    settings.endpointId = "speakers";
    auto stream = PcmStream::open(settings, [](std::uint8_t* frame, std::size_t bytes) {
        std::memset(frame, 0, bytes);
        return true;
    });
    ASSERT_TRUE(stream);
    // The stream is never started, yet the volume is expected to appear as 40% in the server's
    // sink-input listing.
    ASSERT_EQ(stream.value()->setVolume(40), Error::None);
    EXPECT_EQ(stream.value()->volume().value(), 40u);
    auto shown = daemon()->pactl({"list", "sink-inputs"});
    EXPECT_NE(shown.output.find("40%"), std::string::npos) << shown.output;
}

} // namespace
