// The resample port in front of the bridge, on real pjmedia ports, and the
// sound device extensions on a machine without a sound server.

#include "HVPjsuaTestSupport.h"
#include "HVPulseAudioFixture.h"

#include "hvsua_resample_port.h"

#include <pjmedia-audiodev/errno.h>
#include <pjmedia/mem_port.h>
#include <pjmedia/resample.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// A bridge-side port that keeps what it is given.
struct RecordingPort {
    // base has to stay the first member, because put and destroy turn the pjmedia_port pointer
    // they are given back into a RecordingPort by reinterpret_cast.
    pjmedia_port base;
    // The first three vectors hold one entry per frame, in arrival order; samples holds the audio
    // of all frames joined together.
    std::vector<pjmedia_frame_type> types;
    std::vector<pj_size_t> sizes;
    std::vector<pj_uint64_t> timestamps;
    std::vector<std::int16_t> samples;
    bool destroyed = false;

    // Each call records the frame's type, byte size and timestamp, then appends size / 2 16-bit
    // samples. A 320-byte frame adds 160 samples. buf is read even for frames that are not audio,
    // so the caller must pass a buffer of at least size bytes.
    static pj_status_t put(pjmedia_port* port, pjmedia_frame* frame)
    {
        auto* self = reinterpret_cast<RecordingPort*>(port);
        self->types.push_back(frame->type);
        self->sizes.push_back(frame->size);
        self->timestamps.push_back(frame->timestamp.u64);
        const auto* data = static_cast<const std::int16_t*>(frame->buf);
        self->samples.insert(self->samples.end(), data, data + frame->size / 2);
        return PJ_SUCCESS;
    }
    // Only sets the flag, so a test can check whether the resample port destroyed the port behind
    // it.
    static pj_status_t destroy(pjmedia_port* port)
    {
        reinterpret_cast<RecordingPort*>(port)->destroyed = true;
        return PJ_SUCCESS;
    }
};

// Sample i is 10000 * sin(2π · frequency · i / rate). At rate 48000 and 1000 Hz, one period spans
// 48 samples.
std::vector<std::int16_t> sine(unsigned rate, double frequency, std::size_t count)
{
    const double pi = std::acos(-1.0);
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = static_cast<std::int16_t>(10000 * std::sin(2 * pi * frequency * i / rate));
    return samples;
}

class ResamplePortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pj_init(), PJ_SUCCESS);
        pj_log_set_level(1);
        pj_caching_pool_init(&m_cache, nullptr, 0);
        m_pool = pj_pool_create(&m_cache.factory, "resample-test", 4000, 4000, nullptr);
        // Zeroing the port leaves every callback null except the two set below.
        pj_bzero(&m_bridge.base, sizeof m_bridge.base);
        pj_str_t name = pj_str(const_cast<char*>("bridge"));
        // The bridge side runs at 8000 Hz, mono, 16 bits, with 160 samples per frame (20 ms).
        pjmedia_port_info_init(&m_bridge.base.info, &name, 0x1234, 8000, 1, 16, 160);
        m_bridge.base.put_frame = &RecordingPort::put;
        m_bridge.base.on_destroy = &RecordingPort::destroy;
    }
    void TearDown() override
    {
        // Released in the reverse order of SetUp: the pool goes back to the caching pool before
        // that pool and pjlib are shut down.
        pj_pool_release(m_pool);
        pj_caching_pool_destroy(&m_cache);
        pj_shutdown();
    }

    pj_caching_pool m_cache;
    pj_pool_t* m_pool = nullptr;
    RecordingPort m_bridge;
};

TEST_F(ResamplePortTest, MissingCaptureFrameReachesTheBridgeAsSilenceOfItsOwnSize)
{
    pjmedia_port* port = nullptr;
    // With the device at 48000 Hz and the bridge at 8000 Hz, the ratio is 6, so 20 ms on the
    // device side is 960 samples. DONT_DESTROY_DN is the reason the check at the end expects the
    // bridge port not to be destroyed.
    ASSERT_EQ(hvsua_resample_port_create(m_pool, &m_bridge.base, 48000, PJMEDIA_RESAMPLE_USE_SMALL_FILTER |
                                                                           PJMEDIA_RESAMPLE_DONT_DESTROY_DN,
                                         &port),
              PJ_SUCCESS);
    EXPECT_EQ(PJMEDIA_PIA_SRATE(&port->info), 48000u);
    EXPECT_EQ(PJMEDIA_PIA_SPF(&port->info), 960u);
    EXPECT_EQ(pj_strcmp2(&port->info.name, "hvsua_resample"), 0);

    // The frame is of type NONE and has no buffer. The port must still hand the bridge an audio
    // frame of the bridge's own size: 160 samples × 2 bytes = 320, all zero, keeping the timestamp
    // 4242.
    pjmedia_frame none{};
    none.type = PJMEDIA_FRAME_TYPE_NONE;
    none.timestamp.u64 = 4242;
    ASSERT_EQ(pjmedia_port_put_frame(port, &none), PJ_SUCCESS);
    ASSERT_EQ(m_bridge.types.size(), 1u);
    EXPECT_EQ(m_bridge.types[0], PJMEDIA_FRAME_TYPE_AUDIO);
    EXPECT_EQ(m_bridge.sizes[0], 320u);
    EXPECT_EQ(m_bridge.timestamps[0], 4242u);
    EXPECT_TRUE(std::all_of(m_bridge.samples.begin(), m_bridge.samples.end(), [](std::int16_t s) { return s == 0; }));

    pjmedia_port_destroy(port);
    EXPECT_FALSE(m_bridge.destroyed) << "the bridge's port outlives the resample port";
}

