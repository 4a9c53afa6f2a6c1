// The softphone, phone and device objects of a running engine program, driven
// over its pipes by a real parent; the engine program has the scripted SIP
// engine registered as "scripted" and takes device changes on SIGUSR1.

#include "HVBuildTree.h"
#include "HVTestEngineHarness.h"
#include "HVTestFiles.h"
#include "HVTestTempDir.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using HV::Test::EngineHarness;

namespace {

using HV::Test::kEngineReady;
// The response the tables expect when args cannot be read as the method needs: a string or array
// where an object is wanted, no args at all, a 2 for a boolean, or 4294967296 for a volume.
const std::string kUnknownError = R"({"error":"Unknown application error"})";

using Strings = std::vector<std::string>;

// A request; args is JSON text, empty for none.
std::string request(const std::string& objectId, const std::string& attrName, const std::string& verb,
                    const std::string& args = std::string())
{
    // Every request carries id "1" and host "h", which the patterns in responseOf and the fixture
    // rely on; with empty args the "args" key is left out entirely, which is a different case from
    // "{}".
    return R"({"id":"1","hostId":"h","request":{"objectId":")" + objectId + R"(","attrName":")" + attrName +
           R"(","verb":")" + verb + "\"" + (args.empty() ? std::string() : R"(,"args":)" + args) + "}}";
}

// What follows "response": in an answer, or {"error":...} for an error answer.
std::string responseOf(const std::string& answer)
{
    // The anchored pattern needs the whole answer in this key order; the greedy group takes
    // everything up to the last brace, so {"hostId":"h","id":"1","response":"phone-1"} gives
    // "phone-1" with its quotes.
    static const std::regex response(R"re(^\{"hostId":"h","id":"1","response":(.*)\}$)re");
    // The error text may hold no quote; it is wrapped again as {"error":...} so it compares equal
    // to kUnknownError or to "Unknown objectId" answers.
    static const std::regex error(R"re(^\{"error":("[^"]*"),"hostId":"h","id":"1"\}$)re");
    std::smatch match;
    if (std::regex_match(answer, match, response))
        return match[1];
    if (std::regex_match(answer, match, error))
        return R"({"error":)" + match[1].str() + "}";
    // Any other frame comes back whole behind a marker, so a failed comparison shows what the
    // engine sent.
    return "unexpected: " + answer;
}

// "<objectId> <name> <data>" of an event frame; empty for another frame.
std::string eventLine(const std::string& frame)
{
    // The data must be a JSON array;
    // {"event":{"data":["capture"],"name":"activeDeviceChanged","objectId":"phone-1"}} becomes
    // "phone-1 activeDeviceChanged ["capture"]".
    static const std::regex form(R"re(^\{"event":\{"data":(\[.*\]),"name":"([^"]*)","objectId":"([^"]*)"\}\}$)re");
    std::smatch match;
    if (!std::regex_match(frame, match, form))
        return std::string();
    return match[3].str() + " " + match[2].str() + " " + match[1].str();
}

