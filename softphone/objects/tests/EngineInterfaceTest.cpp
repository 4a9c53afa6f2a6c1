/*
 * Tests the Engine base through ScriptedEngine. It checks three things: that init adds a
 * device-change listener only when the engine comes up valid, that the per-role device helper
 * sends each call to the capture or playback operation, and that the info records stream in their
 * log forms. Device notices are fired by hand through the DeviceDetection singleton. Results are
 * checked against the operation lines the scripted engine writes down.
 */
#include "HVDeviceDetection.h"
#include "HVEngine.h"
#include "HVScriptedEngine.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using HV::Engine;
using HV::Test::ScriptedEngine;
using Lines = std::vector<std::string>;

// Renders any value through its operator<<, so the tests compare exactly the text a log line would
// hold.
template <typename T>
std::string text(const T& value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

// A callback set whose devicesChanged counts its raises.
Engine::Callbacks countingCallbacks(const std::shared_ptr<std::atomic<int>>& raises)
{
    Engine::Callbacks callbacks;
    // The shared pointer is copied into the lambda, so every engine built from these callbacks
    // adds to one counter, and the counter lives as long as any of them.
    callbacks.devicesChanged = [raises] { ++*raises; };
    return callbacks;
}

TEST(EngineInterfaceTest, InitListensForDeviceChangesOncePerSuccessfulStart)
{
    // One counter spans both engines, so the later expectations are running totals.
    const auto raises = std::make_shared<std::atomic<int>>(0);
    ScriptedEngine failing(countingCallbacks(raises));
    failing.setStartsValid(false);
    failing.init({});
    EXPECT_FALSE(failing.isValid());
    HV::DeviceDetection::instance()->notifyAll();
    // Zero raises: an init that leaves the engine invalid adds no listener.
    EXPECT_EQ(*raises, 0);

    ScriptedEngine engine(countingCallbacks(raises));
    engine.init({{"option", HV::Variant(std::string("x"))}});
    EXPECT_TRUE(engine.isValid());
    // initialize records only the number of options it got, here one.
    EXPECT_EQ(engine.operations(), (Lines{"initialize 1"}));
    HV::DeviceDetection::instance()->notifyAll();
    EXPECT_EQ(*raises, 1);

    // Each successful start adds one more listener.
    engine.init({});
    HV::DeviceDetection::instance()->notifyAll();
    // Running total: 1 from the first notice plus 2 now, one from each of the engine's two
    // listeners.
    EXPECT_EQ(*raises, 3);
}

TEST(EngineInterfaceTest, DeviceOperationsGoToTheVariantOfTheRole)
{
    using Ops = Engine::DeviceOperations;
    ScriptedEngine engine{Engine::Callbacks()};
    // Role 7 has no name; the expected lines below show it handled like Playback.
    const auto roles = {Engine::Capture, Engine::Playback, static_cast<Engine::DeviceType>(7)};
    for (const Engine::DeviceType role : roles) {
        EXPECT_TRUE(HV::engineMemberInvoke(engine, role, &Ops::activate, 3).isSuccess());
        // The scripted answers differ by role (active 1 or 2, muted false or true, volume 30 or
        // 70), so each value shows which variant ran.
        EXPECT_EQ(HV::engineMemberInvoke(engine, role, &Ops::active).get(), role == Engine::Capture ? 1 : 2);
        EXPECT_EQ(HV::engineMemberInvoke(engine, role, &Ops::isMuted, 3).get(), role != Engine::Capture);
        EXPECT_TRUE(HV::engineMemberInvoke(engine, role, &Ops::mute, 3, true).isSuccess());
        EXPECT_EQ(HV::engineMemberInvoke(engine, role, &Ops::getVolume, 3).get(), role == Engine::Capture ? 30u : 70u);
        EXPECT_TRUE(HV::engineMemberInvoke(engine, role, &Ops::setVolume, 3, 55u).isSuccess());
    }
    const Lines capture = {"activateCaptureDevice 3", "activeCaptureDevice",      "isCaptureDeviceMuted 3",
                           "muteCaptureDevice 3 1",   "getCaptureDeviceVolume 3", "setCaptureDeviceVolume 3 55"};
    const Lines playback = {"activatePlaybackDevice 3", "activePlaybackDevice",      "isPlaybackDeviceMuted 3",
                            "mutePlaybackDevice 3 1",   "getPlaybackDeviceVolume 3", "setPlaybackDeviceVolume 3 55"};
    Lines expected = capture;
    expected.insert(expected.end(), playback.begin(), playback.end());
    // Playback lines twice: once for Playback, once for role 7.
    expected.insert(expected.end(), playback.begin(), playback.end());
    EXPECT_EQ(engine.operations(), expected);

    // The refusal is scripted by operation name alone, so it comes back whatever device id is
    // passed.
    engine.setResult("muteCaptureDevice", HV::Status(HV::Status::Code::MuteFailed));
    EXPECT_EQ(HV::engineMemberInvoke(engine, Engine::Capture, &Ops::mute, 3, false).code(),
              HV::Status::Code::MuteFailed);
}

TEST(EngineInterfaceTest, RecordsPrintInTheirLogForms)
{
    Engine::CallInfo call;
    call.from = "sip:bob@halvo.test";
    call.to = "sip:alice@halvo.test";
    EXPECT_EQ(text(call), "sip:bob@halvo.test to sip:alice@halvo.test");
    call.registrarAddress = "127.0.0.1:5060";
    // The registrar part is appended to the first form once registrarAddress is set.
    EXPECT_EQ(text(call), "sip:bob@halvo.test to sip:alice@halvo.test, registrar=127.0.0.1:5060");

    const Engine::DeviceInfo speakers{2, "Speakers", false, true};
    const Engine::DeviceInfo headset{5, "Headset", true, true};
    EXPECT_EQ(text(speakers), "deviceId=2, name='Speakers', isCaptureDevice=0, isPlaybackDevice=1");
    // Lists print in brackets with entries joined by a comma and a space; an empty list gives [].
    EXPECT_EQ(text(std::vector<Engine::DeviceInfo>{}), "[]");
    EXPECT_EQ(text(std::vector<Engine::DeviceInfo>{speakers, headset}),
              "[deviceId=2, name='Speakers', isCaptureDevice=0, isPlaybackDevice=1, "
              "deviceId=5, name='Headset', isCaptureDevice=1, isPlaybackDevice=1]");
    EXPECT_EQ(text(Engine::CodecInfo{"PCMU/8000/1", 128}), "codec='PCMU/8000/1', priority=128");
}

} // namespace
