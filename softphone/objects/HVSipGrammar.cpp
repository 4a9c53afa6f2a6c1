/*
 * Checks texts against the SIP grammar with hand-written scanners and builds a "sip:" URI only
 * from an address that passes. isAddress splits at the first '@' into user info and host-port, and
 * each part splits once more at a colon. The host is tried in turn as a name, as four dotted digit
 * groups, and as a bracketed IPv6 address, which inet_pton parses.
 */
#include "HVSipGrammar.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace HV {
namespace Sip {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isLetterOrDigit(char c) { return isDigit(c) || isLetter(c); }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether text consists of characters of `allowed`, letters, digits, the
// marks and %-escapes; at least one character when nonEmpty.
bool isEscapedText(const std::string& text, const char* allowed, bool nonEmpty)
{
    if (nonEmpty && text.empty())
        return false;
    static const char kMarks[] = "-_.!~*'()";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // A '%' needs two more characters: in "a%4" the size is 3 and i + 2 is 3, so the text
            // is refused before text[i + 2] is read past the end.
            if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2]))
                return false;
            i += 2;
        } else if (c == '\0' || (!isLetterOrDigit(c) && !std::strchr(kMarks, c) && !std::strchr(allowed, c))) {
            return false;
        }
    }
    return true;
}

bool isPassword(const std::string& text) { return isEscapedText(text, "&=+$,", false); }

// *( domainlabel "." ) toplabel [ "." ]: the last label starts with a letter.
bool isHostName(const std::string& text)
{
    const std::string name = !text.empty() && text.back() == '.' ? text.substr(0, text.size() - 1) : text;
    if (!isLabels(name))
        return false;
    const std::string::size_type dot = name.rfind('.');
    // With no dot the whole name is the last label, so index 0. isLabels has already refused an
    // empty name, so the index is in range.
    return isLetter(name[dot == std::string::npos ? 0 : dot + 1]);
}

// Four groups of one to three digits, separated by dots.
bool isIPv4Address(const std::string& text)
{
    std::size_t groups = 0;
    std::string::size_type start = 0;
    while (true) {
        // find gives npos when no dot remains; min turns that into the text's end, so the last
        // group is checked like the others.
        const std::string::size_type end = std::min(text.find('.', start), text.size());
        // An empty group from a leading, trailing or doubled dot fails here: "1.2.3.4." ends with
        // an empty fifth group, so it is refused.
        if (end == start || end - start > 3 || !std::all_of(text.begin() + start, text.begin() + end, isDigit))
            return false;
        ++groups;
        if (end == text.size())
            return groups == 4;
        start = end + 1;
    }
}

// "[" an IPv6 address "]".
bool isIPv6Reference(const std::string& text)
{
    if (text.size() < 3 || text.front() != '[' || text.back() != ']')
        return false;
    const std::string address = text.substr(1, text.size() - 2);
    in6_addr parsed;
    // inet_pton reads a C string, so an embedded NUL would cut the address short; such a text is
    // refused first.
    return address.find('\0') == std::string::npos && ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

bool isHost(const std::string& text) { return isHostName(text) || isIPv4Address(text) || isIPv6Reference(text); }

// user [":" password]
bool isUserInfo(const std::string& text)
{
    const std::string::size_type colon = text.find(':');
    // With no colon, substr(0, npos) is the whole text and no password is checked; "a:" gives an
    // empty password, which isPassword accepts.
    return isUser(text.substr(0, colon)) && (colon == std::string::npos || isPassword(text.substr(colon + 1)));
}

} // namespace

bool isLabels(const std::string& text)
{
    std::string::size_type start = 0;
    while (true) {
        const std::string::size_type end = std::min(text.find('.', start), text.size());
        // end == start is tested first, so text[start] and text[end - 1] are read only for a
        // nonempty label.
        if (end == start || text[start] == '-' || text[end - 1] == '-' ||
            !std::all_of(text.begin() + start, text.begin() + end,
                         [](char c) { return isLetterOrDigit(c) || c == '-'; }))
            return false;
        if (end == text.size())
            return true;
        start = end + 1;
    }
}

bool isPort(const std::string& text)
{
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), isDigit))
        return false;
    // The five-digit limit keeps stoul from overflowing. "00000" parses as 0 and "99999" as 99999,
    // and the range test refuses both.
    const unsigned long port = std::stoul(text);
    return port >= 1 && port <= 65535;
}

bool isUser(const std::string& text) { return isEscapedText(text, "&=+$,;?/", true); }

bool isHostPort(const std::string& text)
{
    // An IPv6 address holds colons of its own: the port's is the one after "]".
    const std::string::size_type bracket = text.rfind(']');
    // For "[::1]:5060" the bracket is at 4, so the search finds the port's colon at 5. Without a
    // bracket, the first colon splits.
    const std::string::size_type colon = text.find(':', bracket == std::string::npos ? 0 : bracket);
    return isHost(text.substr(0, colon)) && (colon == std::string::npos || isPort(text.substr(colon + 1)));
}

bool isAddress(const std::string& text)
{
    const std::string::size_type at = text.find('@');
    // Only the first '@' splits, so a second '@' lands in the host part and fails there.
    return at == std::string::npos ? isHostPort(text)
                                   : isUserInfo(text.substr(0, at)) && isHostPort(text.substr(at + 1));
}

std::string uri(const std::string& address, const std::string& transport)
{
    if (!isAddress(address) || !std::all_of(transport.begin(), transport.end(), isLetter))
        return std::string();
    return "sip:" + address + (transport.empty() ? std::string() : ";transport=" + transport);
}

} // namespace Sip
} // namespace HV
