// Phones through their objects, made by "createPhone" on the real managers,
// against the scripted engine; and the phone manager itself.

#include "HVPhoneAPI.h"
#include "HVPhoneFixture.h"
#include "HVPhoneManager.h"

namespace phone {
namespace {

const std::string kAlice = R"({"username":"alice","password":"pw","domain":"sip.halvo.test","protocol":"udp"})";

class PhoneTest : public PhoneFixture {
protected:
    // Plays steps on a phone object: "<method> <args as JSON>" gives
    // "<step> -> <answer> | <error afterwards>"; "refuse <operation> <code>"
    // makes the engine refuse that operation from now on, "accept
    // <operation>" accepts it again.
    Strings play(const boost::shared_ptr<HV::BaseAPI>& phone, const Strings& steps)
    {
        Strings transcript;
        for (const std::string& step : steps) {
            // The step is split at its first space only, so JSON arguments that hold spaces stay
            // whole; a step without a space posts an empty text, e.g. "refreshDevices" gives verb
            // "refreshDevices" and rest "".
            const std::size_t space = step.find(' ');
            const std::string verb = step.substr(0, space);
            const std::string rest = space == std::string::npos ? std::string() : step.substr(space + 1);
            if (verb == "refuse") {
                // The last space separates the operation from the code: "refuse setPtime 1" sets
                // operation "setPtime" to a status built from the number 1. engine() is only
                // non-null once a phone has been made, so refusal steps need a phone first.
                const std::size_t last = rest.rfind(' ');
                engine()->setResult(rest.substr(0, last),
                                    HV::Status(static_cast<HV::Status::Code>(std::stoi(rest.substr(last + 1)))));
                // Refuse and accept steps add no line to the transcript, which is why the expected
                // transcripts list only the posted steps.
                continue;
            }
            if (verb == "accept") {
                // A default-built status makes the operation succeed again; the refusal otherwise
                // lasts for every later call of that operation.
                engine()->setResult(rest, HV::Status());
                continue;
            }
            // The error is read right after each post, so each line shows whether the step set,
            // cleared or left the phone's previous error.
            const std::string answer = post(phone, verb, rest);
            transcript.push_back(step + " -> " + answer + " | " + get(phone, "error"));
        }
        return transcript;
    }
};

TEST_F(PhoneTest, PropertiesReportTheEngine)
{
    const auto api = phone();
    ASSERT_TRUE(api);
    // Phone ids start with "phone-"; rfind at position 0 tests for that prefix.
    EXPECT_EQ(api->id().rfind("phone-", 0), 0u);
    // Answers are JSON texts: strings come quoted, and names that are not properties, including
    // method names and the wrongly cased "Ptime", answer null.
    const struct {
        std::string name;
        std::string answer;
    } cases[] = {
        {"state", R"("scripted")"},
        {"error", "null"},
        {"contextId", R"("ctx-1")"},
        {"codecs", R"([{"name":"PCMU\/8000\/1","priority":130},{"name":"opus\/48000\/2","priority":128},)"
                   R"({"name":"G722\/16000\/1","priority":120}])"},
        {"ptime", "20"},
        {"silenceSupression", "false"},
        {"autoEchoCancellation", "true"},
        {"autoGainControl", "false"},
        // Methods are not properties.
        {"setPtime", "null"},
        {"account", "null"},
        {"Ptime", "null"},
    };
    for (const auto& row : cases)
        EXPECT_EQ(get(api, row.name), row.answer) << row.name;
    // Posting to a property name finds no method, answers null and leaves the value as it was.
    EXPECT_EQ(post(api, "ptime", "30"), "null");
    EXPECT_EQ(get(api, "ptime"), "20");
}

TEST_F(PhoneTest, ChangesRecordTheirStatus)
{
    const auto api = phone();
    ASSERT_TRUE(api);
    const std::string unknownError = "error: Unknown application error";
    const std::string codecName = R"({"details":"","what":"Codec name is not specified"})";
    const std::string codecPriority = R"({"details":"","what":"Codec priority is not specified"})";
    // Argument checks run before the engine: a missing or ill-typed name or priority (-1, 2^32, an
    // object, a list) answers false without an engine call, while "200" as text is taken as a
    // number and extra keys are ignored. Non-map or ill-typed arguments that never reach the
    // member answer an application error and keep the previous error. The refusal of
    // setCodecPriority is never lifted, so "nothing" is refused with its own text.
    const Strings transcript = play(
        api, {
                 R"(setCodecPriority {})",
                 R"(setCodecPriority {"priority":5})",
                 R"(setCodecPriority {"name":"opus/48000/2"})",
                 R"(setCodecPriority {"name":"opus/48000/2","priority":"x"})",
                 R"(setCodecPriority {"name":"opus/48000/2","priority":-1})",
                 R"(setCodecPriority {"name":"opus/48000/2","priority":4294967296})",
                 R"(setCodecPriority {"name":{},"priority":5})",
                 R"(setCodecPriority ["opus/48000/2",5])",
                 R"(setCodecPriority {"name":"opus/48000/2","priority":"200","other":1})",
                 "refuse setCodecPriority 31",
                 R"(setCodecPriority {"name":"nothing","priority":1})",
                 R"(setCodecPriority "opus")",
                 "setPtime 30",
                 "setPtime \"abc\"",
                 "setPtime \"40\"",
                 "setPtime -1",
                 "refuse setPtime 1",
                 "setPtime 50",
                 "setSilenceSupression true",
                 "setSilenceSupression 0",
                 "setSilenceSupression 2",
                 "setSilenceSupression \"TRUE\"",
                 "setAutoEchoCancellation false",
                 "setAutoEchoCancellation \"yes\"",
                 "refuse setAutoGainControl 1",
                 "setAutoGainControl true",
                 "accept setAutoGainControl",
                 "setAutoGainControl 1",
             });
    // Both refusals in these steps use code 1, and both answer with this text.
    const std::string failure = R"({"details":"","what":"Failure"})";
    EXPECT_EQ(transcript,
              (Strings{
                  R"(setCodecPriority {} -> false | )" + codecName,
                  R"(setCodecPriority {"priority":5} -> false | )" + codecName,
                  R"(setCodecPriority {"name":"opus/48000/2"} -> false | )" + codecPriority,
                  R"(setCodecPriority {"name":"opus/48000/2","priority":"x"} -> false | )" + codecPriority,
                  R"(setCodecPriority {"name":"opus/48000/2","priority":-1} -> false | )" + codecPriority,
                  R"(setCodecPriority {"name":"opus/48000/2","priority":4294967296} -> false | )" + codecPriority,
                  R"(setCodecPriority {"name":{},"priority":5} -> false | )" + codecName,
                  R"(setCodecPriority ["opus/48000/2",5] -> false | )" + codecName,
                  R"(setCodecPriority {"name":"opus/48000/2","priority":"200","other":1} -> true | null)",
                  R"(setCodecPriority {"name":"nothing","priority":1} -> false | )"
                  R"({"details":"","what":"Unable to set priority of specified codec"})",
                  R"(setCodecPriority "opus" -> )" + unknownError +
                      R"( | {"details":"","what":"Unable to set priority of specified codec"})",
                  "setPtime 30 -> true | null",
                  "setPtime \"abc\" -> " + unknownError + " | null",
                  "setPtime \"40\" -> true | null",
                  "setPtime -1 -> " + unknownError + " | null",
                  "setPtime 50 -> false | " + failure,
                  "setSilenceSupression true -> true | null",
                  "setSilenceSupression 0 -> true | null",
                  "setSilenceSupression 2 -> " + unknownError + " | null",
                  "setSilenceSupression \"TRUE\" -> true | null",
                  "setAutoEchoCancellation false -> true | null",
                  "setAutoEchoCancellation \"yes\" -> " + unknownError + " | null",
                  "setAutoGainControl true -> false | " + failure,
                  "setAutoGainControl 1 -> true | null",
              }));
    // The refreshes that the engine's reports cause run in no fixed order
    // with the requests.
    Strings operations = engine()->operations();
    // Refreshes come from the engine's reports on another path, so only the requests are compared
    // in order.
    operations.erase(std::remove(operations.begin(), operations.end(), "refreshDevices"), operations.end());
    // Only calls that passed the argument checks reach the engine, refused ones included:
    // "setPtime 50" and the first "setAutoGainControl 1" are here though they answered false.
    // Booleans arrive as 1 or 0.
    EXPECT_EQ(operations, (Strings{"initialize 0", "setCodecPriority opus/48000/2 200", "setCodecPriority nothing 1",
                                   "setPtime 30", "setPtime 40", "setPtime 50", "setSilenceSupression 1",
                                   "setSilenceSupression 0", "setSilenceSupression 1", "setAutoEchoCancellation 0",
                                   "setAutoGainControl 1", "setAutoGainControl 1"}));
    // The accepted priority 200 replaces opus's 128 while the list keeps its order (130, 200,
    // 120).
    EXPECT_EQ(get(api, "codecs"),
              R"([{"name":"PCMU\/8000\/1","priority":130},{"name":"opus\/48000\/2","priority":200},)"
              R"({"name":"G722\/16000\/1","priority":120}])");
    // 40 is the last accepted packet time; the refused 50 did not change it.
    EXPECT_EQ(get(api, "ptime"), "40");
    EXPECT_EQ(get(api, "autoEchoCancellation"), "false");
}

TEST_F(PhoneTest, PhonesOfOneEngineShareItsSettings)
{
    const auto first = phone("ctx-1");
    const auto second = phone("ctx-2");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->id(), second->id());
    // The packet time is the engine's, so a change through one phone shows on the other, and the
    // other phone's error stays null.
    EXPECT_EQ(post(first, "setPtime", "60"), "true");
    EXPECT_EQ(get(second, "ptime"), "60");
    EXPECT_EQ(get(second, "error"), "null");
}

TEST_F(PhoneTest, AccountsBelongToTheContextOfThePhone)
{
    const auto first = phone("ctx-1");
    const auto second = phone("ctx-2");
    ASSERT_TRUE(first && second);
    const std::string account = post(first, "account", kAlice);
    ASSERT_EQ(account.rfind("\"account-", 0), 0u) << account;
    // Asking the same phone for the same account again gives the same object id.
    EXPECT_EQ(post(first, "account", kAlice), account);
    EXPECT_EQ(get(object(idIn(account)), "username"), R"("alice")");

    // The same account from another context is refused, and only the asking phone records the
    // error; the first phone's error stays null.
    EXPECT_EQ(post(second, "account", kAlice), "null");
    EXPECT_EQ(get(second, "error"), R"({"details":"it is not allowed to share an account between different )"
                                    R"(contexts","what":"Account exists in another context"})");
    EXPECT_EQ(get(first, "error"), "null");

    // The details name every missing field, here password, domain and protocol in that order.
    EXPECT_EQ(post(second, "account", R"({"username":"bob"})"), "null");
    EXPECT_EQ(get(second, "error"), R"({"details":"password, domain and protocol are not specified",)"
                                    R"("what":"Some mandatory parameters are absent"})");
    // An empty text reaches the engine as an empty map: the key counts as absent.
    EXPECT_EQ(post(second, "account", R"({"username":"","password":"p","domain":"sip.halvo.test","protocol":"udp"})"),
              "null");
    EXPECT_EQ(get(second, "error"), R"({"details":"username is not specified",)"
                                    R"("what":"Some mandatory parameters are absent"})");
    // All fields are present, so the request passes the checks and fails with the generic failure
    // text.
    EXPECT_EQ(post(second, "account", R"({"username":"bob","password":"p","domain":"evil.example","protocol":"udp"})"),
              "null");
    EXPECT_EQ(get(second, "error"), R"({"details":"","what":"Failure"})");
    // Not an object: the phone is not called.
    EXPECT_EQ(post(second, "account", R"("bob")"), "error: Unknown application error");
    EXPECT_EQ(post(second, "account", ""), "error: Unknown application error");
    // Non-object arguments left the error of the previous request in place.
    EXPECT_EQ(get(second, "error"), R"({"details":"","what":"Failure"})");
}

