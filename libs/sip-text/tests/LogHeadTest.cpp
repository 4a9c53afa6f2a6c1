#include "HVLogHead.h"

#include "HVMasking.h"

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
// what follows the head is only the size of the whole. A text of no known
// grammar is masked as far as the head needs, a last token there that may
// hold a user information's beginning whole.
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
        // A password that runs past the cut through escaped quotes and blanks,
        // or that begins with a slash.
        {R"({"u":"https://uq:Qt6quo\"x\u0020y@host/p.zip","k":1})", 20,
         R"({"u":"https:\/\/host... (52 bytes in all))"},
        {R"({"proxy":"px:/Pa@ss word9@127.0.0.1:9","k":1})", 20, R"({"proxy":"127.0.0.1:... (45 bytes in all))"},
        // The '@' far past the head, and a password value longer than it.
        {R"({"u":"sip:alice:)" + std::string(300000, 's') + R"(@host;lr")" + std::string(300000, ' ') + "}", 20,
         R"({"u":"sip:host;lr"  ... (600026 bytes in all))"},
        {R"({"password":")" + std::string(300000, 's') + R"(","url":"https://u:p@h/"})", 40,
         R"({"password":"*","url":"https://h/"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.substr(0, 40));
        for (const auto kind : {HV::LogHead::Kind::Page, HV::LogHead::Kind::Engine}) {
            const HV::LogHead head(c.message, kind, c.limit);
            EXPECT_EQ(shown(head), c.expected);
            EXPECT_EQ(head.size(), c.message.size());
        }
    }

    const std::pair<std::string, std::string> texts[] = {
        {std::string(5000, 'x'), std::string(4096, 'x') + "... (5000 bytes in all)"},
        {std::string(4000, ' ') + "sip:px:Pw7@h b" + std::string(1000, ' '),
         std::string(4000, ' ') + "sip:h b" + std::string(83, ' ') + "... (5014 bytes in all)"},
        {std::string(4090, ' ') + "px:Pw8@h b", std::string(4090, ' ') + "*... (4100 bytes in all)"},
        {"a:b@c d", "c d"},
    };
    for (const auto& [text, expected] : texts) {
        EXPECT_EQ(shown(HV::LogHead(text)), expected);
        EXPECT_EQ(shown(HV::LogHead(text.data(), text.size())), expected);
    }
}

// An engine's "log" event: its record is masked as the line it is (a blank
// or a line break ends a token, as in the engine's own log), so that a
// relayed SIP message keeps its request line and headers and loses only a
// password. Any other engine message, and any page message whatever its
// shape, is masked as the JSON it is.
TEST(LogHeadTest, AnEngineRecordIsMaskedAsALineAndNothingElseIs)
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
        // Whatever its record's head, a log event's record is a line.
        {start + "page [ERROR] 10:11 - a@b sip:u:Pw03q@h" + end, 4096, start + "page [ERROR] 10:11 - a@b sip:h" + end},
        // No log event: a string is one value.
        {start + head + "a@b" + R"("],"name":"other","objectId":"softphone"}})", 4096,
         start + "b" + R"("],"name":"other","objectId":"softphone"}})"},
        {R"({"data":["global [ERROR] 2026-12-16 10:11:12,123.456 - a@b"]})", 4096, R"({"data":["b"]})"},
        // A log event that is not JSON shows its size alone.
        {start + head + "a\"b" + end, 4096,
         "(a text that is not JSON, " + std::to_string(start.size() + head.size() + 3 + end.size()) + " bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(shown(HV::LogHead(c.message, HV::LogHead::Kind::Engine, c.limit)), c.expected);
    }

    // A page's message read as an engine's log event would show a password;
    // it is masked as the JSON it is.
    const std::string dressed = start + head + R"(a\" x"],"request":{"args":{"password":"Pq\"04 z@h\"x"}},)" +
                                R"("name":"log","objectId":"softphone"}})";
    const std::string masked = shown(HV::LogHead(dressed, HV::LogHead::Kind::Page));
    EXPECT_EQ(masked.find("Pq"), std::string::npos) << masked;
    EXPECT_NE(masked.find(R"("password":"*")"), std::string::npos) << masked;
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
        const HV::LogHead head(c.message, HV::LogHead::Kind::Page);
        EXPECT_EQ(shown(head), c.expected);
        EXPECT_EQ(head.size(), c.message.size());
        EXPECT_EQ(head.isWithheld(), c.expected.rfind("(a text that is not JSON", 0) == 0);
    }
}

// The head of a JSON message is the head of the whole message masked,
// however much of it is masked to make it, on random messages whose values
// hold passwords, URLs and escapes.
TEST(LogHeadTest, ShowsTheHeadOfTheWholeMaskedMessage)
{
    const std::string pieces[] = {"x", " ", "@", ":", "/", "\\\"", "\\\\", "\\u0040", "\\/", "https://", "sip:",
                                  "u:p@", "\\n"};
    const std::string keys[] = {"password", "proxy", "url", "pass\\u0077ord", "k"};
    std::mt19937 random(4321);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    std::uniform_int_distribution<std::size_t> pickKey(0, std::size(keys) - 1);
    std::uniform_int_distribution<int> length(0, 6);
    std::uniform_int_distribution<std::size_t> limit(0, 64);
    for (int i = 0; i < 20000; ++i) {
        std::string message = "{";
        for (int members = length(random); members >= 0; --members) {
            message += "\"" + keys[pickKey(random)] + "\":";
            const bool array = length(random) == 0;
            message += array ? "[\"" : "\"";
            for (int n = length(random); n > 0; --n)
                message += pieces[pick(random)];
            message += array ? "\",1]," : "\",";
        }
        message.back() = '}';
        const std::size_t cut = limit(random);
        const std::string whole = maskedJson(message).value();
        const HV::LogHead head(message, HV::LogHead::Kind::Page, cut);
        ASSERT_EQ(head.text(), whole.substr(0, cut)) << message << " at " << cut;
        ASSERT_EQ(head.isCut(), whole.size() > cut) << message << " at " << cut;
    }
}

} // namespace
