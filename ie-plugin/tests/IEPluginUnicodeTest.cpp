// The conversions between a page's UTF-16 and the service's UTF-8: nothing
// is cut, what is not valid becomes U+FFFD.

#include "HVUnicode.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using HV::Unicode::toUtf16;
using HV::Unicode::toUtf8;

std::string utf8Of(const std::u16string& text)
{
    return toUtf8(text.data(), text.size());
}

TEST(IEPluginUnicodeTest, PageTextBecomesUtf8AndInvalidUnitsAreReplacedNotCut)
{
    struct Case {
        std::u16string page;
        std::string expected;
    };
    const Case cases[] = {
        {u"", ""},
        {u"plain {\"a\":1}", "plain {\"a\":1}"},
        {u"Grüße €", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"},
        {u"\U0001F600 emoji", "\xF0\x9F\x98\x80 emoji"},
        {std::u16string(u"a") + char16_t(0xD800) + u"b", "a\xEF\xBF\xBD" "b"},       // lone high surrogate
        {std::u16string(u"a") + char16_t(0xDC00) + u"b", "a\xEF\xBF\xBD" "b"},       // lone low surrogate
        {std::u16string(u"end") + char16_t(0xD83D), "end\xEF\xBF\xBD"},              // high surrogate at the end
        {std::u16string(1, char16_t(0xDC00)) + char16_t(0xD800), "\xEF\xBF\xBD\xEF\xBF\xBD"}, // reversed pair
        {std::u16string(u"nul") + char16_t(0) + u"after", std::string("nul\0after", 9)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8Of(c.page), c.expected) << utf8Of(c.page);
    EXPECT_EQ(toUtf8(nullptr, 5), "");
}

TEST(IEPluginUnicodeTest, ServiceTextBecomesUtf16AndInvalidBytesAreReplacedNotCut)
{
    struct Case {
        std::string service;
        std::u16string expected;
    };
    const Case cases[] = {
        {"", u""},
        {"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80", u"Grüße € \U0001F600"},
        {"a\xFF" "b", u"a\uFFFDb"},                  // byte that starts nothing
        {"a\xC3", u"a\uFFFD"},                       // sequence cut at the end
        {"a\xE2\x82" "b", u"a\uFFFDb"},              // sequence broken by an ASCII byte
        {"\xC0\xAF", u"\uFFFD\uFFFD"},               // overlong lead
        {"\xE0\x80\xAF", u"\uFFFD"},                 // overlong three-byte form
        {"\xED\xA0\x80", u"\uFFFD"},                 // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD"},             // beyond U+10FFFF
        {"\x80" "x", u"\uFFFDx"},                    // stray continuation byte
    };
    for (const Case& c : cases)
        EXPECT_EQ(toUtf16(c.service), c.expected) << c.service;
}

TEST(IEPluginUnicodeTest, ValidTextSurvivesTheRoundTrip)
{
    const std::u16string text = u"Ελληνικά 日本語 \U0001F4DE ok";
    EXPECT_EQ(toUtf16(utf8Of(text)), text);
}

} // namespace