TEST_F(PhoneTest, RefreshReachesEveryPhoneOfTheEngineAndReplacesTheDevices)
{
    const auto first = phone("ctx-1");
    ASSERT_TRUE(first);
    // Of the three initial devices, "Headset" (both) and "Webcam mic" (capture) are capture
    // devices, hence two.
    const Strings before = idsIn(get(first, "captureDevices"));
    ASSERT_EQ(before.size(), 2u);
    // Reading the list again gives the same objects, not new ones.
    EXPECT_EQ(idsIn(get(first, "captureDevices")), before);
    const auto second = phone("ctx-2");
    ASSERT_TRUE(second);
    // No refresh since the second phone was made: none of its events yet.
    EXPECT_TRUE(eventsOf(second->id()).empty());
    EXPECT_EQ(idsIn(get(second, "captureDevices")), before);

    // A refresh asked through one phone reaches every phone of the engine, each getting one event
    // with empty data.
    EXPECT_EQ(post(second, "refreshDevices", ""), "null");
    // Written before the answer: no waiting needed.
    EXPECT_EQ(eventsOf(first->id()), (Strings{"devicesRefreshed []"}));
    EXPECT_EQ(eventsOf(second->id()), (Strings{"devicesRefreshed []"}));
    // The device objects of before are gone from storage after the refresh; the new list has new
    // ids.
    for (const std::string& id : before)
        EXPECT_FALSE(object(id)) << id;
    const Strings after = idsIn(get(first, "captureDevices"));
    ASSERT_EQ(after.size(), 2u);
    EXPECT_NE(after, before);

    // An accepted packet time is reported by the engine, which refreshes too.
    EXPECT_EQ(post(first, "setPtime", "30"), "true");
    // This refresh comes from the engine's report rather than from the request, so the test waits
    // for reports to be handled before reading events.
    settle();
    EXPECT_EQ(eventsOf(first->id()), (Strings{"devicesRefreshed []", "devicesRefreshed []"}));
    EXPECT_EQ(eventsOf(second->id()), (Strings{"devicesRefreshed []", "devicesRefreshed []"}));
    for (const std::string& id : after)
        EXPECT_FALSE(object(id)) << id;
}

