// Endpoints, defaults, volume, mute and notifications against a private
// PulseAudio daemon.

#include "HVPulseAudioFixture.h"
#include "HVSoundServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace {

using namespace HV::AudioEndpoint;
using HV::Test::PulseAudioDaemon;

struct ServerDevices {
    static std::vector<std::string> lines();
};

std::vector<std::string> ServerDevices::lines()
{
    return {
    "load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers",
    "load-module module-null-sink sink_name=headset rate=48000 formats=\"pcm, format.rate = \\\"[ 48000 ]\\\"\" "
    "sink_properties='device.description=\"USB Headset\"'",
    "load-module module-sine-source source_name=mic frequency=440 rate=16000",
    "set-default-sink speakers",
    "set-default-source mic"};
}

// Events received by a listener, waited for with a bound.
class EventLog {
public:
    void operator()(const Event& event)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(event);
        }
        m_changed.notify_all();
    }
    bool waitFor(Event::Kind kind, Flow flow, const std::string& id,
                 const std::function<bool(const Event&)>& also = nullptr)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] {
            return std::any_of(m_events.begin(), m_events.end(), [&](const Event& e) {
                return e.kind == kind && e.flow == flow && e.id == id && (!also || also(e));
            });
        });
    }
    std::size_t size()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
};

class SoundServerTest : public HV::Test::PulseAudioSuite<ServerDevices> {
protected:
    void SetUp() override
    {
        PulseAudioSuite::SetUp();
        auto server = SoundServer::connect();
        ASSERT_TRUE(server) << errorText(server.error());
        m_server = server.value();
    }

    std::shared_ptr<SoundServer> m_server;
};

TEST_F(SoundServerTest, ListsSinksAndSourcesWithTheirNamesWithoutMonitors)
{
    auto sinks = m_server->endpoints(Flow::Playback);
    ASSERT_TRUE(sinks);
    ASSERT_EQ(sinks.value().size(), 2u);
    EXPECT_EQ(sinks.value()[0].id, "speakers");
    EXPECT_EQ(sinks.value()[0].friendlyName, "Speakers");
    EXPECT_TRUE(sinks.value()[0].acceptedRates.empty());
    EXPECT_EQ(sinks.value()[1].id, "headset");
    EXPECT_EQ(sinks.value()[1].friendlyName, "USB Headset");
    EXPECT_EQ(sinks.value()[1].acceptedRates, std::vector<unsigned>{48000});
    EXPECT_TRUE(sinks.value()[1].acceptsRate(48000));
    EXPECT_FALSE(sinks.value()[1].acceptsRate(16000));

    auto sources = m_server->endpoints(Flow::Capture);
    ASSERT_TRUE(sources);
    ASSERT_EQ(sources.value().size(), 1u) << "monitor sources are not endpoints";
    EXPECT_EQ(sources.value()[0].id, "mic");
    EXPECT_EQ(sources.value()[0].friendlyName, "Sine source at 440 Hz");
    EXPECT_EQ(sources.value()[0].flow, Flow::Capture);

    EXPECT_EQ(m_server->endpoint(Flow::Playback, "nothing").error(), Error::NotFound);
    EXPECT_EQ(m_server->endpoint(Flow::Capture, "speakers.monitor").error(), Error::NotFound);
    EXPECT_EQ(m_server->endpoint(Flow::Capture, "speakers").error(), Error::NotFound) << "flows are apart";
}

TEST_F(SoundServerTest, DefaultsFollowTheServer)
{
    EXPECT_EQ(m_server->defaultEndpointId(Flow::Playback).value(), "speakers");
    EXPECT_EQ(m_server->defaultEndpointId(Flow::Capture).value(), "mic");

    EventLog events;
    const auto id = m_server->subscribe(std::ref(events));
    pactl({"set-default-sink", "headset"});
    EXPECT_TRUE(events.waitFor(Event::Kind::DefaultChanged, Flow::Playback, "headset"));
    EXPECT_EQ(m_server->defaultEndpointId(Flow::Playback).value(), "headset");
    pactl({"set-default-sink", "speakers"});
    EXPECT_TRUE(events.waitFor(Event::Kind::DefaultChanged, Flow::Playback, "speakers"));
    m_server->unsubscribe(id);
}

