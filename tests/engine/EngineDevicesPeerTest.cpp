// The engine program over its pipes with a private PulseAudio daemon: sound
// endpoint changes around the engine's start reach the page only after
// "ready", and none made after a phone's device list is missed; an engine that
// cannot load libpulse serves on without devices.

#include "HVBuildTree.h"
#include "HVPulseAudioFixture.h"
#include "HVTestEngineHarness.h"
#include "HVTestFiles.h"
#include "HVTestTempDir.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using HV::Test::EngineHarness;
using HV::Test::engineGet;
using HV::Test::enginePost;
using HV::Test::kEngineReady;
using HV::Test::parseJson;

namespace {

struct Sound {
    static std::vector<std::string> lines()
    {
        return {"load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers",
                "load-module module-sine-source source_name=mic frequency=440 rate=16000",
                "set-default-sink speakers", "set-default-source mic"};
    }
};

const std::string kCreatePhone =
    enginePost("p", "createPhone", R"({"contextId":"c","version":"12.5.4","engine":"pjsip"})");

bool isDevicesRefreshed(const std::string& frame)
{
    if (!HV::Test::isEngineEvent(frame))
        return false;
    const boost::property_tree::ptree tree = parseJson(frame);
    return tree.get("event.name", "") == "devicesRefreshed" && tree.get("event.objectId", "") == "phone-1";
}

// The records of a "log" event, empty for any other frame.
std::string logRecords(const std::string& frame)
{
    if (!HV::Test::isEngineEvent(frame))
        return {};
    const boost::property_tree::ptree tree = parseJson(frame);
    std::string records;
    if (tree.get("event.name", "") == "log") {
        for (const auto& record : tree.get_child("event.data"))
            records += record.second.data();
    }
    return records;
}

class EngineDevicesTest : public HV::Test::PulseAudioSuite<Sound> {
protected:
    EngineDevicesTest()
        : m_options(HV::Test::sandboxOptions(m_root, HV::Test::builtFile(HV_ENGINE_PROGRAM), "test-channel"))
    {
        m_options.environment["PULSE_SERVER"] = daemon()->server();
        m_options.environment["PULSE_CLIENTCONFIG"] = daemon()->folder() + "/client.conf";
    }

    void TearDown() override
    {
        m_engine.closeInput();
        EXPECT_EQ(m_engine.waitForExit(), 0);
        EXPECT_EQ(HV::Test::sanitizerReports(m_root), "");
    }

    // Loads a null sink that the engine lists as `description`; its module.
    std::string loadSink(const std::string& name, const std::string& description) const
    {
        const auto loaded = daemon()->pactl({"load-module", "module-null-sink", "sink_name=" + name,
                                             "sink_properties=device.description=" + description});
        EXPECT_EQ(loaded.exitCode, 0) << loaded.output;
        std::string module = loaded.output;
        module.erase(std::remove(module.begin(), module.end(), '\n'), module.end());
        return module;
    }

    // The ids and descriptions of phone-1's playback devices; every
    // "devicesRefreshed" read meanwhile is counted.
    std::vector<std::pair<std::string, std::string>> playbackDevices()
    {
        std::vector<std::pair<std::string, std::string>> devices;
        std::vector<std::string> events;
        const boost::property_tree::ptree ids =
            parseJson(HV::Test::answer(m_engine, engineGet("l", "phone-1", "playbackDevices"), &events));
        countRefreshes(events);
        for (const auto& id : ids.get_child("response")) {
            const std::string text =
                HV::Test::answer(m_engine, engineGet("d", id.second.data(), "description"), &events);
            countRefreshes(events);
            devices.emplace_back(id.second.data(), parseJson(text).get("response", ""));
        }
        return devices;
    }

    // The id of the playback device listed as description; empty when none is.
    std::string idOf(const std::string& description)
    {
        for (const auto& [id, listed] : playbackDevices()) {
            if (listed == description)
                return id;
        }
        return {};
    }

    bool lists(const std::string& description) { return !idOf(description).empty(); }

    // The answer to a read of an object's property.
    std::string read(const std::string& objectId, const std::string& property)
    {
        std::vector<std::string> events;
        const std::string text = HV::Test::answer(m_engine, engineGet("r", objectId, property), &events);
        countRefreshes(events);
        return text;
    }

    // Counts the refreshes among the events read, and keeps their log records.
    void countRefreshes(std::vector<std::string>& events)
    {
        for (const std::string& event : events)
            m_logRecords += logRecords(event);
        m_refreshes += static_cast<std::size_t>(std::count_if(events.begin(), events.end(), isDevicesRefreshed));
        events.clear();
    }

    // Reads events until the phone's refreshes counted reach `count`.
    ::testing::AssertionResult waitForRefreshes(std::size_t count)
    {
        while (m_refreshes < count) {
            std::string frame;
            if (auto read = m_engine.readFrame(frame, 10s); !read)
                return read << " (waiting for refresh " << count << ")";
            if (!HV::Test::isEngineEvent(frame))
                return ::testing::AssertionFailure() << "unexpected answer " << frame;
            if (isDevicesRefreshed(frame))
                ++m_refreshes;
        }
        return ::testing::AssertionSuccess();
    }

