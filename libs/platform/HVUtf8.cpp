#include "HVUtf8.h"

#include <cstdint>
#include <cstring>

namespace HV {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD"; // U+FFFD

// The bytes of the well-formed sequence that begins at `at` (1 to 4);
// 0 when it is ill-formed, with `bad` set to its maximal subpart (1 to 3).
std::size_t sequenceAt(const unsigned char* at, const unsigned char* end, std::size_t& bad)
{
    const unsigned char lead = *at;
    if (lead < 0x80)
        return 1;
    // The sequence's length and the range of its second byte; the bytes
    // after the second are 0x80 to 0xBF.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // overlong below
        else if (lead == 0xED)
            high = 0x9F; // surrogates above
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90; // overlong below
        else if (lead == 0xF4)
            high = 0x8F; // above U+10FFFF
    } else {
        bad = 1; // a continuation byte, C0, C1 or F5 to FF
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const bool fits = at + i < end && at[i] >= (i == 1 ? low : 0x80) && at[i] <= (i == 1 ? high : 0xBF);
        if (!fits) {
            bad = i;
            return 0;
        }
    }
    return length;
}

// Where the first ill-formed sequence begins; end when there is none.
const unsigned char* firstIllFormed(const unsigned char* at, const unsigned char* end)
{
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    while (at < end) {
        // ASCII eight bytes at a time.
        while (end - at >= 8) {
            std::uint64_t word;
            std::memcpy(&word, at, sizeof word);
            if (word & kHighBits)
                break;
            at += 8;
        }
        if (at == end)
            break;
        std::size_t bad = 0;
        const std::size_t length = sequenceAt(at, end, bad);
        if (length == 0)
            return at;
        at += length;
    }
    return end;
}

const unsigned char* bytesOf(std::string_view text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

} // namespace

bool isValidUtf8(std::string_view text)
{
    const unsigned char* end = bytesOf(text) + text.size();
    return firstIllFormed(bytesOf(text), end) == end;
}

bool repairUtf8(std::string& text)
{
    const unsigned char* begin = bytesOf(text);
    const unsigned char* end = begin + text.size();
    const unsigned char* at = firstIllFormed(begin, end);
    if (at == end)
        return false;
    std::string repaired;
    repaired.reserve(text.size() + 8);
    while (at < end) {
        // The well-formed run before `at`, whole, then one replacement for
        // the maximal subpart at `at`.
        repaired.append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(at - begin));
        std::size_t bad = 0;
        sequenceAt(at, end, bad);
        repaired += kReplacement;
        begin = at + bad;
        at = firstIllFormed(begin, end);
    }
    repaired.append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
    text.swap(repaired);
    return true;
}

} // namespace HV
