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

// The callee's parts go into the INVITE's request line and To header: the
// user name is carried escaped, so only a control character (which no escape
// carries there) refuses it; the domain must be a SIP host with at most a
// port. Else the callee is not accepted (status 1, empty details): a control
// character would add a line, a ';' or '?' after the host parameters or
// headers.
TEST(CallOptionsTest, ACalleeIsAnyUserAtASipHost)
{
    const struct {
        std::string username;
        std::string domain;
        bool accepted;
    } cases[] = {
        {"bob", "sip.halvo.test?X-Injected=yes", false},
        {"*31#", "", true},
        {"bob;x=y?X-Injected=yes", "sip.halvo.test", true},
        {"x\r\nX-Injected: yes", "sip.halvo.test", false},
        {"bob", "sip.halvo.test\r\nX-Injected: yes", false},
        {std::string("x\0", 2), "", false},
        {"x\t", "", false},
        {"x\x1F", "", false},
        {"bob", "x\x7F", false},
        {"bob\"x\\ <y>", "", true},
        {"bob@127.0.0.1", "SIP.HALVO.TEST", true},
        {"50%", "127.0.0.1:5060", true},
        {"bob", "999.1.1.1", false},
        {"bob", "999.1.1.1:5060", false},
        {"bob", "127.0.0.1:5060;maddr=127.0.0.2", false},
        {"bob", "[::1]:5062", true},
        {"bob%0D%0A", "sip.halvo.test:5060", true},
        {"bob", "sip.halvo.test:5060;transport=tcp", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.username + "@" + c.domain);
        const HV::Result<Callee> result = Callee::instance({{"username", c.username}, {"domain", c.domain}});
        EXPECT_EQ(result.status().code(), c.accepted ? HV::Status::Code::Success : HV::Status::Code::Failure);
        EXPECT_EQ(result.status().details(), "");
        EXPECT_EQ(result.hasElement(), c.accepted);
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
