// The root object "softphone" in process: createPhone's checks and failure
// texts against the real environment manager with the scripted engine.

#include "HVPhoneFixture.h"

#include <stdlib.h>

namespace phone {
namespace {

class SoftphoneAPITest : public PhoneFixture {
protected:
    // The expected-version variable is process-wide, so it is cleared before the base teardown to
    // keep it out of later tests.
    void TearDown() override
    {
        ::unsetenv("__HV_EXPECTED_SOFTPHONE_VERSION");
        PhoneFixture::TearDown();
    }
};

// The rows run in order and share one root object, so each row's "error" is what the previous rows
// left when the current one succeeds.
TEST_F(SoftphoneAPITest, CreatePhoneChecksItsArgumentsInOrder)
{
    const std::string unknown = R"({"details":"","what":"SIP Engine is unknown"})";
    const std::string noContext = R"({"details":"","what":"Context Id is not specified"})";
    const struct {
        std::string args;
        std::string answer;
        std::string error; // "error" afterwards
    } cases[] = {
        {R"({"contextId":"c","engine":"scripted"})", "null",
         R"({"details":"version is not specified","what":"Some mandatory parameters are absent"})"},
        // The context check replaces an earlier failure.
        {R"({"engine":"scripted"})", "null", noContext},
        {R"({"contextId":"","version":"12.5.4","engine":"scripted"})", "null", noContext},
        {R"({"contextId":7,"version":"1","engine":"scripted"})", R"("phone-)", noContext},
        {R"({"contextId":{},"version":"1","engine":"scripted"})", "null", noContext},
        {R"({"contextId":"c","version":"12.5.4"})", "null",
         R"({"details":"engine is not specified","what":"Some mandatory parameters are absent"})"},
        {R"({"contextId":"c","version":"12.5.4","engine":"sip"})", "null", unknown},
        {R"({"contextId":"c","version":"12.5.4","engine":""})", "null",
         R"({"details":"engine is not specified","what":"Some mandatory parameters are absent"})"},
        {R"({"contextId":"c","version":"12.5.4","engine":"scripted "})", "null", unknown},
        // An empty text arrives as an empty map: no version.
        {R"({"contextId":"c","version":"","engine":"SCRIPTED"})", "null",
         R"({"details":"version is not specified","what":"Some mandatory parameters are absent"})"},
        {R"({"contextId":"c","version":"1","engine":"sip"})", "null", unknown},
        // A success leaves the last failure in "error".
        {R"({"contextId":"c","version":"1","engine":"SCRIPTED"})", R"("phone-)", unknown},
        {R"({"contextId":"c","version":"0.0.1","engine":"Scripted","browser":"b","date":"d"})", R"("phone-)",
         unknown},
    };
    EXPECT_EQ(get(m_softphone, "error"), "null");
    for (const auto& row : cases) {
        // Only the answer's prefix is compared, since phone ids differ between runs; "null" is
        // compared whole.
        EXPECT_EQ(createPhone(row.args).substr(0, row.answer.size()), row.answer) << row.args;
        EXPECT_EQ(get(m_softphone, "error"), row.error) << row.args;
    }