class SoftphoneObjectTest : public ::testing::Test {
protected:
    SoftphoneObjectTest()
    {
        // Every folder the environment below names must exist before the engine starts.
        for (const char* folder : {"run", "logs", "home", "data", "bin", "work"})
            m_root.makeFolder(folder);
        m_options.program = HV::Test::builtFile(HV_SCRIPTED_ENGINE_PROGRAM);
        // Every per-user location the engine uses is pointed into the temporary root, and the
        // script file is the one the script method writes before signalling.
        m_options.environment = {{"XDG_RUNTIME_DIR", m_root.file("run")},
                                 {"HV_SOFTPHONE_LOG_DIR", m_root.file("logs")},
                                 {"HOME", m_root.file("home")},
                                 {"XDG_DATA_HOME", m_root.file("data")},
                                 {"TMPDIR", m_root.file("work")},
                                 {"__HV_PRODUCT_BIN_DIR", m_root.file("bin")},
                                 {"__HV_SOFTPHONE_IDENTIFIER", "test-channel"},
                                 {"__HV_EXPECTED_SOFTPHONE_VERSION", std::nullopt},
                                 {"HV_TEST_ENGINE_SCRIPT", m_root.file("script.txt")}};
        m_options.workingDirectory = m_root.file("work");
        m_options.outputPath = m_root.file("output.txt");
        // Inherited sanitizer options are kept, with a colon only when there are some, and
        // log_path puts any report under the root as files starting with "sanitizer", which
        // TearDown looks for.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
            const char* inherited = std::getenv(name);
            const std::string kept = inherited && *inherited ? std::string(inherited) + ":" : std::string();
            m_options.environment[name] = kept + "log_path=" + m_root.file("sanitizer");
        }
    }

    void SetUp() override
    {
        // The first frame after log output must be the ready frame; a failed assertion here skips
        // the test body.
        ASSERT_TRUE(m_engine.start(m_options));
        std::string first;
        ASSERT_TRUE(m_engine.readFrameAfterLogs(first));
        ASSERT_EQ(first, kEngineReady);
    }

    void TearDown() override
    {
        // Closing the engine's input stops it; it must then exit with 0.
        m_engine.closeInput();
        EXPECT_EQ(m_engine.waitForExit(), 0) << m_engine.process().describe();
        for (const auto& entry : std::filesystem::directory_iterator(m_root.path())) {
            // Any file named sanitizer... in the root is a report from the engine and fails the
            // test with its text.
            if (entry.path().filename().string().rfind("sanitizer", 0) == 0) {
                std::string report;
                HV::Test::readTextFile(entry.path().string(), report);
                ADD_FAILURE() << "sanitizer report of the engine:\n" << report;
            }
        }
    }

    // The response of one request; the events read before it are kept.
    std::string call(const std::string& objectId, const std::string& attrName, const std::string& verb,
                     const std::string& args = std::string())
    {
        std::string answer;
        std::vector<std::string> frames;
        // Frames that arrive before the answer are events; they are kept in order so objectEvents
        // and later checks see them.
        EXPECT_TRUE(m_engine.request(request(objectId, attrName, verb, args), answer, &frames));
        for (const std::string& frame : frames)
            m_events.push_back(frame);
        return responseOf(answer);
    }
    std::string get(const std::string& objectId, const std::string& name) { return call(objectId, name, "get"); }
    std::string post(const std::string& objectId, const std::string& name, const std::string& args = std::string())
    {
        return call(objectId, name, "post", args);
    }

    // The events read so far that are not "log" records.
    Strings objectEvents() const
    {
        Strings lines;
        for (const std::string& frame : m_events) {
            const std::string line = eventLine(frame);
            // Log records have the event name "log", which sits between spaces in the event line;
            // frames that are not events give an empty line and are dropped.
            if (!line.empty() && line.find(" log ") == std::string::npos)
                lines.push_back(line);
        }
        return lines;
    }

    // Runs a script in the engine, then reads frames until one event line
    // holds text.
    ::testing::AssertionResult script(const std::string& text, const std::string& awaited)
    {
        if (!HV::Test::writeTextFile(m_root.file("script.txt"), text))
            return ::testing::AssertionFailure() << "cannot write the script";
        // The engine reads the script file when it gets SIGUSR1, so the file must be written
        // first.
        if (::kill(m_engine.pid(), SIGUSR1) != 0)
            return ::testing::AssertionFailure() << "cannot signal the engine";
        for (;;) {
            std::string frame;
            // A read failure is returned with the awaited text added, so a timeout says what never
            // came.
            if (auto read = m_engine.readFrame(frame); !read)
                return read << " waiting for " << awaited;
            m_events.push_back(frame);
            // Every frame read is kept, and the wait ends at the first event line holding
            // `awaited` anywhere, such as "phone-2 devicesRefreshed".
            if (eventLine(frame).find(awaited) != std::string::npos)
                return ::testing::AssertionSuccess();
        }
    }

    // The ids of a JSON list of texts.
    static Strings idsIn(const std::string& list)
    {
        Strings ids;
        // Every quoted text is an id: ["device-2","device-3"] gives device-2 and device-3; an
        // empty list gives none.
        static const std::regex item(R"re("([^"]*)")re");
        for (auto match = std::sregex_iterator(list.begin(), list.end(), item); match != std::sregex_iterator(); ++match)
            ids.push_back((*match)[1]);
        return ids;
    }

    HV::Test::TempDir m_root{"hv-softphone"};
    EngineHarness::Options m_options;
    EngineHarness m_engine;
    // All frames read outside an answer, log events included, in the order they came; tests clear
    // it to look at one step alone.
    std::vector<std::string> m_events;
};

TEST_F(SoftphoneObjectTest, CreatePhoneAnswersAndErrors)
{
    const std::string unknown = R"({"details":"","what":"SIP Engine is unknown"})";
    // The rows run in order and share one engine, so each row's error is whatever the softphone
    // holds after that row's request.
    const struct {
        std::string args;
        std::string answer;
        std::string error;
    } cases[] = {
        {R"({"contextId":"c","engine":"scripted"})", "null",
         R"({"details":"version is not specified","what":"Some mandatory parameters are absent"})"},
        {R"({"version":"12.5.4","engine":"scripted"})", "null", R"({"details":"","what":"Context Id is not specified"})"},
        {R"({"contextId":"","engine":"scripted"})", "null", R"({"details":"","what":"Context Id is not specified"})"},
        {R"({"contextId":"c","version":"12.5.4"})", "null",
         R"({"details":"engine is not specified","what":"Some mandatory parameters are absent"})"},
        {R"({"contextId":"c","version":"12.5.4","engine":"sip"})", "null", unknown},
        // The first object after the root: number 1.
        {R"({"contextId":"c","version":"12.5.4","engine":"Scripted","browser":"b","date":"d"})", R"("phone-1")",
         unknown},
        {R"({"contextId":"c","version":"0.1","engine":"SCRIPTED","engineOptions":{"ignored":"1"}})", R"("phone-1")",
         unknown},
        {R"({"contextId":"C","version":"12.5.4","engine":"scripted"})", R"("phone-2")", unknown},
        {R"("c")", kUnknownError, unknown},
        {"", kUnknownError, unknown},
        {"[]", "null", R"({"details":"","what":"Context Id is not specified"})"},
    };
    // Before any request the softphone holds no error.
    EXPECT_EQ(get("softphone", "error"), "null");
    for (const auto& row : cases) {
        // A successful create does not clear the error: after the "sip" row, the three rows that
        // create phones still read the unknown-engine error.
        EXPECT_EQ(post("softphone", "createPhone", row.args), row.answer) << row.args;
        EXPECT_EQ(get("softphone", "error"), row.error) << row.args;
    }
    // The two creates with contextId "c" both gave phone-1, while "C" gave a second phone, so
    // context ids compare with case.
    EXPECT_EQ(get("phone-1", "contextId"), R"("c")");
    EXPECT_EQ(get("phone-2", "contextId"), R"("C")");
    EXPECT_EQ(get("softphone", "version"), R"("12.5.4")");
}

TEST_F(SoftphoneObjectTest, PhoneAndDeviceObjects)
{
    ASSERT_EQ(post("softphone", "createPhone", R"({"contextId":"c","version":"12.5.4","engine":"scripted"})"),
              R"("phone-1")");
    // The rows run in order and some read the error left by the row before, such as each
    // setCodecPriority row followed by an error row.
    const struct {
        std::string verb, name, args, answer;
    } cases[] = {
        {"get", "state", "", R"("scripted")"},
        {"get", "contextId", "", R"("c")"},
        {"get", "error", "", "null"},
        {"get", "captureDevices", "", R"(["device-2","device-3"])"},
        {"get", "playbackDevices", "", R"(["device-4","device-5"])"},
        {"get", "codecs", "",
         R"([{"name":"PCMU\/8000\/1","priority":130},{"name":"opus\/48000\/2","priority":128},)"
         R"({"name":"G722\/16000\/1","priority":120}])"},
        {"get", "ptime", "", "20"},
        {"get", "silenceSupression", "", "false"},
        {"get", "autoEchoCancellation", "", "true"},
        {"get", "autoGainControl", "", "false"},
        {"post", "setCodecPriority", "{}", "false"},
        {"get", "error", "", R"({"details":"","what":"Codec name is not specified"})"},
        {"post", "setCodecPriority", R"({"name":"G722/16000/1"})", "false"},
        {"get", "error", "", R"({"details":"","what":"Codec priority is not specified"})"},
        {"post", "setCodecPriority", R"({"name":"G722/16000/1","priority":140})", "true"},
        {"get", "error", "", "null"},
        {"post", "setPtime", R"("x")", kUnknownError},
        {"post", "setAutoEchoCancellation", "0", "true"},
        {"get", "autoEchoCancellation", "", "false"},
        {"post", "setAutoGainControl", "true", "true"},
        {"post", "account", R"({"username":"alice","password":"pw","domain":"sip.halvo.test","protocol":"udp"})",
         R"("account-6")"},
        {"post", "account", R"({"username":"alice"})", "null"},
        {"get", "error", "",
         R"({"details":"password, domain and protocol are not specified","what":"Some mandatory parameters are absent"})"},
        {"get", "setPtime", "", "null"},
        {"post", "ptime", "30", "null"},
        {"get", "device-2", "", "null"},
    };
    // Ids come from one counter across all objects: phone-1, then devices 2 to 5, then account-6.
    for (const auto& row : cases)
        EXPECT_EQ(call("phone-1", row.name, row.verb, row.args), row.answer) << row.verb << " " << row.name;

    // Activating device-3 makes device-2 inactive, and 4294967296, one more than the largest
    // 32-bit unsigned value, is refused while 80 is taken.
    const struct {
        std::string device, verb, name, args, answer;
    } devices[] = {
        {"device-2", "get", "type", "", R"("capture")"},
        {"device-2", "get", "description", "", R"("Headset")"},
        {"device-2", "get", "valid", "", "true"},
        {"device-2", "get", "isActive", "", "true"},
        {"device-2", "get", "volume", "", "30"},
        {"device-2", "get", "capabilities", "", R"({"canControlMute":true,"canControlVolume":true})"},
        {"device-5", "get", "type", "", R"("playback")"},
        {"device-5", "get", "description", "", R"("Speakers")"},
        {"device-5", "get", "isMuted", "", "true"},
        {"device-5", "post", "mute", "false", "true"},
        {"device-5", "post", "mute", "2", kUnknownError},
        {"device-5", "post", "setVolume", "4294967296", kUnknownError},
        {"device-5", "post", "setVolume", "80", "true"},
        {"device-3", "post", "activate", "", "true"},
        {"device-3", "get", "isActive", "", "true"},
        {"device-2", "get", "isActive", "", "false"},
        {"device-2", "get", "error", "", "null"},
    };
    for (const auto& row : devices)
        EXPECT_EQ(call(row.device, row.name, row.verb, row.args), row.answer) << row.device << " " << row.name;
    // Across both tables the only event that is not a log record is the one activating device-3
    // raised.
    EXPECT_EQ(objectEvents(), (Strings{R"(phone-1 activeDeviceChanged ["capture"])"}));
}

TEST_F(SoftphoneObjectTest, DeviceChangeOfTheEngineReachesEveryPhone)
{
    ASSERT_EQ(post("softphone", "createPhone", R"({"contextId":"c","version":"12.5.4","engine":"scripted"})"),
              R"("phone-1")");
    ASSERT_EQ(post("softphone", "createPhone", R"({"contextId":"d","version":"12.5.4","engine":"scripted"})"),
              R"("phone-2")");
    const Strings before = idsIn(get("phone-1", "captureDevices"));
    // phone-1 and phone-2 took ids 1 and 2, so the first capture devices are device-3 and
    // device-4.
    ASSERT_EQ(before, (Strings{"device-3", "device-4"}));

    // The script lists the engine's devices anew; script returns once phone-2 has reported, and
    // phone-1's event may still be unread.
    ASSERT_TRUE(script("devices 1:Headset:both;7:USB microphone:capture\n", "phone-2 devicesRefreshed"));
    // The two phones in no fixed order.
    while (objectEvents().size() < 2) {
        std::string other;
        ASSERT_TRUE(m_engine.readFrame(other));
        m_events.push_back(other);
    }
    Strings events = objectEvents();
    std::sort(events.begin(), events.end());
    // Sorted because the two phones report in no fixed order.
    EXPECT_EQ(events, (Strings{"phone-1 devicesRefreshed []", "phone-2 devicesRefreshed []"}));

    for (const std::string& id : before)
        EXPECT_EQ(get(id, "valid"), R"({"error":"Unknown objectId"})") << id;
    const Strings capture = idsIn(get("phone-2", "captureDevices"));
    // The two capture-capable devices of the script get new ids, and engine device 7 becomes
    // device-6.
    ASSERT_EQ(capture, (Strings{"device-5", "device-6"}));
    EXPECT_EQ(get("device-6", "description"), R"("USB microphone")");

    // A volume report for a listed device.
    ASSERT_TRUE(script("volume capture 7 35 0\n", "device-6 volumeChanged"));
    // The script names the device by the engine's number 7, and the report reaches its object
    // device-6 with volume 35 and 0 read as false.
    EXPECT_EQ(objectEvents().back(), "device-6 volumeChanged [35,false]");
}

TEST_F(SoftphoneObjectTest, SetLogLevelTable)
{
    const struct {
        std::string args, answer;
    } cases[] = {
        {"{}", "true"},
        {R"({"file":"debug"})", "true"},
        {R"({"file":"debug","event":"bogus"})", "false"},
        {R"({"file":"Debug"})", "false"},
        {R"({"event":"WARN"})", "false"},
        {R"({"file":"none","event":"none"})", "true"},
        {R"({"file":{}})", "true"},
        {R"({"file":7})", "false"},
        {R"({"other":"trace"})", "true"},
        {R"("debug")", kUnknownError},
        {"", kUnknownError},
        {R"({"file":"trace","event":"info"})", "true"},
    };
    for (const auto& row : cases)
        EXPECT_EQ(post("softphone", "setLogLevel", row.args), row.answer) << row.args;

    // With the event threshold at INFO, createPhone's INFO line is an event.
    m_events.clear();
    post("softphone", "createPhone", R"({"contextId":"c","version":"12.5.4","engine":"scripted","browser":"b"})");
    std::string frame;
    // Frames are read until none comes for 2 s, so the INFO line is collected whatever its place
    // among the frames.
    while (m_engine.readFrame(frame, 2s))
        m_events.push_back(frame);
    bool found = false;
    for (const std::string& event : m_events)
        found = found || event.find("Browser: b Localtime: unknown") != std::string::npos;
    EXPECT_TRUE(found);

    // Switched off: not even an error becomes an event.
    EXPECT_EQ(post("softphone", "setLogLevel", R"({"event":"none"})"), "true");
    m_events.clear();
    // The create fails for lack of a context id; with events switched off no frame must come,
    // neither before the answer nor within 300 ms after it.
    EXPECT_EQ(post("softphone", "createPhone", R"({"version":"1"})"), "null");
    EXPECT_TRUE(m_events.empty());
    EXPECT_TRUE(m_engine.isQuiet(300ms));
}

TEST_F(SoftphoneObjectTest, SwitchToSignalsOnlyForAnInstalledVersion)
{
    const std::string version = m_root.makeFolder("bin/12.5.4");
    ASSERT_TRUE(HV::Test::installFakeVersion(version));
    // Only the exact name of an installed version folder is taken; paths, trailing text, prefixes
    // and versions not installed are all refused.
    for (const char* refused :
         {R"("12.5.5")", R"("12.5.4/")", R"("./12.5.4")", R"("../bin/12.5.4")", R"("12.5.4 ")", R"("12.5")", R"("1.2.3.4")"})
        EXPECT_EQ(post("softphone", "switchTo", refused), "false") << refused;
    EXPECT_EQ(post("softphone", "switchTo", R"({"version":"12.5.4"})"), kUnknownError);
    // Refused and malformed requests write nothing to the engine's error stream.
    EXPECT_TRUE(m_engine.isQuiet(200ms, EngineHarness::Error));
    // The folder is still there after all those requests.
    EXPECT_TRUE(std::filesystem::exists(version + "/filelist.txt"));

    EXPECT_EQ(post("softphone", "switchTo", R"("12.5.4")"), "true");
    std::string bytes;
    ASSERT_TRUE(m_engine.readBytes(bytes, 10, 5s, EngineHarness::Error));
    // Exactly 10 bytes on the error stream within 5 s: four header bytes followed by the version
    // text, and nothing after them.
    EXPECT_EQ(bytes, std::string("\x06\x00\x00\x00", 4) + "12.5.4");
    EXPECT_TRUE(m_engine.isQuiet(200ms, EngineHarness::Error));
}

} // namespace
