#pragma once

// UTF-16 and UTF-8 conversions that never cut a text: whatever is not valid
// in the source (an unpaired surrogate, a malformed or overlong byte
// sequence) becomes U+FFFD and the conversion goes on.

#include <cstddef>
#include <string>

namespace HV {
namespace Unicode {

std::string toUtf8(const char16_t* text, std::size_t length);
std::u16string toUtf16(const std::string& text);

} // namespace Unicode
} // namespace HV