TEST_F(PhoneTest, ObjectOfAGonePhoneAnswersDefaults)
{
    boost::shared_ptr<HV::BaseAPI> api = phone();
    ASSERT_TRUE(api);
    // Destroying the environments on the loop leaves the phone object registered but without a
    // phone behind it.
    onLoop([] { HV::EnvironmentManager::instance()->destroy(); });
    const struct {
        std::string name;
        std::string answer;
    } properties[] = {
        {"state", R"("")"},         {"error", "null"},      {"contextId", R"("")"},
        {"captureDevices", "[]"},   {"playbackDevices", "[]"}, {"codecs", "[]"},
        {"ptime", "0"},             {"silenceSupression", "false"}, {"autoEchoCancellation", "false"},
        {"autoGainControl", "false"},
    };
    // Every property then answers its empty or zero default, and every change answers false or
    // null without error.
    for (const auto& row : properties)
        EXPECT_EQ(get(api, row.name), row.answer) << row.name;
    EXPECT_EQ(post(api, "account", kAlice), "null");
    EXPECT_EQ(post(api, "refreshDevices", ""), "null");
    EXPECT_EQ(post(api, "setCodecPriority", R"({"name":"PCMU/8000/1","priority":1})"), "false");
    EXPECT_EQ(post(api, "setPtime", "30"), "false");
    EXPECT_EQ(post(api, "setAutoGainControl", "true"), "false");
    // Still registered while held; gone with the last holder.
    const std::string id = api->id();
    EXPECT_TRUE(object(id));
    api.reset();
    // Dropping the test's last holder removes the object from storage.
    EXPECT_FALSE(object(id));
}

