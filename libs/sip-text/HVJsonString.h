#pragma once

// JSON strings as the masking reads and writes them.

#include <optional>
#include <string>
#include <string_view>

namespace HV {
namespace JsonString {

// The text a JSON string's content (no quotes) stands for, its escapes
// read; a backslash that starts no escape stays.
std::string decoded(std::string_view content);

// The content of a JSON string that holds text, as the engine writes one:
// '"', '\\', '/' and control characters escaped, every other byte as it is.
std::string encoded(std::string_view text);

// Whether a JSON string's content, its escapes read, is name.
bool decodesTo(std::string_view content, std::string_view name);

// The content of a JSON string masked as the value it holds, its escapes
// read: without its user information (hideValueUserInfo), or for a proxy
// without all before its last '@' (hideProxyUserInfo); none when nothing is
// masked.
std::optional<std::string> masked(std::string_view content, bool proxy);

} // namespace JsonString
} // namespace HV
