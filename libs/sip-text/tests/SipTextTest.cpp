#include "HVSipText.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using HV::Sip::Address;
using HV::Sip::Part;

// The URI of a page's address text (a proxy), "" when it is none.
std::string uriOfAddress(const std::string& text, const std::string& transport = "UDP")
{
    const std::optional<Address> address = HV::Sip::addressOf(text);
    return address ? HV::Sip::uri(*address, transport).value_or("no URI") : "";
}

// Each text as a host with at most a port, and as a page's address with the
// URI built of it: a host is a name, an IPv4 address of four octets up to 255
// without a leading zero or an IPv6 reference; an address's user runs to its
// first colon, its password to its last '@', each carried escaped; an address
// that starts with anything but its user information (a scheme, a '<', "//")
// is none.
TEST(SipTextTest, HostsWithTheirPortsAndAddresses)
{
    const struct {
        std::string text;
        bool hostPort;
        std::string uri; // of the address; "" for none
    } cases[] = {
        {"999.1.1.1", false, ""},
        {"sip:Secret1@127.0.0.1:5060", false, ""},
        {"SIPS:px:pw@127.0.0.1:5060", false, ""},
        {"<sip:127.0.0.1:5060;lr>", false, ""},
        {"\"px\" <px:pw@127.0.0.1>", false, ""},
        {"//px:pw@127.0.0.1", false, ""},
        {"https://px:pw@127.0.0.1", false, ""},
        {"sip.halvo.test", true, "sip:sip.halvo.test;transport=UDP"},
        {"SIP.HALVO.TEST:5999", true, "sip:SIP.HALVO.TEST:5999;transport=UDP"},
        {"sip.halvo.test.", true, "sip:sip.halvo.test.;transport=UDP"},
        {"127.0.0.1:5060", true, "sip:127.0.0.1:5060;transport=UDP"},
        {"255.255.255.255", true, "sip:255.255.255.255;transport=UDP"},
        {"256.1.1.1", false, ""},
        {"1.2.3", false, ""},
        {"1.2.3.4.5", false, ""},
        // An octet with a leading zero, which a resolver reads as octal.
        {"01.2.3.4", false, ""},
        {"010.1.1.1", false, ""},
        {"127.000.000.001", false, ""},
        {"px:pw@010.1.1.1:5060", false, ""},
        {"10.1.1.1", true, "sip:10.1.1.1;transport=UDP"},
        {"0.0.0.0", true, "sip:0.0.0.0;transport=UDP"},
        {"[::1]:5060", true, "sip:[::1]:5060;transport=UDP"},
        {"[2001:db8::7]", true, "sip:[2001:db8::7];transport=UDP"},
        {"[::1", false, ""},
        {"::1", false, ""},
        {"[sip.halvo.test]", false, ""},
        {"sip.halvo.test:0", false, ""},
        {"sip.halvo.test:65536", false, ""},
        {"sip.halvo.test:", false, ""},
        {"sip.halvo.test:5060:5060", false, ""},
        {"sip.halvo.test:5060;lr", false, ""},
        {"sip.halvo.test?X-Injected=yes", false, ""},
        {"sip..halvo.test", false, ""},
        {"-sip.halvo.test", false, ""},
        {"sip.9test", false, ""},
        {"a_b.halvo.test", false, ""},
        {"px:pw@127.0.0.1:9", false, "sip:px:pw@127.0.0.1:9;transport=UDP"},
        {"px:Qa@7 wK93@127.0.0.1", false, "sip:px:Qa%407%20wK93@127.0.0.1;transport=UDP"},
        {"px:/p\"w#;?@127.0.0.1", false, "sip:px:%2Fp%22w%23%3B%3F@127.0.0.1;transport=UDP"},
        {"px:p%40w%zz@127.0.0.1", false, "sip:px:p%40w%25zz@127.0.0.1;transport=UDP"},
        {"a@b@127.0.0.1", false, "sip:a%40b@127.0.0.1;transport=UDP"},
        {"a;b?c@sip.halvo.test", false, "sip:a;b?c@sip.halvo.test;transport=UDP"},
        {"http:u:p@127.0.0.1", false, "sip:http:u%3Ap@127.0.0.1;transport=UDP"},
        {":pw@127.0.0.1", false, ""},
        {"@127.0.0.1", false, ""},
        {"px:pw@999.1.1.1", false, ""},
        {"px:pw@127.0.0.1:5060;lr", false, ""},
        {"px:p\tw@127.0.0.1", false, ""},
        {"px\x7F:pw@127.0.0.1", false, ""},
        {"127.0.0.1\r\nRoute: <sip:127.0.0.1:9;lr>", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(HV::Sip::isHostPort(c.text), c.hostPort);
        EXPECT_EQ(uriOfAddress(c.text), c.uri);
    }
}

// A text as SIP writes it in a user part and in a password: what the part
// holds stands as it is, a page's "%XX" stays, every other byte is escaped;
// a control character is refused. Unescaped, the text is what it stands for.
TEST(SipTextTest, TextsAreCarriedEscapedWhereTheyGo)
{
    const struct {
        std::string text;
        std::optional<std::string> user;
        std::optional<std::string> password;
        std::string plain;
    } cases[] = {
        {"*31#", "*31%23", "*31%23", "*31#"},
        {"#", "%23", "%23", "#"},
        {"1%232", "1%232", "1%232", "1#2"},
        {"50%", "50%25", "50%25", "50%"},
        {"al%41ice", "al%41ice", "al%41ice", "alAice"},
        {"a%3Ab", "a%3Ab", "a%3Ab", "a:b"},
        {"%2", "%252", "%252", "%2"},
        {"%zz", "%25zz", "%25zz", "%zz"},
        {"+1-555_0100.(x)!~*'", "+1-555_0100.(x)!~*'", "+1-555_0100.(x)!~*'", "+1-555_0100.(x)!~*'"},
        {"a&b=c+d$e,f", "a&b=c+d$e,f", "a&b=c+d$e,f", "a&b=c+d$e,f"},
        {";?/", ";?/", "%3B%3F%2F", ";?/"},
        {"a:b@c d\"e<f>g\\h[", "a%3Ab%40c%20d%22e%3Cf%3Eg%5Ch%5B", "a%3Ab%40c%20d%22e%3Cf%3Eg%5Ch%5B",
         "a:b@c d\"e<f>g\\h["},
        {"Caf\xC3\xA9", "Caf%C3%A9", "Caf%C3%A9", "Caf\xC3\xA9"},
        {"x\r\nX-Injected: yes", std::nullopt, std::nullopt, "x\r\nX-Injected: yes"},
        {std::string("x\0", 2), std::nullopt, std::nullopt, std::string("x\0", 2)},
        {"x\t", std::nullopt, std::nullopt, "x\t"},
        {"x\x7F", std::nullopt, std::nullopt, "x\x7F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(HV::Sip::escaped(c.text, Part::User), c.user);
        EXPECT_EQ(HV::Sip::escaped(c.text, Part::Password), c.password);
        EXPECT_EQ(HV::Sip::unescaped(c.text), c.plain);
        if (c.user) {
            EXPECT_EQ(HV::Sip::unescaped(*c.user), c.plain);
        }
    }
}

// The URI builder takes a user, a password, a host with its port and a
// transport name, each only as that part: nothing can add a parameter, a
// header or a line; a text of any length is taken whole.
TEST(SipTextTest, AUriHoldsEachTextAsItsOwnPartOnly)
{
    EXPECT_EQ(HV::Sip::uri({"alice", std::nullopt, "sip.halvo.test"}), "sip:alice@sip.halvo.test");
    EXPECT_EQ(HV::Sip::uri({"*31#", std::nullopt, "127.0.0.1:5070"}, "TCP"), "sip:*31%23@127.0.0.1:5070;transport=TCP");
    EXPECT_EQ(HV::Sip::uri({"bob;maddr=x?X-Injected=yes", std::nullopt, "SIP.halvo.test"}, "UDP"),
              "sip:bob;maddr=x?X-Injected=yes@SIP.halvo.test;transport=UDP");
    EXPECT_EQ(HV::Sip::uri({"", std::nullopt, "sip.halvo.test:5070"}, "TLS"), "sip:sip.halvo.test:5070;transport=TLS");
    EXPECT_EQ(HV::Sip::uri({"", std::string("pw"), "sip.halvo.test"}), std::nullopt);
    EXPECT_EQ(HV::Sip::uri({"bob", std::nullopt, "sip.halvo.test;maddr=127.0.0.1"}), std::nullopt);
    EXPECT_EQ(HV::Sip::uri({"bob", std::nullopt, "sip.halvo.test"}, "UDP;x=y"), std::nullopt);
    EXPECT_EQ(HV::Sip::uri({"bob\n", std::nullopt, "sip.halvo.test"}), std::nullopt);
    EXPECT_EQ(HV::Sip::uri({"bob", std::string("p\rw"), "sip.halvo.test"}), std::nullopt);

    const std::string user(1 << 20, '#');
    const std::optional<std::string> built = HV::Sip::uri({user, std::nullopt, "sip.halvo.test"});
    ASSERT_TRUE(built);
    EXPECT_EQ(built->size(), 3 * user.size() + 19);
}

// "user|password" of a user information that a reader found in value:
// "-" for none, "user|-" for a user name alone.
std::string userInfoText(const std::string& value, const HV::Sip::UserInfo& info)
{
    if (!info.any())
        return "-";
    const std::size_t userEnd = info.hasPassword() ? info.colon : info.end - 1;
    return value.substr(info.begin, userEnd - info.begin) + "|" +
           (info.hasPassword() ? value.substr(info.colon + 1, info.end - 1 - (info.colon + 1)) : "-");
}

// The user information of values as every reader of them takes it: by the
// value's grammar, the user name (empty or not) to the first colon after a
// display name, a '<', a SIP scheme or a URL's slashes, the password to the
// last '@'; as the proxy option reads it, all before the last '@', the user
// name to the first colon.
TEST(SipTextTest, TheUserInformationOfAValue)
{
    const struct {
        std::string value;
        std::string asValue;
        std::string asProxy;
    } cases[] = {
        {"px:/p w@host", "px|/p w", "px|/p w"},
        {"sip:Secret1@127.0.0.1:5060", "Secret1|-", "sip|Secret1"},
        {"sip::pw@host", "|pw", "sip|:pw"},
        {"SIPS:px:pw@host", "px|pw", "SIPS|px:pw"},
        {"sip:alice@evil@host", "alice@evil|-", "sip|alice@evil"},
        {"mailto:a@b", "a|-", "mailto|a"},
        {"\"A <b>\" <sip:alice:pw@host;lr>", "alice|pw", "\"A <b>\" <sip|alice:pw"},
        {"<sip:alice@host>", "alice|-", "<sip|alice"},
        {"https://u:p@ss@host/x@y", "u|p@ss@host/x", "https|//u:p@ss@host/x"},
        {"https://user@host/x", "user|-", "https|//user"},
        {"https://host/x@y", "-", "https|//host/x"},
        {"//u:p@host", "u|p", "//u|p"},
        {"http:u:p@host", "http|u:p", "http|u:p"},
        {"alice@dx:pw@host", "alice@dx|pw", "alice@dx|pw"},
        {"@host", "|-", "|-"},
        {"a:b", "-", "-"},
        {"host", "-", "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(userInfoText(c.value, HV::Sip::userInfoOf(c.value)), c.asValue);
        EXPECT_EQ(userInfoText(c.value, HV::Sip::proxyUserInfoOf(c.value)), c.asProxy);
    }
}

// The URI of a name-addr: after a display name (quoted with its escapes, or
// not), from a '<' before any colon and before the last '@' to the first
// '>'; any other value is its own URI.
TEST(SipTextTest, TheUriOfANameAddr)
{
    const std::pair<std::string, std::string> cases[] = {
        {"<sip:alice@host>;tag=1", "sip:alice@host"},
        {"Alice <sip:alice@host>", "sip:alice@host"},
        {"\"A <b> \\\" c\" <sips:a@h;lr>", "sips:a@h;lr"},
        {"\"a@b\" <sip:host>", "\"a@b\" <sip:host>"},
        {"<sip:host", "sip:host"},
        {"<sip:bob@h> sip:alice@h", "sip:bob@h"},
        {"sip:a@h <x>", "sip:a@h <x>"},
        {"\"unclosed <sip:a@h>", "sip:a@h"},
        {"sip:alice@host", "sip:alice@host"},
        {"", ""},
    };
    for (const auto& [value, uri] : cases)
        EXPECT_EQ(HV::Sip::nameAddrUri(value), uri) << value;
}

// A host with its port read apart: the port's colon is the first after an
// IPv6 reference's ']'.
TEST(SipTextTest, AHostAndItsPortReadApart)
{
    const struct {
        std::string text;
        std::string host;
        std::optional<std::string> port;
    } cases[] = {
        {"sip.halvo.test", "sip.halvo.test", std::nullopt},
        {"sip.halvo.test:5060", "sip.halvo.test", "5060"},
        {"sip.halvo.test:", "sip.halvo.test", ""},
        {"h:1:2", "h", "1:2"},
        {"[::1]:5060", "[::1]", "5060"},
        {"[::1]", "[::1]", std::nullopt},
        {"[::1", "[", ":1"},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const HV::Sip::HostPort read = HV::Sip::hostPortOf(c.text);
        EXPECT_EQ(read.host, c.host);
        EXPECT_EQ(read.port ? std::optional<std::string>(*read.port) : std::nullopt, c.port);
        EXPECT_EQ(HV::Sip::hostOf(c.text), c.host);
    }
}

// An incoming call's address is an account's when its user unescaped is the
// account's user unescaped, byte for byte, whatever host, port or display
// name it has.
TEST(SipTextTest, AnAddressIsMatchedByItsUserAlone)
{
    const struct {
        std::string uri;
        std::string user;
        bool matches;
    } cases[] = {
        {"<sip:alAice@SIP.HALVO.TEST>", "al%41ice", true},
        {"sip:alice@sip.halvo.test", "alice", true},
        {"sip:al%69ce@halvo.test", "alice", true},
        {"<sip:alice@127.0.0.1:5060>", "alice", true},
        {"sip:alice@127.0.0.1:41234;ob", "alice", true},
        {"sip:alice@sip.halvo.test.evil", "alice", true},
        {"sip:al%41ice@sip.halvo.test:5060;transport=udp", "al%41ice", true},
        {"\"a <sip:x@y>\" <sip:a%3ab@Sip.Halvo.Test>", "a%3Ab", true},
        {"<sips:*31%23@sip.halvo.test;lr>", "*31#", true},
        {"sip:50%25@sip.halvo.test", "50%", true},
        {"sip:a;b@sip.halvo.test?x=y", "a;b", true},
        {"sip:alice:pw@sip.halvo.test", "alice", true},
        // The user name runs to the last '@', as every reader reads it.
        {"sip:alice@evil@sip.halvo.test", "alice", false},
        {"<sip:alice@evil@sip.halvo.test>;tag=x@y", "alice@evil", true},
        {"sip:alice%40evil@sip.halvo.test", "alice@evil", true},
        {"<sip:alice@sip.halvo.test>;x=\"b@c\"", "alice", true},
        {"mailto:alice@sip.halvo.test", "alice", false},
        {"sip://alice@sip.halvo.test", "alice", false},
        {"sip:%5B%3a%3a1%5D@[::1]:5060", "[::1]", true},
        {"sip:Alice@sip.halvo.test", "alice", false},
        {"sip:alaice@sip.halvo.test", "al%41ice", false},
        {"sip:xalice@sip.halvo.test", "alice", false},
        {"sip:bob@sip.halvo.test", "alice", false},
        {"\"sip:alice@x\" <sip:bob@sip.halvo.test>", "alice", false},
        {"\"a \\\" <sip:alice@x>\" <sip:bob@sip.halvo.test>", "alice", false},
        {"<sip:bob@sip.halvo.test> sip:alice@sip.halvo.test", "alice", false},
        {"tel:alice@sip.halvo.test", "alice", false},
        {"sip:sip.halvo.test", "", false},
        {"", "alice", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri + " for " + c.user);
        EXPECT_EQ(HV::Sip::isAddressOf(c.uri, c.user), c.matches);
    }
}

} // namespace