TEST_F(SoundServerTest, ListingGivesWhatTheSingleQueriesGive)
{
    const auto ids = [](const Result<std::vector<Endpoint>>& endpoints) {
        std::vector<std::string> names;
        for (const Endpoint& endpoint : endpoints.value())
            names.push_back(endpoint.id + "/" + endpoint.friendlyName);
        return names;
    };
    pactl({"set-default-sink", "headset"});
    for (const Flow flow : {Flow::Capture, Flow::Playback}) {
        const SoundServer::Listing listing = m_server->listing();
        const SoundServer::FlowListing& listed = flow == Flow::Capture ? listing.capture : listing.playback;
        ASSERT_TRUE(listed.endpoints);
        ASSERT_TRUE(listed.defaultId);
        EXPECT_EQ(ids(listed.endpoints), ids(m_server->endpoints(flow)));
        EXPECT_EQ(listed.defaultId.value(), m_server->defaultEndpointId(flow).value());
        for (const Endpoint& endpoint : listed.endpoints.value())
            EXPECT_EQ(endpoint.flow, flow);
    }
    EXPECT_EQ(m_server->listing().playback.defaultId.value(), "headset");
    EXPECT_EQ(ids(m_server->listing().capture.endpoints), std::vector<std::string>{"mic/Sine source at 440 Hz"});
    pactl({"set-default-sink", "speakers"});
}

TEST_F(SoundServerTest, VolumeAndMuteSetHereAreSeenByPactl)
{
    struct Case {
        unsigned requested;
        const char* pactlShows;
        unsigned readBack;
    };
    const Case cases[] = {{50, "50%", 50}, {250, "100%", 100}, {0, "0%", 0}, {73, "73%", 73}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        ASSERT_EQ(m_server->setVolume(Flow::Playback, "speakers", c.requested), Error::None);
        EXPECT_NE(pactl({"get-sink-volume", "speakers"}).find(c.pactlShows), std::string::npos);
        EXPECT_EQ(m_server->level(Flow::Playback, "speakers").value().volume, c.readBack);
    }
    ASSERT_EQ(m_server->setVolume(Flow::Capture, "mic", 30), Error::None);
    EXPECT_NE(pactl({"get-source-volume", "mic"}).find("30%"), std::string::npos);

    ASSERT_EQ(m_server->setMuted(Flow::Playback, "speakers", true), Error::None);
    EXPECT_NE(pactl({"get-sink-mute", "speakers"}).find("yes"), std::string::npos);
    EXPECT_TRUE(m_server->level(Flow::Playback, "speakers").value().muted);
    ASSERT_EQ(m_server->setMuted(Flow::Playback, "speakers", true), Error::None) << "already muted";
    ASSERT_EQ(m_server->setMuted(Flow::Playback, "speakers", false), Error::None);
    EXPECT_NE(pactl({"get-sink-mute", "speakers"}).find("no"), std::string::npos);

    EXPECT_EQ(m_server->setVolume(Flow::Playback, "nothing", 10), Error::NotFound);
    EXPECT_EQ(m_server->setMuted(Flow::Capture, "nothing", true), Error::NotFound);
}

TEST_F(SoundServerTest, KeepsTheBalanceBetweenChannels)
{
    pactl({"set-sink-volume", "speakers", "40%", "80%"});
    ASSERT_EQ(m_server->setVolume(Flow::Playback, "speakers", 40), Error::None);
    const std::string shown = pactl({"get-sink-volume", "speakers"});
    EXPECT_NE(shown.find("20%"), std::string::npos) << shown;
    EXPECT_NE(shown.find("40%"), std::string::npos) << shown;
}

TEST_F(SoundServerTest, ChangesMadeByPactlAreReported)
{
    EventLog events;
    const auto id = m_server->subscribe(std::ref(events));
    pactl({"set-sink-volume", "speakers", "35%"});
    EXPECT_TRUE(events.waitFor(Event::Kind::LevelChanged, Flow::Playback, "speakers",
                               [](const Event& e) { return e.level.volume == 35 && !e.level.muted; }));
    pactl({"set-source-mute", "mic", "1"});
    EXPECT_TRUE(events.waitFor(Event::Kind::LevelChanged, Flow::Capture, "mic",
                               [](const Event& e) { return e.level.muted; }));
    pactl({"set-source-mute", "mic", "0"});
    EXPECT_TRUE(events.waitFor(Event::Kind::LevelChanged, Flow::Capture, "mic",
                               [](const Event& e) { return !e.level.muted; }));
    m_server->unsubscribe(id);
}

