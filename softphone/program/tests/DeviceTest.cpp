// Devices and their manager, through the phone's device lists and the device
// objects, on the real managers against the scripted engine.

#include "HVDevice.h"
#include "HVDeviceManager.h"
#include "HVPhoneFixture.h"

namespace phone {
namespace {

using Devices = std::vector<boost::shared_ptr<HV::BaseAPI>>;

// Each test starts from a phone of context "ctx-1" whose capture and playback lists each hold two
// device objects, with the engine's operation record emptied.
class DeviceTest : public PhoneFixture {
protected:
    void SetUp() override
    {
        PhoneFixture::SetUp();
        m_phone = phone("ctx-1");
        ASSERT_TRUE(m_phone);
        // The lists are kept for the whole test, so the same objects stay alive and their ids stay
        // findable; the order is given in the field comments below.
        m_capture = devices(m_phone, "captureDevices");
        m_playback = devices(m_phone, "playbackDevices");
        ASSERT_EQ(m_capture.size(), 2u);
        ASSERT_EQ(m_playback.size(), 2u);
        // Cleared after listing, so operations() in each test excludes whatever SetUp caused.
        engine()->clearOperations();
    }

    void TearDown() override
    {
        // Held objects and the phone are released before the base tear-down, so nothing kept by
        // this fixture outlives it.
        m_capture.clear();
        m_playback.clear();
        m_phone.reset();
        PhoneFixture::TearDown();
    }

    // The engine's operations so far, from the last clear.
    Strings operations() { return engine()->operations(); }

    HV::EnvironmentManager::Environment environment()
    {
        // Read on the loop; the test of kept devices takes the device manager from it to reach
        // device objects directly, past the page.
        return onLoop([] { return HV::EnvironmentManager::instance()->environment(kScripted); });
    }

    // Raises an engine report and waits until it has been handled.
    void report(std::function<void(const Engine::Callbacks&)> what)
    {
        engine()->raise(std::move(what));
        settle();
    }

