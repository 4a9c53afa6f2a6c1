#pragma once

// SIP's grammar for the texts a page hands the engines for SIP: a user, a
// host with its port, an address made of both, and the URI built from one.
// A text that passes holds nothing but what its part may hold, so in the URI
// it stays that part: it adds no parameter, no header and no line.

#include <string>

namespace HV {
namespace Sip {

// Labels of letters, digits and inner '-', separated by single dots.
bool isLabels(const std::string& text);

// 1 to 65535 in at most five decimal digits.
bool isPort(const std::string& text);

// A user: one or more unreserved characters, "&=+$,;?/" and %-escapes
// ("%" and two hexadecimal digits).
bool isUser(const std::string& text);

// host [":" port]: a host name (labels, the last one starting with a letter,
// and an optional final dot), an IPv4 address or an IPv6 address in
// brackets.
bool isHostPort(const std::string& text);

// [user [":" password] "@"] host [":" port]; a password holds unreserved
// characters, "&=+$," and %-escapes.
bool isAddress(const std::string& text);

// "sip:" address [";transport=" transport]; empty when the address is not one
// (isAddress) or the transport holds anything but letters.
std::string uri(const std::string& address, const std::string& transport = std::string());

} // namespace Sip
} // namespace HV
