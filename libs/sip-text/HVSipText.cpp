#include "HVSipText.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace HV {
namespace Sip {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isLetterOrDigit(char c) { return isDigit(c) || isLetter(c); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether text starts a "%XX" escape at `at`.
bool isEscapeAt(std::string_view text, std::size_t at)
{
    return text[at] == '%' && text.size() - at > 2 && hexDigitValue(text[at + 1]) >= 0 &&
           hexDigitValue(text[at + 2]) >= 0;
}

// What a part holds unescaped: unreserved characters (letters, digits and
// the marks "-_.!~*'()"), and "&=+$,", for a user also ";?/".
bool standsAsItIs(char c, Part part)
{
    if (isLetterOrDigit(c) || (c != '\0' && std::strchr("-_.!~*'()&=+$,", c)))
        return true;
    return part == Part::User && c != '\0' && std::strchr(";?/", c);
}

// *( domainlabel "." ) toplabel [ "." ]: the last label starts with a letter.
bool isHostName(std::string_view text)
{
    const std::string_view name = !text.empty() && text.back() == '.' ? text.substr(0, text.size() - 1) : text;
    if (!isLabels(name))
        return false;
    const std::size_t dot = name.rfind('.');
    return isLetter(name[dot == std::string_view::npos ? 0 : dot + 1]);
}

// Four decimal octets separated by dots, each 0 to 255 without a leading
// zero (RFC 3986's dec-octet): a resolver reads "010" as octal.
bool isIPv4Address(std::string_view text)
{
    std::size_t octets = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(text.find('.', start), text.size());
        const std::string_view octet = text.substr(start, end - start);
        if (octet.empty() || octet.size() > 3 || (octet.size() > 1 && octet[0] == '0') ||
            !std::all_of(octet.begin(), octet.end(), isDigit) || std::stoul(std::string(octet)) > 255)
            return false;
        ++octets;
        if (end == text.size())
            return octets == 4;
        start = end + 1;
    }
}

// "[" an IPv6 address "]".
bool isIPv6Reference(std::string_view text)
{
    if (text.size() < 3 || text.size() > INET6_ADDRSTRLEN + 2 || text.front() != '[' || text.back() != ']')
        return false;
    const std::string address(text.substr(1, text.size() - 2));
    in6_addr parsed;
    return address.find('\0') == std::string::npos && ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

// The end of the run of slashes (and backslashes) of value at `from`.
std::size_t slashesEnd(std::string_view value, std::size_t from, bool backslashes)
{
    while (from < value.size() && (value[from] == '/' || (backslashes && value[from] == '\\')))
        ++from;
    return from;
}

bool equalsWithoutCase(std::string_view left, std::string_view right)
{
    return left.size() == right.size() &&
           std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) { return lower(a) == lower(b); });
}

template <std::size_t N>
bool isOneOf(std::string_view name, const std::string_view (&names)[N])
{
    return std::any_of(std::begin(names), std::end(names),
                       [name](std::string_view one) { return equalsWithoutCase(name, one); });
}

constexpr std::string_view kOpaqueSchemes[] = {"sip", "sips", "mailto"};
// libcurl also takes backslashes and more slashes after these.
constexpr std::string_view kUrlSchemes[] = {"http", "https", "ftp", "ftps", "ws", "wss"};

// Schemes whose user part follows the colon without "//".
bool isOpaqueScheme(std::string_view name) { return isOneOf(name, kOpaqueSchemes); }

// Schemes whose authority follows "//".
bool isUrlScheme(std::string_view name) { return isOneOf(name, kUrlSchemes); }

} // namespace

bool isLabels(std::string_view text)
{
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(text.find('.', start), text.size());
        if (end == start || text[start] == '-' || text[end - 1] == '-' ||
            !std::all_of(text.begin() + start, text.begin() + end,
                         [](char c) { return isLetterOrDigit(c) || c == '-'; }))
            return false;
        if (end == text.size())
            return true;
        start = end + 1;
    }
}

bool isPort(std::string_view text)
{
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), isDigit))
        return false;
    const unsigned long port = std::stoul(std::string(text));
    return port >= 1 && port <= 65535;
}

bool isHost(std::string_view text)
{
    // Digits and dots alone are an IPv4 address or nothing.
    if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return isDigit(c) || c == '.'; }))
        return isIPv4Address(text);
    return isHostName(text) || isIPv6Reference(text);
}

HostPort hostPortOf(std::string_view text)
{
    // An IPv6 address holds colons of its own: the port's is the one after "]".
    const std::size_t bracket = text.rfind(']');
    const std::size_t colon = text.find(':', bracket == std::string_view::npos ? 0 : bracket);
    HostPort read{text.substr(0, colon), std::nullopt};
    if (colon != std::string_view::npos)
        read.port = text.substr(colon + 1);
    return read;
}

std::string_view hostOf(std::string_view hostPort) { return hostPortOf(hostPort).host; }

bool isHostPort(std::string_view text)
{
    const HostPort read = hostPortOf(text);
    return isHost(read.host) && (!read.port || isPort(*read.port));
}

bool isSameHost(std::string_view left, std::string_view right) { return equalsWithoutCase(left, right); }

int hexDigitValue(char c)
{
    if (isDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isControl(char byte) { return static_cast<unsigned char>(byte) < 0x20 || byte == 0x7F; }

std::optional<std::string> escaped(std::string_view text, Part part)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string written;
    written.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (isControl(c))
            return std::nullopt;
        if (isEscapeAt(text, at)) {
            written.append(text, at, 3);
            at += 2;
        } else if (standsAsItIs(c, part)) {
            written += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            written += '%';
            written += kHex[byte >> 4];
            written += kHex[byte & 0x0F];
        }
    }
    return written;
}