    boost::shared_ptr<HV::BaseAPI> m_phone;
    Devices m_capture;  // Headset, Webcam mic
    Devices m_playback; // Headset, Speakers
};

// Expected values follow the scripted device set: the headset is the active capture device and the
// speakers the active playback device, both playback entries are muted, capture volumes are 30 and
// playback volumes 70.
TEST_F(DeviceTest, ListsHoldOneObjectPerEndpointAndRole)
{
    const struct {
        boost::shared_ptr<HV::BaseAPI> device;
        std::string type, description, isActive, isMuted, volume;
    } cases[] = {
        {m_capture[0], "capture", "Headset", "true", "false", "30"},
        {m_capture[1], "capture", "Webcam mic", "false", "false", "30"},
        {m_playback[0], "playback", "Headset", "false", "true", "70"},
        {m_playback[1], "playback", "Speakers", "true", "true", "70"},
    };
    for (const auto& row : cases) {
        ASSERT_TRUE(row.device);
        // rfind with position 0 tests only for the "device-" prefix.
        EXPECT_EQ(row.device->id().rfind("device-", 0), 0u);
        EXPECT_EQ(get(row.device, "type"), "\"" + row.type + "\"");
        EXPECT_EQ(get(row.device, "description"), "\"" + row.description + "\"");
        EXPECT_EQ(get(row.device, "valid"), "true");
        EXPECT_EQ(get(row.device, "isActive"), row.isActive) << row.description;
        EXPECT_EQ(get(row.device, "isMuted"), row.isMuted) << row.description;
        EXPECT_EQ(get(row.device, "volume"), row.volume);
        EXPECT_EQ(get(row.device, "capabilities"), R"({"canControlMute":true,"canControlVolume":true})");
        EXPECT_EQ(get(row.device, "error"), "null");
        // Reading a method with get and posting a property both answer null, so each name works
        // only in its own kind of access.
        EXPECT_EQ(get(row.device, "activate"), "null");
        EXPECT_EQ(post(row.device, "volume", "1"), "null");
    }
    // Listed again without a change: the same objects.
    EXPECT_EQ(devices(m_phone, "captureDevices"), m_capture);
    EXPECT_EQ(devices(m_phone, "playbackDevices"), m_playback);
    // A type value outside the known ones names itself "unknown".
    EXPECT_EQ(onLoop([] { return HV::Device::typeName(5); }), "unknown");
}

TEST_F(DeviceTest, ActivationTellsEveryPhoneWhateverTheEngineSays)
{
    // A second phone is opened to show that activation events reach every phone, not only the one
    // whose device was used.
    const auto other = phone("ctx-2");
    ASSERT_TRUE(other);
    // Already active: the engine is not asked to activate.
    EXPECT_EQ(post(m_capture[0], "activate", ""), "true");
    // Only the query of the active capture device is recorded: the headset already is active, so
    // activateCaptureDevice is not called for it.
    EXPECT_EQ(operations(), (Strings{"activeCaptureDevice"}));
    // Activated by the engine.
    EXPECT_EQ(post(m_playback[0], "activate", "\"ignored\""), "true");
    EXPECT_EQ(get(m_playback[0], "isActive"), "true");
    // After the headset playback device is activated, only one of the two playback objects reads
    // as active.
    EXPECT_EQ(get(m_playback[1], "isActive"), "false");
    // Refused by the engine.
    engine()->setResult("activateCaptureDevice", HV::Status(HV::Status::Code::WrongCaptureDevice));
    EXPECT_EQ(post(m_capture[1], "activate", ""), "false");
    EXPECT_EQ(get(m_capture[1], "error"), R"({"details":"","what":"Wrong capture device is specified"})");
    EXPECT_EQ(get(m_capture[1], "isActive"), "false");
    // A failed check of the active device counts as not active.
    engine()->setResult("activeCaptureDevice", HV::Status(HV::Status::Code::Failure));
    // The failed query makes the headset look inactive, so activateCaptureDevice 1 is sent even
    // though it was active.
    EXPECT_EQ(post(m_capture[0], "activate", ""), "false");

    // There is one activeDeviceChanged per activate call, refused ones included; the first call
    // fires one even though the engine was never asked to activate.
    const Strings expected{R"(activeDeviceChanged ["capture"])", R"(activeDeviceChanged ["playback"])",
                           R"(activeDeviceChanged ["capture"])", R"(activeDeviceChanged ["capture"])"};
    EXPECT_EQ(eventsOf(m_phone->id()), expected);
    EXPECT_EQ(eventsOf(other->id()), expected);
    const Strings asked = operations();
    // Engine ids in this data: the headset is 1 in both roles and the webcam mic is capture 3;
    // each activation reaches the engine once.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "activatePlaybackDevice 1"), 1);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "activateCaptureDevice 3"), 1);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "activateCaptureDevice 1"), 1);
}

TEST_F(DeviceTest, MuteAndVolumeTakeOnlyTheirKindOfArgument)
{
    // This is the answer for arguments the binding cannot convert; such rows leave the engine
    // untouched.
    const std::string refused = "error: Unknown application error";
    const struct {
        std::string method, args, answer, operation;
    } cases[] = {
        // The conversions themselves are the binding's: here each member reaches its engine call or nothing.
        {"mute", "true", "true", "muteCaptureDevice 1 1"},
        {"mute", "\"False\"", "true", "muteCaptureDevice 1 0"},
        {"mute", "2", refused, ""},
        {"setVolume", "35", "true", "setCaptureDeviceVolume 1 35"},
        {"setVolume", "4294967296", refused, ""},
        {"setVolume", "", refused, ""},
    };
    // Per row: "False" as a string converts to false, and 2 is no bool; 4294967296 is one past the
    // largest 32-bit unsigned value, so it is refused, as is an empty argument.
    for (const auto& row : cases) {
        // Cleared per row, so each row's expected list holds at most its own call.
        engine()->clearOperations();
        EXPECT_EQ(post(m_capture[0], row.method, row.args), row.answer) << row.method << " " << row.args;
        EXPECT_EQ(operations(), row.operation.empty() ? Strings() : Strings{row.operation})
            << row.method << " " << row.args;
    }
    // The speakers are playback id 2, and booleans reach the engine as 1 or 0.
    EXPECT_EQ(post(m_playback[1], "setVolume", "20"), "true");
    EXPECT_EQ(post(m_playback[1], "mute", "false"), "true");
    EXPECT_EQ(operations(), (Strings{"setPlaybackDeviceVolume 2 20", "mutePlaybackDevice 2 0"}));
}

TEST_F(DeviceTest, ErrorShowsTheLastCommandOnly)
{
    const auto device = m_capture[1];
    engine()->setResult("setCaptureDeviceVolume", HV::Status(HV::Status::Code::VolumeNotSet));
    // The refused setter answers false and records the status text as the device's error.
    EXPECT_EQ(post(device, "setVolume", "10"), "false");
    const std::string failed = R"({"details":"","what":"Unable to set specified volume level"})";
    EXPECT_EQ(get(device, "error"), failed);
    // Failed queries answer their defaults and record nothing.
    engine()->setResult("getCaptureDeviceVolume", HV::Status(HV::Status::Code::Failure));
    engine()->setResult("isCaptureDeviceMuted", HV::Status(HV::Status::Code::Failure));
    engine()->setResult("activeCaptureDevice", HV::Status(HV::Status::Code::Failure));
    // With the queries failing, volume reads 0, mute false and activity false; none of these reads
    // touches the stored error.
    EXPECT_EQ(get(device, "volume"), "0");
    EXPECT_EQ(get(device, "isMuted"), "false");
    EXPECT_EQ(get(m_capture[0], "isActive"), "false");
    // A plain Failure leaves capabilities unchanged; only UnsupportedCapability turns them off, as
    // the next test shows.
    EXPECT_EQ(get(device, "capabilities"), R"({"canControlMute":true,"canControlVolume":true})");
    EXPECT_EQ(get(device, "error"), failed);
    // The other device of the role keeps its own.
    EXPECT_EQ(get(m_capture[0], "error"), "null");
    // A succeeding command clears the error, so the error reflects only the last command.
    EXPECT_EQ(post(device, "mute", "true"), "true");
    EXPECT_EQ(get(device, "error"), "null");
}

TEST_F(DeviceTest, CapabilitiesFollowUnsupportedQueries)
{
    // An UnsupportedCapability answer to the mute query turns canControlMute false; the same
    // answer to the volume query does this for canControlVolume.
    engine()->setResult("isCaptureDeviceMuted", HV::Status(HV::Status::Code::UnsupportedCapability));
    EXPECT_EQ(get(m_capture[0], "capabilities"), R"({"canControlMute":false,"canControlVolume":true})");
    engine()->setResult("getCaptureDeviceVolume", HV::Status(HV::Status::Code::UnsupportedCapability));
    EXPECT_EQ(get(m_capture[0], "capabilities"), R"({"canControlMute":false,"canControlVolume":false})");
    // The unsupported volume query answers the default 0.
    EXPECT_EQ(get(m_capture[0], "volume"), "0");
    // The playback side answers as before.
    EXPECT_EQ(get(m_playback[0], "capabilities"), R"({"canControlMute":true,"canControlVolume":true})");
}

TEST_F(DeviceTest, VolumeReportsReachOnlyListedDevices)
{
    // Listed but not yet in a list of the new build: no object, no event.
    EXPECT_EQ(post(m_phone, "refreshDevices", ""), "null");
    const std::size_t before = m_events->events().size();
    report([](const Engine::Callbacks& callbacks) { callbacks.captureDeviceVolumeChanged(3, 35, false); });
    EXPECT_EQ(m_events->events().size(), before);

    // Reading the list builds the new objects: capture[1] is engine id 3 and capture[0] is id 1.
    const Devices capture = devices(m_phone, "captureDevices");
    ASSERT_EQ(capture.size(), 2u);
    report([](const Engine::Callbacks& callbacks) {
        callbacks.captureDeviceVolumeChanged(3, 35, false);
        callbacks.playbackDeviceVolumeChanged(3, 36, true); // no such playback device
        callbacks.captureDeviceVolumeChanged(9, 37, true);  // no such device
        callbacks.captureDeviceVolumeChanged(1, 38, true);
    });
    // Only the two capture reports with listed ids fire events, each on its own object.
    EXPECT_EQ(eventsOf(capture[1]->id()), (Strings{"volumeChanged [35,false]"}));
    EXPECT_EQ(eventsOf(capture[0]->id()), (Strings{"volumeChanged [38,true]"}));
    EXPECT_EQ(m_events->events().size(), before + 2);
}

TEST_F(DeviceTest, EngineDeviceChangeRebuildsTheLists)
{
    // The duplicate id 4 yields no second capture entry, the "none" entry joins no list, and
    // "both" puts the USB headset in both lists, giving one capture and two playback devices.
    engine()->setDevices({ScriptedDevicesEngine::device(4, "USB headset", "both"),
                          ScriptedDevicesEngine::device(4, "Duplicate", "capture"),
                          ScriptedDevicesEngine::device(5, "Nothing", "none"),
                          ScriptedDevicesEngine::device(2, "Speakers", "playback")});
    // devicesChanged from the engine fires devicesRefreshed on the phone, with no data.
    report([](const Engine::Callbacks& callbacks) { callbacks.devicesChanged(); });
    EXPECT_EQ(eventsOf(m_phone->id()), (Strings{"devicesRefreshed []"}));
    Strings oldIds;
    for (const auto& old : {m_capture, m_playback})
        for (const auto& device : old) {
            oldIds.push_back(device->id());
            // A held object of a gone device answers defaults.
            EXPECT_EQ(get(device, "valid"), "false");
            EXPECT_EQ(get(device, "type"), R"("")");
            EXPECT_EQ(get(device, "volume"), "0");
            // A gone device answers empty capabilities through the page, unlike a kept object
            // queried directly in the last test.
            EXPECT_EQ(get(device, "capabilities"), "{}");
            EXPECT_EQ(post(device, "activate", ""), "false");
            EXPECT_EQ(post(device, "mute", "true"), "false");
        }
    // Once nothing holds them, their ids are gone.
    m_capture.clear();
    m_playback.clear();
    // object() looks an id up in the page storage.
    for (const std::string& id : oldIds)
        EXPECT_FALSE(object(id)) << id;
    const Devices capture = devices(m_phone, "captureDevices");
    const Devices playback = devices(m_phone, "playbackDevices");
    ASSERT_EQ(capture.size(), 1u);
    ASSERT_EQ(playback.size(), 2u);
    EXPECT_EQ(get(capture[0], "description"), R"("USB headset")");
    EXPECT_EQ(get(playback[0], "description"), R"("USB headset")");
    EXPECT_EQ(get(playback[1], "description"), R"("Speakers")");

    // An empty list still tells the phones.
    engine()->setDevices({});
    // A refresh asked for by the page fires another devicesRefreshed, just like the engine report
    // did.
    EXPECT_EQ(post(m_phone, "refreshDevices", ""), "null");
    EXPECT_EQ(eventsOf(m_phone->id()), (Strings{"devicesRefreshed []", "devicesRefreshed []"}));
    EXPECT_EQ(get(m_phone, "captureDevices"), "[]");
    EXPECT_EQ(get(m_phone, "playbackDevices"), "[]");
}

// Device objects held past a refresh through the device manager answer defaults, record not-found
// errors and reach neither the engine nor the event sink.
TEST_F(DeviceTest, DeviceKeptPastARefreshIsNotFound)
{
    const HV::EnvironmentManager::Environment env = environment();
    const auto kept = onLoop([env] {
        // Taken on the loop straight from the manager's lists, bypassing the page objects.
        return std::vector<boost::shared_ptr<HV::Device>>{env.m_deviceManager->captureDevices().front(),
                                                           env.m_deviceManager->playbackDevices().front()};
    });
    EXPECT_EQ(post(m_phone, "refreshDevices", ""), "null");
    engine()->clearOperations();
    const std::size_t events = m_events->events().size();
    // Every method runs inside one loop work item; activate, mute and setVolume each answer false.
    const Strings answers = onLoop([kept] {
        Strings lines;
        for (const auto& device : kept) {
            std::ostringstream line;
            line << device->typeName() << " valid=" << device->valid() << " active=" << device->isActive()
                 << " muted=" << device->isMuted() << " volume=" << device->getVolume()
                 << " activate=" << device->activate() << " " << HV::variantToJson(device->error().value())
                 << " mute=" << device->mute(true) << " setVolume=" << device->setVolume(1) << " "
                 << HV::variantMapToJson(device->getCapabilities());
            lines.push_back(line.str());
        }
        return lines;
    });
    // Activate records a not-found error for its own role, while capabilities still answer true
    // here.
    EXPECT_EQ(answers,
              (Strings{R"(capture valid=0 active=0 muted=0 volume=0 activate=0 )"
                       R"({"details":"","what":"Specified capture device is not found"} mute=0 setVolume=0 )"
                       R"({"canControlMute":true,"canControlVolume":true})",
                       R"(playback valid=0 active=0 muted=0 volume=0 activate=0 {"details":"","what":")" +
                           HV::Status(HV::Status::Code::PlaybackDeviceNotFound).what() +
                           R"("} mute=0 setVolume=0 {"canControlMute":true,"canControlVolume":true})"}));
    // No engine call and no event: the stale objects stop before the engine.
    EXPECT_TRUE(operations().empty());
    EXPECT_EQ(m_events->events().size(), events);
}

} // namespace
} // namespace phone
