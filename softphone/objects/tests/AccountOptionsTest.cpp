#include "HVAccountOptions.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using HV::Options::Account;
using HV::Options::Transport;

HV::Result<Account> fromJson(const std::string& json) { return Account::instance(HV::jsonToVariantMap(json)); }

// A complete option map with the given domain.
std::string withDomain(const std::string& domain)
{
    return "{\"username\":\"100\",\"password\":\"secret\",\"domain\":\"" + domain + "\",\"protocol\":\"udp\"}";
}

// A complete option map with extra members appended.
std::string with(const std::string& extra)
{
    return "{\"username\":\"100\",\"password\":\"secret\",\"domain\":\"sip.halvo.test\",\"protocol\":\"udp\"," +
           extra + "}";
}

std::string logForm(const Account& account)
{
    std::ostringstream out;
    out << account;
    return out.str();
}

TEST(AccountOptionsTest, OptionMapsGiveTheirStatusAndDetails)
{
    struct Case {
        std::string json;
        int code;
        std::string details;
    };
    const Case cases[] = {
        {"{}", 5, "username, password, domain and protocol are not specified"},
        {"{\"username\":\"u\"}", 5, "password, domain and protocol are not specified"},
        {"{\"username\":\"u\",\"password\":\"p\",\"domain\":\"sip.halvo.test\"}", 5, "protocol is not specified"},
        {"{\"username\":\"u\",\"password\":\"p\"}", 5, "domain and protocol are not specified"},
        // Absence is reported before the domain is looked at.
        {"{\"username\":\"u\",\"domain\":\"evil.example\",\"protocol\":\"udp\"}", 5, "password is not specified"},
        // A value of another kind counts as absent.
        {"{\"username\":{\"a\":\"b\"},\"password\":\"p\",\"domain\":\"sip.halvo.test\",\"protocol\":\"udp\"}", 5,
         "username is not specified"},
        {"{\"username\":true,\"password\":null,\"domain\":\"sip.halvo.test\",\"protocol\":\"udp\"}", 5,
         "username and password are not specified"},
        // An empty JSON string arrives as an empty map, which is no text.
        {"{\"username\":\"\",\"password\":\"p\",\"domain\":\"sip.halvo.test\",\"protocol\":\"udp\"}", 5,
         "username is not specified"},
        {"{\"username\":100,\"password\":1234,\"domain\":\"sip.halvo.test\",\"protocol\":\"udp\"}", 0, ""},
        {withDomain("sip.halvo.test"), 0, ""},
        {withDomain("sip.halvo.test:5060"), 0, ""},
        {withDomain("a.b.halvo.test"), 0, ""},
        {withDomain(".halvo.test"), 1, ""},
        {withDomain("user@sip.halvo.test"), 1, ""},
        {withDomain(""), 5, "domain is not specified"},
        {withDomain("halvo.test"), 1, ""},
        {withDomain("halvo.test:5060"), 1, ""},
        {withDomain("sip.halvo.test:"), 1, ""},
        {withDomain("sip.halvo.test:50a0"), 1, ""},
        {withDomain("sip.halvo.test:5060:5060"), 1, ""},
        {withDomain("sip.HALVO.TEST"), 0, ""},
        {withDomain("SIP.HALVO.TEST:5999"), 0, ""},
        {withDomain("sip.halvo.testing"), 1, ""},
        {withDomain("sip.halvo.test.evil.example"), 1, ""},
        {withDomain("sipxhalvo.test"), 1, ""},
        {withDomain("sip\\nx.halvo.test"), 1, ""},
        {withDomain("sip\\rx.halvo.test"), 1, ""},
        {withDomain("evil.example"), 1, ""},
    };
    for (const Case& c : cases) {
        const HV::Result<Account> result = fromJson(c.json);
        EXPECT_EQ(static_cast<int>(result.status().code()), c.code) << c.json;
        EXPECT_EQ(result.status().details(), c.details) << c.json;
        EXPECT_EQ(result.hasElement(), c.code == 0) << c.json;
    }
}

