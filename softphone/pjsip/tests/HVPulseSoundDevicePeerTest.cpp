// The system's sound-device driver, the sound port and the endpoint volume
// extension, on pjsua as the engine starts it, against a private PulseAudio
// daemon: devices, tones played and recorded through the conference bridge,
// resampling, echo cancellation across a device switch, volume, mute,
// defaults and device notifications.

#include "HVPjsuaTestSupport.h"
#include "HVPulseAudioFixture.h"

#include <pjmedia/mem_port.h>
#include <pjmedia/tonegen.h>
#include <pjmedia-audiodev/errno.h>
#include <pjsua-lib/pjsua_internal.h>

#include <atomic>

namespace {

using HV::Test::ExtensionLog;
using HV::Test::PjsuaInstance;
using HV::Test::PulseAudioDaemon;
using HV::Test::VolumeNotification;
using HV::Test::VolumeNotifications;

// Supplies, through its static lines(), the PulseAudio setup that PulseAudioSuite receives as its
// template argument. The device ids below and most expected frequencies and rates in these tests
// follow from these lines.
struct Devices {
    static std::vector<std::string> lines();
};

std::vector<std::string> Devices::lines()
{
    // The commands set up two null sinks and a 440 Hz sine source, then make the speakers and the
    // mic the server's defaults. The headset sink is mono, and its format list admits only 48000
    // Hz PCM; the 48 kHz test relies on that.
    return {
    "load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers",
    "load-module module-null-sink sink_name=headset rate=48000 channels=1 "
    "formats=\"pcm, format.rate = \\\"[ 48000 ]\\\"\" sink_properties='device.description=\"USB Headset\"'",
    "load-module module-sine-source source_name=mic frequency=440 rate=16000",
    "set-default-sink speakers",
    "set-default-source mic"};
}

// Device ids as the driver lists them: sources, then sinks, defaults first.
const int kMic = 0;
// These ids hold only while the speakers are the server's default sink. After "set-default-sink
// headset" and a refresh, the headset moves to index 1.
const int kSpeakers = 1;
// Stays 2 only while the list has exactly one source; an added source shifts every sink down by
// one.
const int kHeadset = 2;

// Each test runs against pjsua built with the default PjsuaOptions: the device extension, the
// sound-port extension and the port-checking transport, all started. The pool holds the tone and
// capture ports that the tests add to the conference bridge.
class SoundDeviceTest : public HV::Test::PulseAudioSuite<Devices> {
protected:
    // The log and notification singletons live for the whole process, so they are cleared here to
    // keep earlier tests' lines and volumes out of this test's assertions.
    void SetUp() override
    {
        PulseAudioSuite::SetUp();
        ExtensionLog::instance().clear();
        VolumeNotifications::instance().clear();
        ASSERT_TRUE(m_pjsua.create());
        // The pool comes from pjsua, so it exists only if create succeeded; TearDown checks it for
        // null.
        m_pool = pjsua_pool_create("sound-device-test", 4000, 4000);
    }

    // Order matters here. Ports leave the bridge before they are destroyed, and the pool is
    // released before pjsua_destroy takes down the factory the pool came from.
    void TearDown() override
    {
        for (pjsua_conf_port_id slot : m_slots)
            pjsua_conf_remove_port(slot);
        for (pjmedia_port* port : m_ports)
            pjmedia_port_destroy(port);
        if (m_pool)
            pj_pool_release(m_pool);
        // This does nothing when a test already destroyed this instance, because destroy returns
        // early once m_created is false.
        m_pjsua.destroy();
    }

