#pragma once

#include <string>

namespace HV::Test {

// The bytes as lower-case hexadecimal digits, two a byte.
inline std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

} // namespace HV::Test
