#include "HVCallOptions.h"
#include "HVCalleeOptions.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using HV::Options::Call;
using HV::Options::Callee;

template <typename T>
std::string logForm(const T& value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

TEST(CallOptionsTest, CalleeMapsNeedAUsernameText)
{
    struct Case {
        std::string json;
        int code;
        std::string logForm; // of the record, when there is one
    };
    const Case cases[] = {
        {"{}", 18, ""},
        {"{\"domain\":\"sip.halvo.test\"}", 18, ""},
        {"{\"username\":true,\"domain\":\"sip.halvo.test\"}", 18, ""},
        {"{\"username\":{\"a\":\"b\"}}", 18, ""},
        {"{\"username\":\"200\"}", 0, "200@"},
        {"{\"username\":200,\"domain\":\"sip.halvo.test\"}", 0, "200@sip.halvo.test"},
        // The domain is taken as it is, accepted or not; one of another kind is absent.
        {"{\"username\":\"bob\",\"domain\":\"elsewhere.example:5080\"}", 0, "bob@elsewhere.example:5080"},
        {"{\"username\":\"bob\",\"domain\":false}", 0, "bob@"},
    };
    for (const Case& c : cases) {
        const HV::Result<Callee> result = Callee::instance(HV::jsonToVariantMap(c.json));
        EXPECT_EQ(static_cast<int>(result.status().code()), c.code) << c.json;
        EXPECT_EQ(result.status().details(), "") << c.json;
        ASSERT_EQ(result.hasElement(), c.code == 0) << c.json;
        if (result.hasElement()) {
            EXPECT_EQ(logForm(result.get()), c.logForm) << c.json;
        }
    }

    const HV::Result<Callee> empty = Callee::instance({{"username", ""}});
    ASSERT_TRUE(empty.status().isSuccess());
    EXPECT_EQ(empty.get().m_username, "");
}

// The callee's parts go into the INVITE's request line and To header: one
// with a control character is not accepted (status 1, empty details).
TEST(CallOptionsTest, ACalleeWithAControlCharacterIsNotAccepted)
{
    const std::string controls[] = {"\r\nX-Injected: yes", std::string(1, '\0'), "\n", "\t", "\x1F", "\x7F"};
    for (const char* field : {"username", "domain"}) {
        for (const std::string& control : controls) {
            SCOPED_TRACE(std::string(field) + " with byte " + std::to_string(static_cast<unsigned char>(control[0])));
            HV::VariantMap options{{"username", "bob"}, {"domain", "sip.halvo.test"}};
            options[field] = "x" + control;
            const HV::Result<Callee> result = Callee::instance(options);
            EXPECT_EQ(result.status().code(), HV::Status::Code::Failure);
            EXPECT_EQ(result.status().details(), "");
            EXPECT_FALSE(result.hasElement());
        }
    }
}

TEST(CallOptionsTest, CallRecordsStartEmptyAndLogTheirParties)
{
    Call outgoing(Call::Outgoing);
    EXPECT_EQ(outgoing.m_direction, Call::Outgoing);
    EXPECT_TRUE(outgoing.m_caller.empty());
    EXPECT_FALSE(outgoing.m_duration);
    EXPECT_EQ(outgoing.duration(), 0u);
    outgoing.m_caller = "sip:100@sip.halvo.test";
    outgoing.m_callee = "sip:200@sip.halvo.test";
    EXPECT_EQ(logForm(outgoing), "outgoing, from=sip:100@sip.halvo.test, to=sip:200@sip.halvo.test");

    Call incoming(Call::Incoming);
    incoming.m_caller = "a";
    incoming.m_callee = "b";
    incoming.m_registrar_address = "127.0.0.1:5060";
    incoming.m_duration = [] { return 42u; };
    EXPECT_EQ(logForm(incoming), "incoming, from=a, to=b, registrar=127.0.0.1:5060");
    EXPECT_EQ(incoming.duration(), 42u);

    const Call copy = incoming;
    EXPECT_EQ(copy.duration(), 42u);
    EXPECT_EQ(logForm(copy), logForm(incoming));

    // A party's password, which pjsip reads up to the '@', is not logged.
    incoming.m_caller = "sip:100:pw\"x@sip.halvo.test";
    incoming.m_callee = "200:pw y@sip.halvo.test";
    EXPECT_EQ(logForm(incoming), "incoming, from=sip:sip.halvo.test, to=sip.halvo.test, registrar=127.0.0.1:5060");
    Callee callee;
    callee.m_username = "200:pw\"x";
    callee.m_domain = "sip.halvo.test";
    EXPECT_EQ(logForm(callee), "sip.halvo.test");
}

} // namespace