    // A tone of `frequency` Hz played into the bridge towards the sound device.
    void playTone(unsigned frequency)
    {
        pjmedia_port* tone = nullptr;
        // The tone runs at 8000 Hz, mono, with 160-sample frames of 16 bits, which is 20 ms per
        // frame.
        ASSERT_EQ(pjmedia_tonegen_create(m_pool, 8000, 1, 160, 16, 0, &tone), PJ_SUCCESS);
        pjmedia_tone_desc desc{};
        // Both frequencies are equal, so the dual-tone generator yields one pure tone.
        desc.freq1 = static_cast<short>(frequency);
        desc.freq2 = static_cast<short>(frequency);
        // Playing 30 s on and 0 s off with PJMEDIA_TONEGEN_LOOP keeps the tone going for the whole
        // test.
        desc.on_msec = 30000;
        desc.off_msec = 0;
        ASSERT_EQ(pjmedia_tonegen_play(tone, 1, &desc, PJMEDIA_TONEGEN_LOOP), PJ_SUCCESS);
        pjsua_conf_port_id slot = PJSUA_INVALID_ID;
        ASSERT_EQ(pjsua_conf_add_port(m_pool, tone, &slot), PJ_SUCCESS);
        // The port and slot are recorded before the connect is asserted, so TearDown still cleans
        // them up if the connect fails.
        m_ports.push_back(tone);
        m_slots.push_back(slot);
        // Slot 0 is the sound device's port in the bridge, so the tone flows towards the playback
        // device.
        ASSERT_EQ(pjsua_conf_connect(slot, 0), PJ_SUCCESS);
    }

    // Records what the bridge receives from the sound device, at 8000 Hz.
    std::vector<std::int16_t> recordFromBridge(unsigned milliseconds)
    {
        // At 8000 Hz a millisecond is 8 samples. For example, 1500 ms gives 12000 samples, or
        // 24000 bytes.
        const std::size_t wanted = 8 * milliseconds;
        // Room for three times as much: the capture port starts over when it is full.
        std::vector<std::int16_t> samples(3 * wanted);
        pjmedia_port* capture = nullptr;
        // The buffer length is given in bytes, at 2 per 16-bit sample, in the same 8000 Hz 20 ms
        // format as the tones.
        EXPECT_EQ(pjmedia_mem_capture_create(m_pool, samples.data(), samples.size() * 2, 8000, 1, 160, 16, 0,
                                             &capture),
                  PJ_SUCCESS);
        pjsua_conf_port_id slot = PJSUA_INVALID_ID;
        EXPECT_EQ(pjsua_conf_add_port(m_pool, capture, &slot), PJ_SUCCESS);
        // This connects the sound device's capture, entering at slot 0, into the memory capture
        // port.
        EXPECT_EQ(pjsua_conf_connect(0, slot), PJ_SUCCESS);
        // The wait ends once wanted*2 bytes are captured or after the recording time plus 5 s. Its
        // result is ignored; callers check the sample count instead.
        HV::Test::eventually([&] { return pjmedia_mem_capture_get_size(capture) >= wanted * 2; },
                             std::chrono::milliseconds(milliseconds + 5000));
        // The port leaves the bridge before its size is read and it is destroyed, so nothing
        // writes into the buffer meanwhile.
        pjsua_conf_remove_port(slot);
        // The byte count is halved to samples and capped at wanted. With 1500 ms and 26000 bytes
        // captured, that is min(12000, 13000) = 12000.
        samples.resize(std::min(wanted, pjmedia_mem_capture_get_size(capture) / 2));
        pjmedia_port_destroy(capture);
        return samples;
    }