    // Arguments that are not a map never reach the member.
    EXPECT_EQ(createPhone(R"("ctx")"), "error: Unknown application error");
    EXPECT_EQ(createPhone(""), "error: Unknown application error");
    // Non-map arguments leave the error of the last failing row.
    EXPECT_EQ(get(m_softphone, "error"), unknown);
}

TEST_F(SoftphoneAPITest, SamePhoneForSameEngineAndContext)
{
    const std::string first = createPhone(R"({"contextId":"ctx-1","version":"12.5.4","engine":"scripted"})");
    ASSERT_EQ(first.substr(0, 7), "\"phone-");
    // The engine name matches regardless of case, and a different version or engine options still
    // give the existing phone of that context.
    EXPECT_EQ(createPhone(R"({"contextId":"ctx-1","version":"12.5.4","engine":"SCRIPTED"})"), first);
    EXPECT_EQ(createPhone(R"({"contextId":"ctx-1","version":"9.9.9","engine":"scripted","engineOptions":{"x":"1"}})"),
              first);
    const std::string other = createPhone(R"({"contextId":"CTX-1","version":"12.5.4","engine":"scripted"})");
    // Context ids are matched case-sensitively: "CTX-1" makes a second phone.
    EXPECT_NE(other, first);
    EXPECT_EQ(get(object(idIn(other)), "contextId"), "\"CTX-1\"");

    // One engine, started once, with the first request's (empty) options.
    const auto scripted = engine();
    ASSERT_TRUE(scripted);
    const Strings operations = scripted->operations();
    // Later requests reuse the started engine, so "initialize" appears once, with the option count
    // of the first request.
    EXPECT_EQ(std::count(operations.begin(), operations.end(), "initialize 0"), 1);
}

TEST_F(SoftphoneAPITest, EngineOptionsStartTheEngine)
{
    EXPECT_EQ(createPhone(R"({"contextId":"c","version":"1","engine":"scripted","engineOptions":{"a":"1","b":"2"}})")
                  .substr(0, 7),
              "\"phone-");
    ASSERT_TRUE(engine());
    // The engine's first operation records the two options given.
    EXPECT_EQ(engine()->operations().front(), "initialize 2");
}

TEST_F(SoftphoneAPITest, EngineThatDoesNotStartGivesCode3AndIsTriedAgain)
{
    // m_prepare runs on each new engine before it is handed out, so the first start fails.
    m_prepare = [](ScriptedDevicesEngine& engine) { engine.setStartsValid(false); };
    const std::string args = R"({"contextId":"c","version":"12.5.4","engine":"scripted"})";
    EXPECT_EQ(createPhone(args), "null");
    EXPECT_EQ(get(m_softphone, "error"), R"({"details":"","what":"SIP Engine is not initialized"})");
    ASSERT_TRUE(engine());
    engine()->setStartsValid(true);
    EXPECT_EQ(createPhone(args).substr(0, 7), "\"phone-");
    // The same engine is initialized again by the second request, then refreshes its devices once
    // started.
    EXPECT_EQ(engine()->operations(), (Strings{"initialize 0", "initialize 0", "refreshDevices"}));
}

TEST_F(SoftphoneAPITest, ExpectedVersionOfTheService)
{
    const std::string mismatch =
        R"({"details":"Malformed softphone package: expected version 13.0.0, actual 12.5.4","what":"Version mismatch"})";
    const struct {
        const char* expected; // nullptr: not set
        std::string version;
        bool created;
    } cases[] = {
        {nullptr, "", true},          {nullptr, "1.0.0", true},   {"12.5.4", "13.0.0", true},
        {"12.5.4", "", true},         {"13.0.0", "13.0.0", false}, {"13.0.0", "12.5.4", true},
        {"13.0.0", "11.0.0", true},
    };
    // Called as the binding does: the empty text never comes through the
    // request reader, which makes it an empty map.
    auto& softphone = static_cast<HV::Softphone::API&>(*m_softphone);
    // Only the row whose requested version equals the expected one fails: expected and requested
    // 13.0.0 differ from the running 12.5.4. With 12.5.4 expected, or with a requested version
    // other than the expected one, the phone is made.
    for (const auto& row : cases) {
        if (row.expected)
            ::setenv("__HV_EXPECTED_SOFTPHONE_VERSION", row.expected, 1);
        else
            ::unsetenv("__HV_EXPECTED_SOFTPHONE_VERSION");
        const HV::Variant phone =
            softphone.createPhone({{"contextId", "c"}, {"version", row.version}, {"engine", "scripted"}});
        EXPECT_EQ(!phone.isNull(), row.created) << row.version;
    }
    // Later successes leave the mismatch of the one failing row in "error".
    EXPECT_EQ(get(m_softphone, "error"), mismatch);

    // The context check still comes last.
    ::setenv("__HV_EXPECTED_SOFTPHONE_VERSION", "13.0.0", 1);
    // The requested version equals the expected one and so would mismatch, yet the missing context
    // is the error recorded.
    EXPECT_EQ(createPhone(R"({"version":"13.0.0","engine":"scripted"})"), "null");
    EXPECT_EQ(get(m_softphone, "error"), R"({"details":"","what":"Context Id is not specified"})");
}

TEST_F(SoftphoneAPITest, SwitchToRefusesTextThatIsNoInstalledVersion)
{
    // None of these is installed (and none is a folder name to look for).
    for (const char* version :
         {R"("12.5")", R"("1.2.3.4")", R"("../12.5.4")", R"("12.5.4/")", R"("a.b.c")", R"("1..2")",
          R"(".1.2")", R"("1.2.")", R"("12.5.4 ")", R"("9.9.9")"})
        EXPECT_EQ(post(m_softphone, "switchTo", version), "false") << version;
    // The empty text arrives as an empty map.
    EXPECT_EQ(post(m_softphone, "switchTo", R"("")"), "error: Unknown application error");
    EXPECT_EQ(post(m_softphone, "switchTo", "{}"), "error: Unknown application error");
    EXPECT_EQ(post(m_softphone, "switchTo", ""), "error: Unknown application error");
}

TEST_F(SoftphoneAPITest, PropertiesAndMethodsAreSeparateTables)
{
    EXPECT_EQ(get(m_softphone, "version"), "\"12.5.4\"");
    // Properties and methods are looked up in separate tables: posting a property, or reading a
    // method, answers null.
    EXPECT_EQ(post(m_softphone, "version", "{}"), "null");
    EXPECT_EQ(get(m_softphone, "createPhone"), "null");
    EXPECT_EQ(post(m_softphone, "error", "{}"), "null");
}

} // namespace
} // namespace phone
