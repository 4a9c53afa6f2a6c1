#include "HVLogHead.h"

#include "HVPlatform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>

namespace {

std::string shown(const HV::LogHead& head)
{
    std::ostringstream out;
    out << head;
    return out.str();
}

// A message is masked before it is cut: a password or a URL's user
// information that the cut would split is hidden whole all the same, and
// what follows the head is only the size of the whole.
TEST(LogHeadTest, MasksTheWholeMessageThenShowsItsHeadAndSize)
{
    const struct {
        std::string message;
        std::size_t limit;
        std::string expected;
    } cases[] = {
        {R"({"password":"s3cret"})", 64, R"({"password":"*"})"},
        // Masked, it fits: nothing is left out.
        {R"({"password":"s3cret"})", 16, R"({"password":"*"})"},
        {R"({"password":"s3cret","k":1})", 14, R"({"password":"*... (27 bytes in all))"},
        // Cut before masking, the head would hold "alice:s3cre" without the "@".
        {R"({"u":"https://alice:s3cret@host/x","k":1})", 20, R"({"u":"https://host/x... (41 bytes in all))"},
        {std::string(5000, 'x'), 4096, std::string(4096, 'x') + "... (5000 bytes in all)"},
        // A password that runs past the cut through escaped quotes and blanks,
        // or that begins with a slash.
        {R"({"u":"https://uq:Qt6quo\"x\u0020y@host/p.zip","k":1})", 20,
         R"({"u":"https://host/p... (52 bytes in all))"},
        {R"({"proxy":"px:/Pa@ss word9@127.0.0.1:9","k":1})", 20, R"({"proxy":"127.0.0.1:... (45 bytes in all))"},
        // The '@' far past the head, and a password value longer than it.
        {R"({"u":"sip:alice:)" + std::string(300000, 's') + R"(@host;lr")" + std::string(300000, ' ') + "}", 20,
         R"({"u":"sip:host;lr"  ... (600026 bytes in all))"},
        {R"({"password":")" + std::string(300000, 's') + R"(","url":"https://u:p@h/"})", 40,
         R"({"password":"*","url":"https://h/"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.substr(0, 40));
        const HV::LogHead head(c.message, c.limit);
        EXPECT_EQ(shown(head), c.expected);
        EXPECT_EQ(head.size(), c.message.size());
        EXPECT_EQ(shown(HV::LogHead(c.message.data(), c.message.size(), c.limit)), c.expected);
    }
}

// An engine's "log" event keeps its record's head (logger, level and time);
// the record after it is masked as the line it is (a blank or a line break
// ends a token, as in the engine's own log), so that a relayed SIP message
// keeps its request line and headers and loses only a password. Any other
// message is masked from its start.
TEST(LogHeadTest, ARelayedEngineRecordKeepsItsHeadAndIsMaskedAsALine)
{
    const std::string start = R"({"event":{"data":[")";
    const std::string end = R"("],"name":"log","objectId":"softphone"}})";
    const std::string head = "global [ERROR] 2026-12-16 10:11:12,123.456 - ";
    const std::string place = R"(\n\t^^^ from: void f(),\n\t^^^ at: /src/a.cpp:12\n)";
    // A REGISTER as pjsip dumps it, as the engine writes it into a JSON string.
    const auto dump = [](const std::string& route) {
        return R"(PJSIP [DEBUG] 2026-12-16 10:11:12,123.456 - TX 513 bytes Request msg REGISTER\/cseq=2 )"
               R"((tdta0x5) to UDP 127.0.0.1:5060:\nREGISTER sip:sip.halvo.test;transport=UDP SIP\/2.0\r\n)"
               R"(Via: SIP\/2.0\/UDP 127.0.0.1:40000;rport;branch=z9hG4bKPj1\r\nMax-Forwards: 70\r\n)"
               R"(From: <sip:al%41ice@sip.halvo.test>;tag=f1\r\nTo: <sip:al%41ice@sip.halvo.test>\r\n)"
               R"(Call-ID: c1\r\nCSeq: 2 REGISTER\r\nRoute: <sip:)" +
               route +
               R"(@127.0.0.1:5060;transport=UDP;lr>\r\nContact: <sip:alAice@127.0.0.1:40000;ob>\r\n)"
               R"(Authorization: Digest username=\"al%41ice\", realm=\"sip.halvo.test\", nonce=\"n:1\", )"
               R"(uri=\"sip:sip.halvo.test\", response=\"r1\"\r\nContent-Length:  0\r\n\r\n\n--end msg--)";
    };
    const struct {
        std::string message;
        std::size_t limit;
        std::string expected;
    } cases[] = {
        {start + dump("px:Pw01q") + end, 4096, start + dump("").replace(dump("").find("<sip:@"), 6, "<sip:") + end},
        {start + dump("px") + end, 4096, start + dump("px") + end},
        {start + head + "Object (Timeout: sip:alice@host.example) is not found" + place + end, 4096,
         start + head + "Object (Timeout: sip:alice@host.example) is not found" + place + end},
        {start + "PJSIP [WARN ] 2026-12-16 10:11:12,123.456 - Route: sip:px:Pw02q\\u0040x@127.0.0.1:9" + end, 4096,
         start + "PJSIP [WARN ] 2026-12-16 10:11:12,123.456 - Route: sip:127.0.0.1:9" + end},
        {start + "CP [FATAL] 2026-12-16 10:11:12,123.456 - x" + end, 4096,
         start + "CP [FATAL] 2026-12-16 10:11:12,123.456 - x" + end},
        // Cut within the head, and right after it.
        {start + head + "a:b@c" + end, 30, (start + head).substr(0, 30) + "... (109 bytes in all)"},
        {start + head + "sip:alice:pw@host" + end, start.size() + head.size() + 4,
         start + head + "sip:... (121 bytes in all)"},
        // No engine record: masked from its start.
        {start + head + "a@b" + R"("],"name":"other","objectId":"softphone"}})",
         4096, start + "global [ERROR] 2026-12-16 b" + R"("],"name":"other","objectId":"softphone"}})"},
        {start + "global [ERROR] 2026-12-16 10:11 - a@b" + end, 4096, start + "global [ERROR] 2026-12-16 b" + end},
        {start + "page [ERROR] 2026-12-16 10:11:12,123.456 - a@b" + end, 4096,
         start + "page [ERROR] 2026-12-16 b" + end},
        {R"({"data":["global [ERROR] 2026-12-16 10:11:12,123.456 - a@b"]})", 4096, R"({"data":["global [ERROR] 2026-12-16 b"]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(shown(HV::LogHead(c.message, c.limit)), c.expected);
    }
}

