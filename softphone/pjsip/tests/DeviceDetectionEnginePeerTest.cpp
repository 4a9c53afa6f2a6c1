// The PJSIP engine's devices across a restart of the sound server (a private
// PulseAudio daemon), driven by the endpoint change detection as the engine
// core drives them: the engine's list comes back and a device plays again.

#include "HVDeviceDetection.h"
#include "HVPJSIPEngine.h"
#include "HVPulseAudioFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

struct Sound {
    static std::vector<std::string> lines()
    {
        return {"load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers",
                "load-module module-null-sink sink_name=headset sink_properties=device.description=Headset",
                "load-module module-sine-source source_name=mic frequency=440 rate=16000",
                "set-default-sink speakers", "set-default-source mic"};
    }
};

// Counts the detection's calls.
class Changes {
public:
    void add()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            ++m_count;
        }
        m_changed.notify_all();
    }
    std::size_t count() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_count >= count; });
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_count = 0;
};

class EngineDevicesTest : public HV::Test::PulseAudioSuite<Sound> {
protected:
    void SetUp() override
    {
        PulseAudioSuite::SetUp();
        HV::DeviceDetection::setSystemReconnectInterval(100ms);
        HV::Engine::Callbacks callbacks;
        callbacks.captureDeviceVolumeChanged = [](int, unsigned, bool) {};
        callbacks.playbackDeviceVolumeChanged = [](int, unsigned, bool) {};
        m_engine = HV::PJSIPEngine::instance(callbacks);
        m_engine->initialize({});
        ASSERT_TRUE(m_engine->isValid());
        m_listener = HV::DeviceDetection::instance()->addEventListener([this] { m_changes.add(); });
        HV::DeviceDetection::instance()->init();
    }

    void TearDown() override
    {
        HV::DeviceDetection::instance()->destroy();
        HV::DeviceDetection::instance()->removeEventListener(m_listener);
        if (m_engine)
            m_engine->destroy();
        if (daemon()->pid() == 0) {
            EXPECT_EQ(daemon()->restart(), "");
        }
    }

    int idOf(const std::string& name) const
    {
        for (const auto& device : m_engine->devices()) {
            if (device.name == name)
                return device.deviceId;
        }
        return -1;
    }

    // The sink that a stream of this process plays to, by the daemon's list.
    static bool playsTo(const std::string& sink)
    {
        const std::string sinks = daemon()->pactl({"list", "short", "sinks"}).output;
        std::smatch found;
        if (!std::regex_search(sinks, found, std::regex("(^|\\n)(\\d+)\\s+" + sink + "\\s")))
            return false;
        const std::string inputs = daemon()->pactl({"list", "short", "sink-inputs"}).output;
        return std::regex_search(inputs, std::regex("(^|\\n)\\d+\\s+" + found[2].str() + "\\s"));
    }

    boost::shared_ptr<HV::PJSIPEngine> m_engine;
    Changes m_changes;
    unsigned m_listener = 0;
};

TEST_F(EngineDevicesTest, DevicesComeBackAfterTheSoundServerRestarts)
{
    m_engine->refreshDevices();
    ASSERT_GE(idOf("Headset"), 0) << m_engine->devices();
    ASSERT_TRUE(m_engine->activatePlaybackDevice(idOf("Headset")).isSuccess());
    EXPECT_TRUE(playsTo("headset"));

    // While the server is gone the engine lists nothing and fails cleanly.
    ASSERT_TRUE(daemon()->stop());
    ASSERT_TRUE(m_changes.waitFor(1, 30s));
    m_engine->refreshDevices();
    EXPECT_TRUE(m_engine->devices().empty()) << m_engine->devices();
    EXPECT_EQ(m_engine->activePlaybackDevice().status().code(), HV::Status::Code::PlaybackDeviceNotFound);

    // Back: the detection says so, and a refresh lists the devices again.
    const std::size_t lost = m_changes.count();
    ASSERT_EQ(daemon()->restart(), "");
    ASSERT_TRUE(m_changes.waitFor(lost + 1, 10s));
    m_engine->refreshDevices();
    const int headset = idOf("Headset");
    const int speakers = idOf("Speakers");
    ASSERT_GE(headset, 0) << m_engine->devices();
    ASSERT_GE(speakers, 0) << m_engine->devices();
    EXPECT_GE(idOf("Sine source at 440 Hz"), 0) << m_engine->devices();

    // A playback device plays on the new server; volume reaches it too.
    EXPECT_EQ(m_engine->activePlaybackDevice().get(), speakers);
    EXPECT_TRUE(playsTo("speakers"));
    ASSERT_TRUE(m_engine->activatePlaybackDevice(headset).isSuccess());
    EXPECT_EQ(m_engine->activePlaybackDevice().get(), headset);
    EXPECT_TRUE(playsTo("headset"));
    EXPECT_TRUE(m_engine->setPlaybackDeviceVolume(headset, 40).isSuccess());
    EXPECT_EQ(m_engine->getPlaybackDeviceVolume(headset).get(), 40u);
}

} // namespace
