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

// The user information of values as every reader of them takes it: the
// user name (empty or not) to the first colon after a display name, a '<', a
// SIP scheme or a URL's slashes, the password to the last '@'.
TEST(SipTextTest, TheUserInformationOfAValue)
{
    const struct {
        std::string value;
        std::string user;     // "-": no user information
        std::string password; // "-": none
    } cases[] = {
        {"px:/p w@host", "px", "/p w"},
        {"sip:Secret1@127.0.0.1:5060", "Secret1", "-"},
        {"sip::pw@host", "", "pw"},
        {"SIPS:px:pw@host", "px", "pw"},
        {"mailto:a@b", "a", "-"},
        {"\"A <b>\" <sip:alice:pw@host;lr>", "alice", "pw"},
        {"<sip:alice@host>", "alice", "-"},
        {"https://u:p@ss@host/x@y", "u", "p@ss@host/x"},
        {"https://user@host/x", "user", "-"},
        {"https://host/x@y", "-", "-"},
        {"//u:p@host", "u", "p"},
        {"http:u:p@host", "http", "u:p"},
        {"alice@dx:pw@host", "alice@dx", "pw"},
        {"a:b", "-", "-"},
        {"host", "-", "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const HV::Sip::UserInfo info = HV::Sip::userInfoOf(c.value);
        if (c.user == "-") {
            EXPECT_FALSE(info.any());
            continue;
        }
        ASSERT_TRUE(info.any());
        const std::size_t userEnd = info.hasPassword() ? info.colon : info.end - 1;
        EXPECT_EQ(c.value.substr(info.begin, userEnd - info.begin), c.user);
        EXPECT_EQ(info.hasPassword() ? c.value.substr(info.colon + 1, info.end - 1 - (info.colon + 1)) : "-",
                  c.password);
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