TEST_F(ResamplePortTest, ASineKeepsItsFrequencyBothWays)
{
    pjmedia_port* port = nullptr;
    ASSERT_EQ(hvsua_resample_port_create(m_pool, &m_bridge.base, 48000,
                                         PJMEDIA_RESAMPLE_USE_SMALL_FILTER | PJMEDIA_RESAMPLE_DONT_DESTROY_DN, &port),
              PJ_SUCCESS);
    // Device to bridge: 48 kHz frames in, 8 kHz frames out.
    auto captured = sine(48000, 1000, 48000);
    // 48000 samples / 960 gives 50 frames of 1920 bytes each. Each frame should reach the bridge
    // as 160 samples, so 50 × 160 = 8000 samples, which is one second at 8 kHz.
    for (std::size_t offset = 0; offset + 960 <= captured.size(); offset += 960) {
        pjmedia_frame frame{};
        frame.type = PJMEDIA_FRAME_TYPE_AUDIO;
        frame.buf = captured.data() + offset;
        frame.size = 960 * 2;
        ASSERT_EQ(pjmedia_port_put_frame(port, &frame), PJ_SUCCESS);
    }
    ASSERT_EQ(m_bridge.samples.size(), 8000u);
    EXPECT_NEAR(HV::Test::dominantFrequency(m_bridge.samples, 8000), 1000.0, 10.0);
    pjmedia_port_destroy(port);

    // Bridge to device: an 8 kHz player behind the port, 48 kHz frames out.
    auto played = sine(8000, 700, 8000);
    pjmedia_port* player = nullptr;
    // The memory player runs at 8000 Hz, mono, with 160 samples per frame and 16 bits, and holds
    // one second of a 700 Hz tone.
    ASSERT_EQ(pjmedia_mem_player_create(m_pool, played.data(), played.size() * 2, 8000, 1, 160, 16, 0, &player),
              PJ_SUCCESS);
    ASSERT_EQ(hvsua_resample_port_create(m_pool, player, 48000,
                                         PJMEDIA_RESAMPLE_USE_LINEAR | PJMEDIA_RESAMPLE_DONT_DESTROY_DN, &port),
              PJ_SUCCESS);
    std::vector<std::int16_t> device;
    std::vector<std::int16_t> buffer(960);
    // 40 pulls of 960 samples give 0.8 s at 48 kHz. That draws 40 × 160 = 6400 of the player's
    // 8000 samples, so the tone does not run out during the pulls.
    for (int i = 0; i < 40; ++i) {
        pjmedia_frame frame{};
        frame.buf = buffer.data();
        frame.size = buffer.size() * 2;
        ASSERT_EQ(pjmedia_port_get_frame(port, &frame), PJ_SUCCESS);
        device.insert(device.end(), buffer.begin(), buffer.end());
    }
    EXPECT_NEAR(HV::Test::dominantFrequency(device, 48000), 700.0, 10.0);
    pjmedia_port_destroy(port);
    // The player is destroyed on its own, because DONT_DESTROY_DN keeps the resample port from
    // doing it.
    pjmedia_port_destroy(player);
}

TEST(SoundDeviceWithoutServer, NoDevicesAndEveryOperationFailsCleanly)
{
    ::setenv("PULSE_SERVER", "unix:/nonexistent/hv-no-pulse/native", 1);
    // PULSE_SERVER, set just above, points to a socket path meant not to exist, so pjsua has to
    // come up with no sound server behind it.
    HV::Test::PjsuaInstance pjsua;
    ASSERT_TRUE(pjsua.create()) << "pjsua starts without a sound server";
    EXPECT_EQ(pjmedia_aud_dev_count(), 0u);
    // -1 and -2 are pjmedia's default capture and default playback ids. With no devices at all,
    // both report that there is no default device.
    EXPECT_EQ(hvsua_set_snd_dev(-1, -2), PJMEDIA_EAUD_NODEFDEV);
    EXPECT_FALSE(hvsua_snd_is_active());
    // The 5 is there to prove that the failing call still writes -2 into its output.
    int device = 5;
    EXPECT_EQ(hvsua_aud_dev_default_playback_dev(&device), PJMEDIA_EAUD_NODEFDEV);
    EXPECT_EQ(device, -2);
    unsigned volume = 9;
    // A concrete index (0) fails with INVDEV, whereas the default ids fail with NODEFDEV.
    EXPECT_EQ(hvsua_aud_dev_get_capture_volume(0, &volume), PJMEDIA_EAUD_INVDEV);
    EXPECT_EQ(hvsua_aud_dev_set_playback_mute(-2, true), PJMEDIA_EAUD_NODEFDEV);
    EXPECT_EQ(pjmedia_aud_dev_refresh(), PJ_SUCCESS);
    // pjsua is destroyed before PULSE_SERVER is unset, so no later test sees the unreachable
    // server setting.
    pjsua.destroy();
    ::unsetenv("PULSE_SERVER");
}

} // namespace
