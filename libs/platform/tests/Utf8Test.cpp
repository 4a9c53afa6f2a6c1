/*
 * Checks HV::isValidUtf8 and HV::repairUtf8 against two tables. Every ill-formed case must first
 * be reported invalid, then repairUtf8 must report a change, give the expected text with U+FFFD
 * replacements and leave text that is valid. Every well-formed case must be valid, and repairUtf8
 * must report no change and leave it byte for byte.
 */
#include "HVUtf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// The three-byte UTF-8 form of U+FFFD, the replacement for each maximal subpart.
const std::string kFFFD = "\xEF\xBF\xBD";

// Each ill-formed sequence becomes one U+FFFD per maximal subpart: the
// longest start of a well-formed sequence, else a single byte.
TEST(Utf8Test, ReplacesEachMaximalSubpartOfAnIllFormedSequence)
{
    // For example "\xC3(a": C3 opens a two-byte sequence but '(' cannot continue it, so C3 alone
    // is one subpart and one replacement, and '(' stays. In the overlong and surrogate cases the
    // second byte is outside what the lead allows, so the lead and each following byte are
    // replaced one by one. In the long-run case 19 is two eight-byte steps plus three bytes, and
    // 13 is one step plus five.
    const struct {
        const char* name;
        std::string text;
        std::string repaired;
    } cases[] = {
        {"lone continuation bytes", "a\x80\xBF" "b", "a" + kFFFD + kFFFD + "b"},
        {"bytes that never start a sequence", "\xC0\xC1\xF5\xFF", kFFFD + kFFFD + kFFFD + kFFFD},
        {"a from header's user", "<sip:\x9A\xFF@x>", "<sip:" + kFFFD + kFFFD + "@x>"},
        {"a lead byte before ASCII", "\xC3(a", kFFFD + "(a"},
        {"two bytes cut at the end", "ok\xC3", "ok" + kFFFD},
        {"three bytes cut after two", "\xE2\x82" "x", kFFFD + "x"},
        {"four bytes cut after three, at the end", "\xF0\x9F\x98", kFFFD},
        {"four bytes cut after three, then a lead byte", "\xF0\x9F\x98\xF0\x9F\x98\x80",
         kFFFD + "\xF0\x9F\x98\x80"},
        {"overlong two bytes (C0 AF: '/')", "\xC0\xAF", kFFFD + kFFFD},
        {"overlong three bytes", "\xE0\x80\xAF", kFFFD + kFFFD + kFFFD},
        {"overlong four bytes", "\xF0\x80\x80\xAF", kFFFD + kFFFD + kFFFD + kFFFD},
        {"a surrogate, U+D800", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
        {"a surrogate pair in CESU form", "\xED\xA0\xBD\xED\xB8\x80", std::string() + kFFFD + kFFFD + kFFFD +
                                                                         kFFFD + kFFFD + kFFFD},
        {"above U+10FFFF", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
        {"a five-byte form", "\xF8\x88\x80\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD + kFFFD},
        // Past the eight-byte ASCII steps, and within the last short run.
        {"after and before long ASCII runs", std::string(19, 'a') + "\xFF" + std::string(13, 'b') + "\xE2",
         std::string(19, 'a') + kFFFD + std::string(13, 'b') + kFFFD},
        {"a display name", "\"Caro\x9A\xFF\" <sip:carol@x>", "\"Caro" + kFFFD + kFFFD + "\" <sip:carol@x>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case must be caught as ill-formed before repair, so a repair that changes nothing
        // could not pass unseen.
        EXPECT_FALSE(HV::isValidUtf8(c.text));
        std::string text = c.text;
        // true means the text was changed.
        EXPECT_TRUE(HV::repairUtf8(text));
        EXPECT_EQ(text, c.repaired);
        EXPECT_TRUE(HV::isValidUtf8(text));
    }
}

// The NUL case uses the ""s literal so the embedded NUL and the bytes after it stay in the string;
// kFFFD shows that repaired output is itself left alone.
TEST(Utf8Test, LeavesWellFormedTextOfOneToFourBytesAsItIs)
{
    const std::string cases[] = {
        "",
        "nul \0 and controls \x01\x1F\x7F"s,
        "\xC2\x80 \xDF\xBF",                  // U+0080, U+07FF
        "\xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF", // U+0800, U+D7FF, U+E000, U+FFFF
        "\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF",  // U+10000, U+10FFFF
        "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 " + std::string(40, 'x'),
        kFFFD,
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(HV::isValidUtf8(text));
        std::string copy = text;
        // false means nothing was replaced.
        EXPECT_FALSE(HV::repairUtf8(copy));
        EXPECT_EQ(copy, text);
    }
}

} // namespace
