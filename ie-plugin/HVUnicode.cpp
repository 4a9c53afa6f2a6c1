/*
 * Converts between UTF-16 and UTF-8 one code point at a time. Two helpers append the encoding of a
 * single code point, and each direction decides, per unit or lead byte, whether the input forms a
 * valid code point or becomes U+FFFD.
 */
#include "HVUnicode.h"

namespace HV {
namespace Unicode {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Expects c at most 0x10FFFF; for example, U+20AC gives 0xE2, 0x82, 0xAC.
void appendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void appendUtf16(std::u16string& out, char32_t c)
{
    if (c < 0x10000) {
        out += static_cast<char16_t>(c);
    } else {
        // For example, U+1F600 leaves 0xF600 after the subtraction, which splits into 0xD83D and
        // 0xDE00.
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 | (c >> 10));
        out += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
    }
}

bool isHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

} // namespace

std::string toUtf8(const char16_t* text, std::size_t length)
{
    std::string out;
    // A null text gives an empty string whatever the length.
    if (!text)
        return out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        const char32_t c = text[i];
        // For example, 0xD83D followed by 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; a
        // lone or reversed surrogate becomes U+FFFD.
        if (isHighSurrogate(c) && i + 1 < length && isLowSurrogate(text[i + 1])) {
            appendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (isHighSurrogate(c) || isLowSurrogate(c)) {
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, c);
        }
    }
    return out;
}

std::u16string toUtf16(const std::string& text)
{
    std::u16string out;
    out.reserve(text.size());
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = byte(i);
        std::size_t extra = 0;
        char32_t c = 0;
        char32_t minimum = 0;
        if (lead < 0x80) {
            out += static_cast<char16_t>(lead);
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1, c = lead & 0x1F, minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2, c = lead & 0x0F, minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3, c = lead & 0x07, minimum = 0x10000;
        } else {
            out += static_cast<char16_t>(kReplacement);
            ++i;
            continue;
        }
        // A sequence that breaks off is replaced as far as it went; the byte
        // that broke it starts the next character.
        std::size_t taken = 1;
        while (taken <= extra && i + taken < text.size() && (byte(i + taken) & 0xC0) == 0x80) {
            c = (c << 6) | (byte(i + taken) & 0x3F);
            ++taken;
        }
        // Rejects truncation, overlong forms (E0 80 80 decodes to 0, below 0x800), values above
        // 0x10FFFF and encoded surrogates such as ED A0 80.
        if (taken <= extra || c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            appendUtf16(out, kReplacement);
        else
            appendUtf16(out, c);
        // For example, E2 82 41 yields one U+FFFD for the two bytes taken, then 'A'.
        i += taken;
    }
    return out;
}

} // namespace Unicode
} // namespace HV