// The phone manager on its own, with an environment of the scripted engine.
class PhoneManagerTest : public PhoneFixture {};

TEST_F(PhoneManagerTest, OnePhonePerExactContextId)
{
    ASSERT_TRUE(phone("ctx-1"));
    // Environments are read on the main loop; onLoop hands back the lambda's value.
    const HV::EnvironmentManager::Environment env =
        onLoop([] { return HV::EnvironmentManager::instance()->environment(kScripted); });
    const auto manager = env.m_phoneManager;
    const auto phones = onLoop([manager, env] {
        return std::vector<boost::shared_ptr<HV::API::Phone>>{manager->phone("a"), manager->phone("a", env),
                                                               manager->phone("A"), manager->phone("")};
    });
    // Looking up "a" with or without the environment gives the same phone; "A" gets its own, so
    // context ids are matched case-sensitively, and the empty id also gets a phone.
    EXPECT_EQ(phones[0], phones[1]);
    EXPECT_NE(phones[0], phones[2]);
    EXPECT_NE(phones[3], phones[0]);
    EXPECT_EQ(onLoop([&] { return phones[3]->contextId(); }), "");

    std::vector<std::string> contexts;
    onLoop([&] {
        manager->foreach([&contexts](boost::shared_ptr<HV::API::Phone> phone) {
            // The assertion inside the lambda only ends the lambda, so each visited phone is
            // checked on its own.
            ASSERT_TRUE(phone);
            contexts.push_back(phone->contextId());
        });
    });
    // Sorted so the check does not depend on the order in which foreach visits phones.
    std::sort(contexts.begin(), contexts.end());
    EXPECT_EQ(contexts, (Strings{"", "A", "a", "ctx-1"}));

    // A manager with no phones never calls the visitor.
    HV::PhoneManager empty(kScripted);
    int calls = 0;
    empty.foreach([&calls](boost::shared_ptr<HV::API::Phone>) { ++calls; });
    EXPECT_EQ(calls, 0);
}

} // namespace
} // namespace phone
