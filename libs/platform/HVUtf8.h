#pragma once

// UTF-8 as every text a page receives must be: checked and repaired.

#include <string>
#include <string_view>

namespace HV {

// Whether text is well-formed UTF-8: no truncated sequence, no overlong form,
// no surrogate (U+D800 to U+DFFF), nothing above U+10FFFF. A run of ASCII
// costs one test per 8 bytes.
bool isValidUtf8(std::string_view text);

// Replaces, in place, each maximal subpart of an ill-formed sequence with
// U+FFFD (the longest start of a well-formed sequence that the bytes begin,
// else one byte), as the Unicode standard recommends; well-formed text stays
// as it is. Whether anything was replaced.
bool repairUtf8(std::string& text);

} // namespace HV