    PjsuaInstance m_pjsua;
    pj_pool_t* m_pool = nullptr;
    std::vector<pjmedia_port*> m_ports;
    std::vector<pjsua_conf_port_id> m_slots;
};

TEST_F(SoundDeviceTest, ListsTheServersSourcesThenSinksByFriendlyName)
{
    pjmedia_aud_dev_info info[16];
    unsigned count = 16;
    ASSERT_EQ(hvsua_enum_aud_devs(info, &count), PJ_SUCCESS);
    ASSERT_EQ(count, 3u) << "monitors are not devices";
    EXPECT_STREQ(info[kMic].name, "Sine source at 440 Hz");
    EXPECT_EQ(info[kMic].input_count, 1u);
    EXPECT_EQ(info[kMic].output_count, 0u);
    EXPECT_STREQ(info[kSpeakers].name, "Speakers");
    EXPECT_EQ(info[kSpeakers].output_count, 2u);
    EXPECT_STREQ(info[kHeadset].name, "USB Headset");
    EXPECT_EQ(info[kHeadset].output_count, 1u);
    for (unsigned i = 0; i < count; ++i) {
        EXPECT_STREQ(info[i].driver, "WMME");
        EXPECT_EQ(info[i].default_samples_per_sec, 16000u);
        EXPECT_TRUE(info[i].caps & PJMEDIA_AUD_DEV_CAP_EC);
        EXPECT_EQ(info[i].ext_fmt_cnt, 2u);
    }

    int device = 99;
    // The server's default source and sink map to the first source and first sink ids.
    ASSERT_EQ(hvsua_aud_dev_default_capture_dev(&device), PJ_SUCCESS);
    EXPECT_EQ(device, kMic);
    ASSERT_EQ(hvsua_aud_dev_default_playback_dev(&device), PJ_SUCCESS);
    EXPECT_EQ(device, kSpeakers);

    pjmedia_aud_param param;
    // 320 samples at 16000 Hz is one 20 ms frame.
    ASSERT_EQ(pjmedia_aud_dev_default_param(kMic, &param), PJ_SUCCESS);
    EXPECT_EQ(param.dir, PJMEDIA_DIR_CAPTURE);
    EXPECT_EQ(param.clock_rate, 16000u);
    EXPECT_EQ(param.samples_per_frame, 320u);
    EXPECT_EQ(param.input_latency_ms, 100u);
    EXPECT_EQ(param.output_latency_ms, 140u);

    int capture = 0;
    int playback = 0;
    // Before any device is chosen, pjmedia's default ids are reported: -1 for capture and -2 for
    // playback.
    ASSERT_EQ(hvsua_get_snd_dev(&capture, &playback), PJ_SUCCESS);
    EXPECT_EQ(capture, -1);
    EXPECT_EQ(playback, -2);
    EXPECT_FALSE(hvsua_snd_is_active());

    // The server's default comes first among the sinks after a refresh.
    pactl({"set-default-sink", "headset"});
    // The enumeration is rebuilt only on refresh, so the new default sink takes index 1 only after
    // this call.
    ASSERT_EQ(pjmedia_aud_dev_refresh(), PJ_SUCCESS);
    count = 16;
    ASSERT_EQ(hvsua_enum_aud_devs(info, &count), PJ_SUCCESS);
    EXPECT_STREQ(info[1].name, "USB Headset");
    EXPECT_STREQ(info[2].name, "Speakers");
    // This restores the default sink so that kSpeakers and kHeadset hold for the following tests.
    pactl({"set-default-sink", "speakers"});
}

TEST_F(SoundDeviceTest, ToneFromTheBridgeIsHeardOnTheSink)
{
    playTone(1000);
    // The tone is already connected when the device opens, so the stream carries it from its
    // start.
    ASSERT_EQ(hvsua_set_snd_dev(kMic, kSpeakers), PJ_SUCCESS);
    EXPECT_TRUE(hvsua_snd_is_active());
    int capture = 0;
    int playback = 0;
    ASSERT_EQ(hvsua_get_snd_dev(&capture, &playback), PJ_SUCCESS);
    EXPECT_EQ(capture, kMic);
    EXPECT_EQ(playback, kSpeakers);
    // The device runs at the sound clock rate; the bridge at 8000 Hz behind a resample port.
    EXPECT_TRUE(ExtensionLog::instance().contains("Opening sound device PCM@16000/1/20ms"));
    EXPECT_NE(pactl({"list", "sink-inputs"}).find("s16le 1ch 16000Hz"), std::string::npos);

    // Recording the sink's monitor for 1 s at 16000 Hz yields up to 16000 samples. More than 8000
    // means at least half a second was heard.
    const auto heard = daemon()->record("speakers.monitor", 16000, std::chrono::milliseconds(1000));
    ASSERT_GT(heard.size(), 8000u);
    EXPECT_GT(HV::Test::rmsLevel(heard), 500.0);
    EXPECT_NEAR(HV::Test::dominantFrequency(heard, 16000), 1000.0, 20.0);

    // Switching to no sound device returns a non-null port and closes the server stream, which can
    // take a moment; hence the polling.
    ASSERT_NE(hvsua_set_no_snd_dev(), nullptr);
    EXPECT_FALSE(hvsua_snd_is_active());
    EXPECT_TRUE(HV::Test::eventually([] {
        return daemon()->pactl({"list", "short", "sink-inputs"}).output.empty();
    })) << "the stream is closed";
}

TEST_F(SoundDeviceTest, MicrophoneReachesTheBridgeAtItsFrequency)
{
    // Passing -1 for both directions selects the server's default source and sink.
    ASSERT_EQ(hvsua_set_snd_dev(-1, -1), PJ_SUCCESS) << "the default devices";
    const auto samples = recordFromBridge(1500);
    ASSERT_GT(samples.size(), 8000u);
    // Skip the start, while the device's buffers fill.
    const std::vector<std::int16_t> steady(samples.begin() + 4000, samples.end());
    // The steady part starts at sample 4000, which is the first 500 ms at 8000 Hz.
    EXPECT_GT(HV::Test::rmsLevel(steady), 1000.0);
    EXPECT_NEAR(HV::Test::dominantFrequency(steady, 8000), 440.0, 10.0);
    // The source output runs at the 16000 Hz sound clock rate, while the bridge side runs at 8000
    // Hz.
    EXPECT_NE(pactl({"list", "source-outputs"}).find("16000Hz"), std::string::npos);
}

TEST_F(SoundDeviceTest, DeviceThatTakesOnly48kHzIsOpenedAt48kHz)
{
    playTone(700);
    ASSERT_EQ(hvsua_set_snd_dev(kMic, kHeadset), PJ_SUCCESS);
    // Openings at 44100 Hz and at 48000 Hz are both logged. Only a 48000 Hz stream shows up among
    // the server's sink inputs, as the headset's format list demands.
    EXPECT_TRUE(ExtensionLog::instance().contains("Opening sound device PCM@44100/1/20ms"));
    EXPECT_TRUE(ExtensionLog::instance().contains("Opening sound device PCM@48000/1/20ms"));
    EXPECT_NE(pactl({"list", "sink-inputs"}).find("s16le 1ch 48000Hz"), std::string::npos);
    // The monitor is read at 16000 Hz whatever the stream's rate, so the same frequency analysis
    // applies.
    const auto heard = daemon()->record("headset.monitor", 16000, std::chrono::milliseconds(1000));
    ASSERT_GT(heard.size(), 8000u);
    EXPECT_NEAR(HV::Test::dominantFrequency(heard, 16000), 700.0, 20.0);

    // Capture stays on the 16000 Hz mic while playback runs at 48000 Hz.
    const auto samples = recordFromBridge(1500);
    ASSERT_GT(samples.size(), 8000u);
    const std::vector<std::int16_t> steady(samples.begin() + 4000, samples.end());
    EXPECT_NEAR(HV::Test::dominantFrequency(steady, 8000), 440.0, 10.0);
}

TEST_F(SoundDeviceTest, EchoCancellationSurvivesADeviceSwitch)
{
    // The value 7 is neither PJ_TRUE nor PJ_FALSE, so any write by the call would show.
    pj_bool_t enabled = 7;
    // Without an open sound device, both reading and setting echo cancellation fail with
    // PJMEDIA_EAUD_NOTREADY.
    EXPECT_EQ(hvsua_snd_get_setting(&enabled), PJMEDIA_EAUD_NOTREADY);
    EXPECT_EQ(enabled, 7) << "left unchanged";
    EXPECT_EQ(hvsua_set_ec(200), PJMEDIA_EAUD_NOTREADY);

    ASSERT_EQ(hvsua_set_snd_dev(kMic, kSpeakers), PJ_SUCCESS);
    ASSERT_EQ(hvsua_snd_get_setting(&enabled), PJ_SUCCESS);
    EXPECT_EQ(enabled, PJ_FALSE);
    // A tail of 200 ms turns echo cancellation on; the tail of 0 further down turns it off.
    ASSERT_EQ(hvsua_set_ec(200), PJ_SUCCESS);
    ASSERT_EQ(hvsua_snd_get_setting(&enabled), PJ_SUCCESS);
    EXPECT_EQ(enabled, PJ_TRUE);

    // The engine's switch: read the setting, switch, apply it again.
    pj_bool_t before = PJ_FALSE;
    ASSERT_EQ(hvsua_snd_get_setting(&before), PJ_SUCCESS);
    ASSERT_EQ(hvsua_set_snd_dev(kMic, kHeadset), PJ_SUCCESS);
    // The setting read before the switch is re-applied to the new device's port.
    ASSERT_EQ(hvsua_snd_set_setting(&before), PJ_SUCCESS);
    ASSERT_EQ(hvsua_snd_get_setting(&enabled), PJ_SUCCESS);
    EXPECT_EQ(enabled, PJ_TRUE);

    ASSERT_EQ(hvsua_set_ec(0), PJ_SUCCESS);
    ASSERT_EQ(hvsua_snd_get_setting(&enabled), PJ_SUCCESS);
    EXPECT_EQ(enabled, PJ_FALSE);
}

TEST_F(SoundDeviceTest, VolumeAndMuteAreTheServers)
{
    unsigned volume = 0;
    // 250 is clamped to the server's 100%.
    ASSERT_EQ(hvsua_aud_dev_set_playback_volume(kSpeakers, 250), PJ_SUCCESS);
    EXPECT_NE(pactl({"get-sink-volume", "speakers"}).find("100%"), std::string::npos);
    ASSERT_EQ(hvsua_aud_dev_set_playback_volume(kSpeakers, 40), PJ_SUCCESS);
    EXPECT_NE(pactl({"get-sink-volume", "speakers"}).find("40%"), std::string::npos);
    // The volume is read back on the same 0 to 100 scale as the server's percentage.
    ASSERT_EQ(hvsua_aud_dev_get_playback_volume(kSpeakers, &volume), PJ_SUCCESS);
    EXPECT_EQ(volume, 40u);
    ASSERT_EQ(hvsua_aud_dev_set_capture_volume(kMic, 65), PJ_SUCCESS);
    EXPECT_NE(pactl({"get-source-volume", "mic"}).find("65%"), std::string::npos);
    // -2 is pjmedia's default playback device: the speakers.
    ASSERT_EQ(hvsua_aud_dev_get_playback_volume(-2, &volume), PJ_SUCCESS);
    EXPECT_EQ(volume, 40u);

    bool muted = true;
    ASSERT_EQ(hvsua_aud_dev_get_capture_mute(kMic, &muted), PJ_SUCCESS);
    EXPECT_FALSE(muted);
    ASSERT_EQ(hvsua_aud_dev_set_capture_mute(kMic, true), PJ_SUCCESS);
    EXPECT_NE(pactl({"get-source-mute", "mic"}).find("yes"), std::string::npos);
    ASSERT_EQ(hvsua_aud_dev_get_capture_mute(kMic, &muted), PJ_SUCCESS);
    EXPECT_TRUE(muted);
    ASSERT_EQ(hvsua_aud_dev_set_capture_mute(kMic, false), PJ_SUCCESS);

    // Unknown device ids fail with PJMEDIA_EAUD_INVDEV.
    volume = 77;
    // The known ids are 0 to 2 plus -1 and -2. Ids 9, -5 and 3 all fall outside them.
    EXPECT_EQ(hvsua_aud_dev_get_playback_volume(9, &volume), PJMEDIA_EAUD_INVDEV);
    EXPECT_EQ(hvsua_aud_dev_set_playback_volume(-5, 10), PJMEDIA_EAUD_INVDEV);
    EXPECT_EQ(hvsua_aud_dev_set_capture_mute(3, true), PJMEDIA_EAUD_INVDEV);
}

TEST_F(SoundDeviceTest, VolumeChangesByOthersReachTheEngine)
{
    // Each subscription gives the device a role, and notifications then arrive tagged capture or
    // playback by that role.
    ASSERT_EQ(hvsua_aud_dev_set_playback_volume_callback(kSpeakers), PJ_SUCCESS);
    ASSERT_EQ(hvsua_aud_dev_set_capture_volume_callback(kMic), PJ_SUCCESS);
    pactl({"set-sink-volume", "speakers", "55%"});
    EXPECT_TRUE(VolumeNotifications::instance().waitFor([](const VolumeNotification& n) {
        return !n.capture && n.deviceId == kSpeakers && n.volume == 55 && !n.muted;
    }));
    pactl({"set-source-mute", "mic", "1"});
    EXPECT_TRUE(VolumeNotifications::instance().waitFor(
        [](const VolumeNotification& n) { return n.capture && n.deviceId == kMic && n.muted; }));
    pactl({"set-source-mute", "mic", "0"});

    // One subscription per device: the later, for the other role, replaces the earlier.
    ASSERT_EQ(hvsua_aud_dev_set_capture_volume_callback(kSpeakers), PJ_SUCCESS);
    VolumeNotifications::instance().clear();
    // The change is made through the playback API, yet the notification arrives tagged as capture,
    // because the speakers' subscription now has the capture role.
    ASSERT_EQ(hvsua_aud_dev_set_playback_volume(kSpeakers, 61), PJ_SUCCESS);
    EXPECT_TRUE(VolumeNotifications::instance().waitFor(
        [](const VolumeNotification& n) { return n.capture && n.deviceId == kSpeakers && n.volume == 61; }));
    // No playback-tagged notification arrives within 300 ms, which shows the earlier subscription
    // is gone.
    EXPECT_FALSE(VolumeNotifications::instance().waitFor([](const VolumeNotification& n) { return !n.capture; },
                                                         std::chrono::milliseconds(300)));
}

TEST_F(SoundDeviceTest, DeviceChangesAreNotifiedAndSubscriptionsFollowTheirDevice)
{
    // These are atomics, so the callbacks and the polling in eventually may run on different
    // threads.
    std::atomic<int> stateChanges{0};
    std::atomic<int> defaultPlayback{-100};
    ASSERT_EQ(hvsua_aud_dev_set_state_changed_callback([&] { ++stateChanges; }), PJ_SUCCESS);
    ASSERT_EQ(hvsua_aud_dev_set_default_playback_changed_callback([&](int id) { defaultPlayback = id; }),
              PJ_SUCCESS);
    ASSERT_EQ(hvsua_aud_dev_set_playback_volume_callback(kSpeakers), PJ_SUCCESS);

    std::string module = pactl({"load-module", "module-sine-source", "source_name=second", "frequency=900"});
    // pactl prints the module index with a trailing newline, which unload-module would not accept.
    module.erase(module.find_last_not_of('\n') + 1);
    // The state callback fires on the server's change, before any refresh.
    EXPECT_TRUE(HV::Test::eventually([&] { return stateChanges > 0; }));
    ASSERT_EQ(pjmedia_aud_dev_refresh(), PJ_SUCCESS);
    // Four devices: two sources and two sinks.
    EXPECT_EQ(pjmedia_aud_dev_count(), 4u);
    pjmedia_aud_dev_info info;
    ASSERT_EQ(pjmedia_aud_dev_get_info(kSpeakers + 1, &info), PJ_SUCCESS);
    EXPECT_STREQ(info.name, "Speakers") << "a new source moved the sinks down";

    // The subscription moved with the speakers to their new index.
    pactl({"set-sink-volume", "speakers", "33%"});
    EXPECT_TRUE(VolumeNotifications::instance().waitFor(
        [](const VolumeNotification& n) { return !n.capture && n.volume == 33; }));

    // The count is snapshot first, so the next wait sees only the unload's notification.
    const int before = stateChanges;
    pactl({"unload-module", module});
    EXPECT_TRUE(HV::Test::eventually([&] { return stateChanges > before; }));
    bool unavailable = false;
    // Id 1 is the removed source's id in the list as of the last refresh; it reads as unavailable
    // until the next one.
    ASSERT_EQ(hvsua_aud_dev_is_unavailable(1, &unavailable), PJ_SUCCESS);
    EXPECT_TRUE(unavailable) << "the removed source, until the next refresh";
    ASSERT_EQ(hvsua_aud_dev_is_unavailable(-1, &unavailable), PJ_SUCCESS);
    EXPECT_FALSE(unavailable);

    // After this refresh the list is mic, speakers, headset again. The default-sink callback
    // reports ids from that list: the headset as 2 and the speakers as 1.
    ASSERT_EQ(pjmedia_aud_dev_refresh(), PJ_SUCCESS);
    pactl({"set-default-sink", "headset"});
    EXPECT_TRUE(HV::Test::eventually([&] { return defaultPlayback == kHeadset; }));
    pactl({"set-default-sink", "speakers"});
    EXPECT_TRUE(HV::Test::eventually([&] { return defaultPlayback == kSpeakers; }));
}

TEST_F(SoundDeviceTest, UnconfigureClosesTheDeviceAndHandsItBackToPjsua)
{
    // A second configure succeeds and changes nothing.
    EXPECT_EQ(hvsua_advance_audio_configure(), PJ_SUCCESS) << "configured twice: nothing changes";
    ASSERT_EQ(hvsua_set_snd_dev(kMic, kSpeakers), PJ_SUCCESS);
    // While configured, the extension's handler takes pjsua's sound-device callback.
    EXPECT_EQ(pjsua_var.ua_cfg.cb.on_snd_dev_operation, &hvsua_on_snd_dev_operation);
    ASSERT_EQ(hvsua_advance_audio_unconfigure(), PJ_SUCCESS);
    EXPECT_FALSE(hvsua_advance_audio_is_configured());
    EXPECT_EQ(pjsua_var.ua_cfg.cb.on_snd_dev_operation, nullptr) << "pjsua's own callback is back";
    EXPECT_TRUE(HV::Test::eventually([] {
        return daemon()->pactl({"list", "short", "sink-inputs"}).output.empty();
    }));
    // pjsua's own functions answer now: no sound device in its no-device mode.
    EXPECT_FALSE(hvsua_snd_is_active());
}

TEST_F(SoundDeviceTest, PjsuaStartedAgainRunsOnItsOwnPools)
{
    ASSERT_EQ(hvsua_set_snd_dev(kMic, kSpeakers), PJ_SUCCESS);
    ASSERT_EQ(hvsua_set_no_snd_dev() != nullptr, true);
    // A start that fails after the extensions were set up: pjsua is destroyed
    // without unconfiguring anything, then started again.
    pj_pool_release(m_pool);
    m_pool = nullptr;
    // The pool is released first because it came from this pjsua. Passing false destroys pjsua as
    // the engine does after a failed start, without unconfiguring.
    m_pjsua.destroy(false);
    // An init_count of 0 means pjsua_destroy fully shut down the audio subsystem.
    EXPECT_EQ(pjmedia_get_aud_subsys()->init_count, 0u) << "the audio subsystem was given back";

    PjsuaInstance again;
    ASSERT_TRUE(again.create());
    // The new instance's create configured the sound port again.
    EXPECT_TRUE(hvsua_advance_audio_is_configured());
    EXPECT_EQ(pjmedia_aud_dev_count(), 3u);
    // A fresh pool comes from the new pjsua, since the old one went with the first instance.
    m_pool = pjsua_pool_create("sound-device-test", 4000, 4000);
    playTone(1200);
    ASSERT_EQ(hvsua_set_snd_dev(kMic, kSpeakers), PJ_SUCCESS);
    const auto heard = daemon()->record("speakers.monitor", 16000, std::chrono::milliseconds(1000));
    EXPECT_NEAR(HV::Test::dominantFrequency(heard, 16000), 1200.0, 20.0);
    // Cleanup happens here, while `again` is alive. It is destroyed when the test body ends, and
    // TearDown's destroy of the first instance does nothing.
    for (pjsua_conf_port_id slot : m_slots)
        pjsua_conf_remove_port(slot);
    for (pjmedia_port* port : m_ports)
        pjmedia_port_destroy(port);
    m_slots.clear();
    m_ports.clear();
    pj_pool_release(m_pool);
    m_pool = nullptr;
}

} // namespace