TEST_F(SoundServerTest, LoadingAndUnloadingADeviceIsReported)
{
    EventLog events;
    const auto id = m_server->subscribe(std::ref(events));
    std::string module = pactl({"load-module", "module-null-sink", "sink_name=dock",
                                "sink_properties=device.description=Dock"});
    module.erase(module.find_last_not_of("\n") + 1);
    EXPECT_TRUE(events.waitFor(Event::Kind::Added, Flow::Playback, "dock"));
    auto dock = m_server->endpoint(Flow::Playback, "dock");
    ASSERT_TRUE(dock);
    EXPECT_EQ(dock.value().friendlyName, "Dock");
    pactl({"unload-module", module});
    EXPECT_TRUE(events.waitFor(Event::Kind::Removed, Flow::Playback, "dock"));
    EXPECT_EQ(m_server->endpoint(Flow::Playback, "dock").error(), Error::NotFound);
    m_server->unsubscribe(id);
}

TEST_F(SoundServerTest, AnUnsubscribedListenerIsNeverCalledAgain)
{
    std::mutex mutex;
    int calls = 0;
    const auto id = m_server->subscribe([&](const Event&) {
        std::lock_guard<std::mutex> lock(mutex);
        ++calls;
    });
    EventLog witness;
    const auto witnessId = m_server->subscribe(std::ref(witness));
    m_server->unsubscribe(id);
    const int before = calls;
    pactl({"set-sink-volume", "speakers", "21%"});
    ASSERT_TRUE(witness.waitFor(Event::Kind::LevelChanged, Flow::Playback, "speakers"));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(calls, before);
    m_server->unsubscribe(witnessId);
}

TEST(SoundServer, NoServerIsAnErrorNotAHang)
{
    const char* previous = std::getenv("PULSE_SERVER");
    const std::string saved = previous ? previous : "";
    ::setenv("PULSE_SERVER", "unix:/nonexistent/hv-no-pulse/native", 1);
    SoundServer::Options options;
    options.connectTimeout = std::chrono::milliseconds(1000);
    auto server = SoundServer::connect(options);
    EXPECT_FALSE(server);
    EXPECT_EQ(server.error(), Error::NotConnected);
    if (previous)
        ::setenv("PULSE_SERVER", saved.c_str(), 1);
    else
        ::unsetenv("PULSE_SERVER");
}

TEST(SoundServer, LosingTheServerIsReportedAndOperationsFail)
{
    auto started = PulseAudioDaemon::start({"load-module module-null-sink sink_name=lonely"});
    ASSERT_TRUE(started) << started.error;
    started->useInThisProcess();
    EventLog events; // outlives the server's notification thread
    auto server = SoundServer::connect();
    ASSERT_TRUE(server);
    server.value()->subscribe(std::ref(events));
    started->stop();
    EXPECT_TRUE(events.waitFor(Event::Kind::ServerLost, Flow::Playback, ""));
    EXPECT_FALSE(server.value()->isConnected());
    EXPECT_EQ(server.value()->endpoints(Flow::Playback).error(), Error::NotConnected);
    const SoundServer::Listing listing = server.value()->listing();
    for (const SoundServer::FlowListing* listed : {&listing.capture, &listing.playback}) {
        EXPECT_EQ(listed->endpoints.error(), Error::NotConnected);
        EXPECT_EQ(listed->defaultId.error(), Error::NotConnected);
    }
    EXPECT_EQ(server.value()->setVolume(Flow::Playback, "lonely", 10), Error::NotConnected);
}

TEST(AudioEndpointVolume, PercentConversions)
{
    struct Case {
        double scalar;
        unsigned percent;
    };
    // The server's volume is a fraction of its norm: 0.51 reads 51, 0.996
    // reads 100, 0.004 reads 0, and above the norm is still 100.
    for (const Case& c : {Case{0.51, 51}, Case{0.996, 100}, Case{0.004, 0}, Case{1.5, 100}, Case{0.0, 0}}) {
        SCOPED_TRACE(c.scalar);
        EXPECT_EQ(volumeToPercent(static_cast<std::uint32_t>(c.scalar * 0x10000U)), c.percent);
    }
    for (unsigned percent : {0u, 1u, 33u, 50u, 99u, 100u})
        EXPECT_EQ(volumeToPercent(percentToVolume(percent)), percent);
    EXPECT_EQ(percentToVolume(250), percentToVolume(100));
}

} // namespace