// A message meant to be JSON that is not shows its size alone, whatever it
// holds; one that is JSON is masked as any message.
TEST(LogHeadTest, AMessageMeantToBeJsonThatIsNotShowsItsSizeAlone)
{
    const struct {
        std::string message;
        std::string expected;
    } cases[] = {
        {R"({"proxy":"px:Sec"ret9@h"})", "(a text that is not JSON, 25 bytes)"},
        {R"({"proxy":"px:Sec\"ret9@h"})", R"({"proxy":"h"})"},
        {R"({"browser":"https://u:P w@h", "date": 1})", R"({"browser":"https://h", "date": 1})"},
        {R"({"browser":"https://u:P w@h", "date": 1,})", "(a text that is not JSON, 41 bytes)"},
        {R"({"password":"Sec"ret9"})", "(a text that is not JSON, 23 bytes)"},
        {R"({"password":"Sec\"ret9"})", R"({"password":"*"})"},
        {R"( [1, -2.5e+3, true, null, {"a": [{}, []]}, "\u00e9\n"] )",
         R"( [1, -2.5e+3, true, null, {"a": [{}, []]}, "\u00e9\n"] )"},
        {std::string(100000, '[') + std::string(100000, ']'), std::string(4096, '[') + "... (200000 bytes in all)"},
        {std::string(100000, '['), "(a text that is not JSON, 100000 bytes)"},
        {"[01]", "(a text that is not JSON, 4 bytes)"},
        {"[1 2]", "(a text that is not JSON, 5 bytes)"},
        {"{\"a\" 1}", "(a text that is not JSON, 7 bytes)"},
        {"\"a\tb\"", "(a text that is not JSON, 5 bytes)"},
        {"\"\\x\"", "(a text that is not JSON, 4 bytes)"},
        {"[\"\\u12\"]", "(a text that is not JSON, 8 bytes)"},
        {"[,1]", "(a text that is not JSON, 4 bytes)"},
        {"[1,]", "(a text that is not JSON, 4 bytes)"},
        {"True", "(a text that is not JSON, 4 bytes)"},
        {"{} {}", "(a text that is not JSON, 5 bytes)"},
        {std::string("\"a\0\"", 4), "(a text that is not JSON, 4 bytes)"},
        {"", "(a text that is not JSON, 0 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.substr(0, 60));
        const HV::LogHead head(c.message, HV::LogHead::Kind::Json);
        EXPECT_EQ(shown(head), c.expected);
        EXPECT_EQ(head.size(), c.message.size());
        EXPECT_EQ(head.isWithheld(), c.expected.rfind("(a text that is not JSON", 0) == 0);
    }
}

// The head masks only as much of the message as it shows, yet shows what
// masking the whole message shows, but for a token it ends in that has no
// colon yet (a user name, if a password followed): that part stays, and
// the head counts as cut.
TEST(LogHeadTest, ShowsTheHeadOfTheWholeMaskedMessage)
{
    const std::string pieces[] = {"\"password\":\"", "\"pass", "word\"", ":", "\"", "\\", "\\\"", "\\u0022", " ",
                                  "\n", "x", "@", "/", "?", "https://", "sip:", "u:p@", "\\/", "{", "[",
                                  "\\u0040", "\\u00"};
    std::mt19937 random(4321);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(0, 40);
    std::uniform_int_distribution<std::size_t> limit(0, 48);
    for (int i = 0; i < 40000; ++i) {
        std::string message;
        for (int n = length(random); n > 0; --n)
            message += pieces[pick(random)];
        const std::size_t cut = limit(random);
        const HV::LogHead head(message, cut);
        const std::string whole = hideSecretInfo(message);
        const std::string expected = whole.substr(0, cut);
        ASSERT_TRUE(head.isCut() || whole.size() <= cut) << message << " at " << cut;
        ASSERT_TRUE(head.isCut() || head.text() == whole) << message << " at " << cut;
        if (head.text() == expected)
            continue;
        // Past where they differ, the head holds one token's text, no colon in it.
        const std::size_t from = static_cast<std::size_t>(
            std::mismatch(expected.begin(), expected.end(), head.text().begin(), head.text().end()).second -
            head.text().begin());
        ASSERT_EQ(head.text().size(), cut) << message << " at " << cut;
        ASSERT_EQ(head.text().find_first_of(": \n\"", from), std::string::npos)
            << message << " at " << cut << ": " << head.text() << " for " << expected;
    }
}

} // namespace