    // Waits until phone-1 lists (or no longer lists) a playback device: each
    // new look needs a refresh reported since the last one.
    ::testing::AssertionResult awaitListing(const std::string& description, bool listed)
    {
        for (int look = 0; look < 20; ++look) {
            const std::size_t seen = m_refreshes;
            if (lists(description) == listed)
                return ::testing::AssertionSuccess();
            if (auto refreshed = waitForRefreshes(seen + 1); !refreshed)
                return refreshed << ": " << description << (listed ? " never listed" : " still listed");
        }
        return ::testing::AssertionFailure() << description << ": no end of refreshes";
    }

    HV::Test::TempDir m_root{"hv-engine-devices"};
    EngineHarness::Options m_options;
    EngineHarness m_engine;
    std::size_t m_refreshes = 0;
    std::string m_logRecords;
};

TEST_F(EngineDevicesTest, EndpointChangesDuringAndAfterStartFollowReadyAndReachThePhone)
{
    // The phone is asked for at once, and an endpoint comes while the
    // engine starts.
    ASSERT_TRUE(m_engine.start(m_options));
    ASSERT_TRUE(m_engine.send(kCreatePhone));
    const std::string during = loadSink("during_start", "DuringStart");

    std::string frame;
    ASSERT_TRUE(m_engine.readFrameAfterLogs(frame));
    ASSERT_EQ(frame, kEngineReady);
    do {
        ASSERT_TRUE(m_engine.readFrame(frame));
        m_refreshes += isDevicesRefreshed(frame) ? 1 : 0;
    } while (HV::Test::isEngineEvent(frame));
    ASSERT_EQ(frame, R"({"hostId":"h1","id":"p","response":"phone-1"})");

    // Listed at once, or reported once the phone had its list.
    EXPECT_TRUE(awaitListing("DuringStart", true));

    // Later endpoints, added and removed, are reported.
    const std::string after = loadSink("after_start", "AfterStart");
    EXPECT_TRUE(awaitListing("AfterStart", true));
    const std::string removed = idOf("AfterStart");
    const std::string kept = idOf("Speakers");
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(read(kept, "valid"), R"({"hostId":"h1","id":"r","response":true})");
    EXPECT_EQ(daemon()->pactl({"unload-module", after}).exitCode, 0);
    EXPECT_TRUE(awaitListing("AfterStart", false));
    // A refresh renews every id: one read before it, of a device removed or
    // still there, names no object any more.
    for (const std::string& id : {removed, kept})
        EXPECT_EQ(read(id, "valid"), R"({"error":"Unknown objectId","hostId":"h1","id":"r"})") << id;
    EXPECT_NE(idOf("Speakers"), kept);
    EXPECT_EQ(daemon()->pactl({"unload-module", during}).exitCode, 0);
    EXPECT_TRUE(awaitListing("DuringStart", false));
}

TEST_F(EngineDevicesTest, WithoutLibpulseTheEngineServesWithoutDevicesAndSaysWhy)
{
    // An empty file found first under the soname: the engine's dlopen fails
    // although the sound server runs.
    const std::string shadow = m_root.makeFolder("shadow");
    ASSERT_TRUE(HV::Test::writeTextFile(shadow + "/libpulse.so.0", ""));
    m_options.environment["LD_LIBRARY_PATH"] = shadow;

    ASSERT_TRUE(m_engine.start(m_options));
    ASSERT_TRUE(m_engine.send(kCreatePhone));
    std::string frame;
    ASSERT_TRUE(m_engine.readFrameAfterLogs(frame));
    ASSERT_EQ(frame, kEngineReady);
    do {
        ASSERT_TRUE(m_engine.readFrame(frame));
        m_logRecords += logRecords(frame);
    } while (HV::Test::isEngineEvent(frame));
    ASSERT_EQ(frame, R"({"hostId":"h1","id":"p","response":"phone-1"})");
    EXPECT_TRUE(playbackDevices().empty());

    // The reason is logged as a warning, which the page hears of too.
    while (m_logRecords.find("libpulse.so.0") == std::string::npos) {
        if (auto read = m_engine.readFrame(frame, 10s); !read)
            FAIL() << read.message() << "; log records so far: " << m_logRecords;
        m_logRecords += logRecords(frame);
    }
    EXPECT_NE(m_logRecords.find("Unable to connect to the sound server: " + shadow + "/libpulse.so.0: file too short"),
              std::string::npos)
        << m_logRecords;
    EXPECT_EQ(HV::Test::answer(m_engine, engineGet("v", "softphone", "version")),
              R"({"hostId":"h1","id":"v","response":"12.5.4"})");
}

} // namespace