// The user name and the proxy go onto the SIP wire carried escaped: the
// options are not accepted (status 1, empty details) only for what no escape
// carries there: a control character anywhere, and in the user name, which
// also goes into the digest's quoted user name, a quote or a backslash. A
// proxy is an address of at most a user, a password, a host and a port, read
// as the password masking reads it: a proxy with a scheme is refused, as the
// scheme would be its user ("sip:x@host" has no password for the masking,
// while the URI built on it would make "x" one). The password goes only into
// the digest.
TEST(AccountOptionsTest, TextsOnTheSipWireAreCarriedEscapedOrRefused)
{
    const HV::VariantMap valid{{"username", "alice"},
                               {"password", "secret"},
                               {"domain", "sip.halvo.test"},
                               {"proxy", "127.0.0.1:5060"},
                               {"protocol", "udp"}};
    const struct {
        const char* field;
        std::string text;
        bool accepted;
    } cases[] = {
        {"username", "alice\", realm=\"evil", false},
        {"username", "alice\\", false},
        {"username", "*31#", true},
        {"username", "50%", true},
        {"username", "al%41ice", true},
        {"username", "+1-555;x=y?z/%22", true},
        {"username", "x\r\nX-Injected: yes\r\nX-b: c", false},
        {"username", std::string("x\0", 2), false},
        {"username", "x\t", false},
        {"username", "x\x7F", false},
        {"username", "Caf\xC3\xA9 user", true},
        {"username", "user@x:y", true},
        {"domain", "sip\r.halvo.test", false},
        {"proxy", "x\x01", false},
        {"proxy", "127.0.0.1:5060;lr", false},
        {"proxy", "127.0.0.1:5060?X-Injected=yes", false},
        {"proxy", "<sip:127.0.0.1:5060;lr>", false},
        {"proxy", "sip:Secret1@127.0.0.1:5060", false},
        {"proxy", "SIPS:px:pw@127.0.0.1:5060", false},
        {"proxy", "https://px:pw@127.0.0.1:5060", false},
        {"proxy", "999.1.1.1:5060", false},
        {"proxy", "px:pw@127.0.0.1:5060", true},
        {"proxy", "px:p\"w@ x@127.0.0.1:5060", true},
        {"proxy", "px:p\tw@127.0.0.1:5060", false},
        {"proxy", "proxy.halvo.test", true},
        {"proxy", "[::1]:5060", true},
        {"proxy", "127.0.0.1:5060\r\nRoute: <sip:127.0.0.1:9;lr>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + c.text);
        HV::VariantMap options = valid;
        options[c.field] = c.text;
        const HV::Result<Account> result = Account::instance(options);
        EXPECT_EQ(result.status().code(), c.accepted ? HV::Status::Code::Success : HV::Status::Code::Failure);
        EXPECT_EQ(result.status().details(), "");
        EXPECT_EQ(result.hasElement(), c.accepted);
    }
    HV::VariantMap options = valid;
    options["password"] = "pw\"\r\n\x01\x7F";
    const HV::Result<Account> accepted = Account::instance(options);
    ASSERT_TRUE(accepted.status().isSuccess());
    EXPECT_EQ(accepted.get().m_password, "pw\"\r\n\x01\x7F");
}

TEST(AccountOptionsTest, EmptyTextsArePresent)
{
    HV::VariantMap options{{"username", ""}, {"password", ""}, {"domain", "sip.halvo.test"}, {"protocol", ""}};
    const HV::Result<Account> result = Account::instance(options);
    ASSERT_TRUE(result.status().isSuccess());
    EXPECT_EQ(result.get().m_username, "");
    EXPECT_EQ(result.get().m_protocol, Transport::Unspecified);
    EXPECT_EQ(logForm(result.get()), "@sip.halvo.test");

    options["domain"] = "";
    EXPECT_EQ(Account::instance(options).status().code(), HV::Status::Code::Failure);
}

TEST(AccountOptionsTest, AHugeDomainIsRefusedWithoutMatchingItsWholeLength)
{
    const std::string huge(1 << 20, 'a');
    EXPECT_EQ(fromJson(withDomain(huge + ".sip.halvo.test")).status().code(), HV::Status::Code::Failure);
    EXPECT_EQ(fromJson(withDomain(huge)).status().code(), HV::Status::Code::Failure);

    const HV::Options::DomainPattern pattern({"halvo.test"});
    const std::string tail = ".halvo.test";
    const std::string longest = std::string(HV::Options::DomainPattern::kMaxLength - tail.size(), 'a') + tail;
    EXPECT_TRUE(pattern.matches(longest));
    EXPECT_FALSE(pattern.matches("a" + longest));
}

TEST(AccountOptionsTest, APatternAcceptsSubDomainsOfEachOfItsDomains)
{
    const HV::Options::DomainPattern pattern({"halvo.test", "voice9.example"});
    EXPECT_TRUE(pattern.matches("a.voice9.example"));
    EXPECT_TRUE(pattern.matches("a.voice9.example:1"));
    EXPECT_TRUE(pattern.matches("a.halvo.test"));
    EXPECT_FALSE(pattern.matches("voice9.example"));
    EXPECT_FALSE(pattern.matches("a.voice9xexample"));
    EXPECT_FALSE(HV::Options::DomainPattern({}).matches("a.halvo.test"));
    EXPECT_TRUE(HV::Options::acceptedDomainPattern().matches("sip.halvo.test"));
}

TEST(AccountOptionsTest, APatternAdmitsAHostNameWithAtMostAPortAndNothingElse)
{
    const HV::Options::DomainPattern pattern({"halvo.test"});
    const struct {
        std::string domain;
        bool accepted;
    } cases[] = {
        {"sip.halvo.test", true},
        {"SIP.a-b.9.halvo.test", true},
        {"SIP.HALVO.TEST:5999", true},
        {"sip.Halvo.Test", true},
        {"x--y.halvo.test", true},
        {"sip.halvo.test:1", true},
        {"sip.halvo.test:65535", true},
        {"sip.halvo.test:05060", true},
        // A URI parameter, a header, a user part or a path that names another host.
        {"127.0.0.1:5060;x=.halvo.test", false},
        {"127.0.0.1;x=.halvo.test", false},
        {"127.0.0.1:5060?x=.halvo.test", false},
        {"evil.example/.halvo.test", false},
        {"u@evil.example;x=.halvo.test", false},
        {"u:pw@sip.halvo.test", false},
        {"sip.halvo.test;transport=tcp", false},
        {"sip.halvo.test:5060;lr", false},
        {"sip.halvo.test?x", false},
        // Not a host name.
        {"[::1].halvo.test", false},
        {"sip .halvo.test", false},
        {" sip.halvo.test", false},
        {"sip.halvo.test ", false},
        {"sip\t.halvo.test", false},
        {"a_b.halvo.test", false},
        {"-sip.halvo.test", false},
        {"sip-.halvo.test", false},
        {"a..halvo.test", false},
        {".a.halvo.test", false},
        {"sip.halvo.test.", false},
        {"sip.halvo.test.:5060", false},
        {"s%69p.halvo.test", false},
        {"s\xc3\xafp.halvo.test", false},
        {std::string("sip\0.halvo.test", 15), false},
        {std::string("sip.halvo.test\0", 15), false},
        // A port outside 1-65535 or not in digits.
        {"sip.halvo.test:0", false},
        {"sip.halvo.test:65536", false},
        {"sip.halvo.test:123456", false},
        {"sip.halvo.test:+5060", false},
        {"sip.halvo.test: 5060", false},
        {"sip.halvo.test:", false},
        {"sip.halvo.test:5060:5060", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pattern.matches(c.domain), c.accepted) << c.domain;
}

TEST(AccountOptionsTest, TheRecordHoldsWhatTheMapSays)
{
    const HV::Result<Account> result =
        fromJson("{\"username\":\"100\",\"password\":\"secret\",\"domain\":\"sip.halvo.test:5070\","
                 "\"protocol\":\"TLS\",\"proxy\":\"px:pw@proxy.halvo.test:5070\",\"sip\":{\"port\":\"5070\","
                 "\"range\":\"10\"},\"rtp\":{\"port\":4000},\"rtcpXr\":{\"isEnabled\":true,\"interval\":\"30\"}}");
    ASSERT_TRUE(result.status().isSuccess());
    const Account& account = result.get();
    EXPECT_EQ(account.m_username, "100");
    EXPECT_EQ(account.m_password, "secret");
    EXPECT_EQ(account.m_domain, "sip.halvo.test:5070");
    EXPECT_EQ(account.m_proxy, "px:pw@proxy.halvo.test:5070");
    EXPECT_EQ(account.m_protocol, Transport::TLS);
    ASSERT_TRUE(account.m_sipPorts);
    EXPECT_EQ(account.m_sipPorts->port(), 5070);
    EXPECT_EQ(account.m_sipPorts->range(), 10);
    ASSERT_TRUE(account.m_rtpPorts);
    EXPECT_EQ(account.m_rtpPorts->port(), 4000);
    EXPECT_EQ(account.m_rtpPorts->range(), 1);
    EXPECT_TRUE(account.m_rtcpXrEnabled);
    EXPECT_EQ(account.m_rtcpXrInterval, 30u);

    const Account plain = fromJson(withDomain("sip.halvo.test")).get();
    EXPECT_EQ(plain.m_proxy, "");
    EXPECT_EQ(plain.m_protocol, Transport::UDP);
    EXPECT_FALSE(plain.m_sipPorts);
    EXPECT_FALSE(plain.m_rtpPorts);
    EXPECT_FALSE(plain.m_rtcpXrEnabled);
    EXPECT_EQ(plain.m_rtcpXrInterval, 0u);
}

TEST(AccountOptionsTest, OptionalMembersOfTheWrongShapeKeepTheirDefaults)
{
    struct Case {
        std::string json;
        Transport::Protocol protocol;
        bool rtcpXr;
        unsigned int interval;
        bool sipPorts;
    };
    const Case cases[] = {
        {with("\"protocol\":\"Tcp\""), Transport::TCP, false, 0, false},
        {with("\"protocol\":\"sctp\""), Transport::Unspecified, false, 0, false},
        {with("\"protocol\":\" udp\""), Transport::Unspecified, false, 0, false},
        {with("\"rtcpXr\":{\"isEnabled\":true}"), Transport::UDP, true, 0, false},
        {with("\"rtcpXr\":{\"isEnabled\":\"1\",\"interval\":5}"), Transport::UDP, true, 5, false},
        {with("\"rtcpXr\":{\"isEnabled\":\"yes\",\"interval\":\"-5\"}"), Transport::UDP, false, 0, false},
        {with("\"rtcpXr\":\"on\""), Transport::UDP, false, 0, false},
        {with("\"sip\":{\"range\":\"5\"}"), Transport::UDP, false, 0, false},
        {with("\"sip\":{\"port\":\"70000\"}"), Transport::UDP, false, 0, false},
        {with("\"sip\":\"5060\""), Transport::UDP, false, 0, false},
        {with("\"sip\":{\"port\":\"5060\"}"), Transport::UDP, false, 0, true},
    };
    for (const Case& c : cases) {
        const HV::Result<Account> result = fromJson(c.json);
        ASSERT_TRUE(result.status().isSuccess()) << c.json;
        EXPECT_EQ(result.get().m_protocol, c.protocol) << c.json;
        EXPECT_EQ(result.get().m_rtcpXrEnabled, c.rtcpXr) << c.json;
        EXPECT_EQ(result.get().m_rtcpXrInterval, c.interval) << c.json;
        EXPECT_EQ(!!result.get().m_sipPorts, c.sipPorts) << c.json;
    }
}

TEST(AccountOptionsTest, OrderingLooksAtUserDomainPasswordAndProxyOnly)
{
    const Account udp = fromJson(with("\"sip\":{\"port\":\"5060\"}")).get();
    Account tls = fromJson(with("\"rtcpXr\":{\"isEnabled\":true}")).get();
    tls.m_protocol = Transport::TLS;
    EXPECT_FALSE(udp < tls);
    EXPECT_FALSE(tls < udp);

    // Each text decides in turn: user name, then domain, then password, then proxy.
    Account a = udp, b = udp;
    a.m_username = "1";
    b.m_username = "2";
    a.m_domain = "z.halvo.test";
    EXPECT_TRUE(a < b);
    b = a;
    a.m_domain = "a.halvo.test";
    b.m_password = "a";
    EXPECT_TRUE(a < b);
    b = a;
    a.m_password = "z";
    b.m_proxy = "p";
    EXPECT_FALSE(a < b);
    EXPECT_TRUE(b < a);
    a = b;
    b.m_proxy = "q";
    EXPECT_TRUE(a < b);
}

TEST(AccountOptionsTest, TheLogFormNeverHoldsThePassword)
{
    Account account = fromJson(withDomain("sip.halvo.test")).get();
    EXPECT_EQ(logForm(account), "100@sip.halvo.test, password exists");
    account.m_proxy = "proxy.halvo.test";
    EXPECT_EQ(logForm(account), "100@sip.halvo.test:proxy.halvo.test, password exists");
    account.m_password.clear();
    EXPECT_EQ(logForm(account), "100@sip.halvo.test:proxy.halvo.test");
    // Nor the proxy's, however it is spelt: pjsip reads the password up to
    // the '@', quotes, backslashes and blanks included.
    for (const char* proxy : {"user:pw@proxy.halvo.test:5060", "sip:user:pw@proxy.halvo.test;lr",
                              "sip:user:pw\"x@proxy.halvo.test", "user:pw\\bx y@proxy.halvo.test:5060",
                              "<sip:a/b:pw\t\"@proxy.halvo.test;lr>", "https://u:pw\"@proxy.halvo.test/"}) {
        account.m_proxy = proxy;
        EXPECT_EQ(logForm(account).find("pw"), std::string::npos) << logForm(account);
        EXPECT_NE(logForm(account).find("proxy.halvo.test"), std::string::npos) << logForm(account);
    }
    // Nor the domain's, whatever the accepted domains admit: the user name
    // stays, the domain's user information goes.
    account.m_proxy.clear();
    for (const char* domain : {"dx:pw@sip.halvo.test", "dx:p\"w@sip.halvo.test", "dx:p w\t#?/@x@sip.halvo.test"}) {
        account.m_domain = domain;
        EXPECT_EQ(logForm(account), "100@sip.halvo.test") << domain;
    }

    std::ostringstream result;
    result << fromJson(withDomain("sip.halvo.test"));
    EXPECT_EQ(result.str(), "status=code=0, details=\"\", element=100@sip.halvo.test, password exists");
    EXPECT_EQ(result.str().find("secret"), std::string::npos);
}

} // namespace