std::string unescaped(std::string_view text)
{
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (isEscapeAt(text, at)) {
            plain += static_cast<char>(hexDigitValue(text[at + 1]) * 16 + hexDigitValue(text[at + 2]));
            at += 2;
        } else {
            plain += text[at];
        }
    }
    return plain;
}

bool mayHoldUserInfo(std::string_view text) { return std::memchr(text.data(), '@', text.size()) != nullptr; }

std::string_view nameAddrUri(std::string_view value)
{
    // A display name quoted may hold anything; unclosed, it is none.
    std::size_t name = 0;
    if (!value.empty() && value.front() == '"') {
        for (std::size_t i = 1; i < value.size(); ++i) {
            if (value[i] == '\\') {
                ++i;
            } else if (value[i] == '"') {
                name = i + 1;
                break;
            }
        }
    }
    const std::size_t angle = value.find('<', name);
    if (angle == std::string_view::npos || angle > value.rfind('@') || angle > value.find(':', name))
        return value;
    const std::string_view uri = value.substr(angle + 1);
    return uri.substr(0, uri.find('>'));
}

UserInfo userInfoOf(std::string_view value)
{
    // Without an '@' (npos), the readings below find no user information but
    // where the host starts.
    const std::size_t at = value.rfind('@');
    UserInfo info;
    std::size_t start = static_cast<std::size_t>(nameAddrUri(value).data() - value.data());
    // A scheme, or a leading "//".
    const std::size_t colon = value.find(':', start);
    if (slashesEnd(value, start, false) >= start + 2) {
        start = slashesEnd(value, start, false);
        info.url = true;
    } else if (colon < at && isOpaqueScheme(value.substr(start, colon - start))) {
        start = colon + 1;
    } else if (colon < at && isUrlScheme(value.substr(start, colon - start)) &&
               slashesEnd(value, colon + 1, true) >= colon + 3) {
        start = slashesEnd(value, colon + 1, true);
        info.url = true;
    }
    info.host = start;
    if (at == std::string_view::npos || at < start)
        return info;
    const std::size_t password = value.find(':', start);
    const std::size_t authorityEnd = info.url ? value.find_first_of("/?#", start) : std::string_view::npos;
    std::size_t end = at + 1;
    if (info.url && authorityEnd < at && !(password < authorityEnd)) {
        const std::size_t userEnd = authorityEnd == start ? std::string_view::npos : value.rfind('@', authorityEnd);
        if (userEnd == std::string_view::npos || userEnd < start)
            return info;
        end = userEnd + 1;
    }
    info.begin = start;
    info.end = info.host = end;
    if (password < end - 1 && password < authorityEnd)
        info.colon = password;
    return info;
}

UserInfo proxyUserInfoOf(std::string_view proxy)
{
    UserInfo info;
    const std::size_t at = proxy.rfind('@');
    if (at == std::string_view::npos)
        return info;
    info.begin = 0;
    info.end = info.host = at + 1;
    const std::size_t colon = proxy.find(':');
    if (colon < at)
        info.colon = colon;
    return info;
}

std::optional<Address> addressOf(std::string_view text)
{
    const UserInfo info = proxyUserInfoOf(text);
    Address address;
    if (info.any()) {
        // A scheme, a display name, a '<' or "//" before it: read as a value,
        // the user information is another.
        if (userInfoOf(text).begin != info.begin)
            return std::nullopt;
        const std::size_t userEnd = info.hasPassword() ? info.colon : info.end - 1;
        address.user = std::string(text.substr(0, userEnd));
        if (address.user.empty())
            return std::nullopt;
        if (info.hasPassword())
            address.password = std::string(text.substr(info.colon + 1, info.end - 1 - (info.colon + 1)));
        address.hostPort = std::string(text.substr(info.end));
    } else {
        address.hostPort = std::string(text);
    }
    if (!uri(address))
        return std::nullopt;
    return address;
}

std::optional<std::string> uri(const Address& address, std::string_view transport)
{
    if (!isHostPort(address.hostPort) || (address.user.empty() && address.password) ||
        !std::all_of(transport.begin(), transport.end(), isLetter))
        return std::nullopt;
    std::string written = "sip:";
    if (!address.user.empty()) {
        const std::optional<std::string> user = escaped(address.user, Part::User);
        const std::optional<std::string> password =
            address.password ? escaped(*address.password, Part::Password) : std::string();
        if (!user || !password)
            return std::nullopt;
        written += *user;
        if (address.password)
            written += ":" + *password;
        written += '@';
    }
    written += address.hostPort;
    if (!transport.empty())
        written += ";transport=" + std::string(transport);
    return written;
}

bool isAddressOf(std::string_view value, std::string_view user)
{
    const std::string_view uri = nameAddrUri(value);
    const UserInfo info = userInfoOf(uri);
    const std::string_view scheme = uri.substr(0, info.any() ? info.begin : 0);
    if (!info.any() || info.url || !(equalsWithoutCase(scheme, "sip:") || equalsWithoutCase(scheme, "sips:")))
        return false;
    const std::size_t userEnd = info.hasPassword() ? info.colon : info.end - 1;
    return unescaped(uri.substr(info.begin, userEnd - info.begin)) == unescaped(user);
}

} // namespace Sip
} // namespace HV
