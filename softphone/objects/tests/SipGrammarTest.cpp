#include "HVSipGrammar.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using HV::Sip::isAddress;
using HV::Sip::isHostPort;
using HV::Sip::isUser;

// Each text as a user, as a host with its port and as a whole address.
TEST(SipGrammarTest, TextsAreUsersHostsOrAddressesAsSipsGrammarHasThem)
{
    const struct {
        std::string text;
        bool user;
        bool hostPort;
        bool address;
    } cases[] = {
        // A quote would end the digest's quoted user name; a '?' in a host
        // starts headers, a ';' parameters, a CR or LF another line.
        {"alice\", realm=\"x", false, false, false},
        {"alice", true, true, true},
        {"+1-555_0100.(x)!~*'", true, false, false},
        {"a&b=c+d$e,f;g?h/i", true, false, false},
        {"bob%22%0D%0Ax%7e", true, false, false},
        {"bob%2", false, false, false},
        {"bob%zz", false, false, false},
        {"bob%", false, false, false},
        {"", false, false, false},
        {"al ice", false, false, false},
        {"alice\r\nX-Injected: yes", false, false, false},
        {std::string("ali\0ce", 6), false, false, false},
        {"caf\xC3\xA9", false, false, false},
        {"a@b", false, false, true},
        {"a:b", false, false, false},
        {"sip.halvo.test", true, true, true},
        {"sip.halvo.test.", true, true, true},
        {"sip.halvo.test:5060", false, true, true},
        {"127.0.0.1:5060", false, true, true},
        {"127.0.0.1", true, true, true},
        {"[::1]:5060", false, true, true},
        {"[2001:db8::7]", false, true, true},
        {"sip.halvo.test?X-Injected=yes", true, false, false},
        {"sip.halvo.test;maddr=127.0.0.1", true, false, false},
        {"sip.halvo.test:5060;lr", false, false, false},
        {"sip.halvo.test:0", false, false, false},
        {"sip.halvo.test:65536", false, false, false},
        {"sip.halvo.test:", false, false, false},
        {"sip..halvo.test", true, false, false},
        {"-sip.halvo.test", true, false, false},
        {"sip.9test", true, false, false},
        {"a_b.halvo.test", true, false, false},
        {"[::1", false, false, false},
        {"[sip.halvo.test]", false, false, false},
        {"<sip:a@b>", false, false, false},
        // A scheme reads as a user "sip" with a password.
        {"sip:a@b", false, false, true},
        {"a:pw@b", false, false, true},
        {"a:p%40w&=+$,@127.0.0.1:9", false, false, true},
        {"a:p@w@127.0.0.1:9", false, false, false},
        {"a:p w@127.0.0.1:9", false, false, false},
        {"a:p;w@127.0.0.1:9", false, false, false},
        {"@127.0.0.1:9", false, false, false},
        {":pw@127.0.0.1:9", false, false, false},
        {"a;b?c@sip.halvo.test:5060", false, false, true},
        {"a@sip.halvo.test?x=y", false, false, false},
        {"alice@sip.halvo.test\r\n", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isUser(c.text), c.user);
        EXPECT_EQ(isHostPort(c.text), c.hostPort);
        EXPECT_EQ(isAddress(c.text), c.address);
    }
}

TEST(SipGrammarTest, AUriIsBuiltOnlyOfAnAddressAndATransportName)
{
    EXPECT_EQ(HV::Sip::uri("alice@sip.halvo.test"), "sip:alice@sip.halvo.test");
    EXPECT_EQ(HV::Sip::uri("sip.halvo.test:5070", "TLS"), "sip:sip.halvo.test:5070;transport=TLS");
    EXPECT_EQ(HV::Sip::uri("bob", "UDP"), "sip:bob;transport=UDP");
    EXPECT_EQ(HV::Sip::uri("a;b=c@sip.halvo.test", "UDP"), "sip:a;b=c@sip.halvo.test;transport=UDP");
    // Without a user part the text is a host, which holds no parameter.
    EXPECT_EQ(HV::Sip::uri("bob;maddr=127.0.0.1", "UDP"), "");
    EXPECT_EQ(HV::Sip::uri("bob@sip.halvo.test?X-Injected=yes", "UDP"), "");
    EXPECT_EQ(HV::Sip::uri("bob@sip.halvo.test", "UDP;x=y"), "");

    // Any length: the check is linear and takes the text whole.
    const std::string user(1 << 20, 'a');
    EXPECT_EQ(HV::Sip::uri(user + "@sip.halvo.test").size(), user.size() + 19);
    EXPECT_EQ(HV::Sip::uri(user + "\n@sip.halvo.test"), "");
}

} // namespace
