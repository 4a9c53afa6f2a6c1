#pragma once

// The one grammar of SIP and URL texts: of the texts a page hands the
// engines for SIP (users, passwords, hosts with their ports, addresses made
// of them) and of the user information of any value a program holds (a URL,
// a proxy, a SIP address), as the URI builders, the option checks, the
// matching of incoming calls and the password masking all read them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace HV {
namespace Sip {

// ---- Hosts and ports --------------------------------------------------------

// Labels of letters, digits and inner '-', separated by single dots.
bool isLabels(std::string_view text);

// 1 to 65535 in at most five decimal digits.
bool isPort(std::string_view text);

// A host: a host name (labels, the last one starting with a letter, and an
// optional final dot), an IPv4 address (four decimal octets of 0 to 255
// without a leading zero) or an IPv6 address in brackets. A text of digits
// and dots that is no IPv4 address ("999.1.1.1", "010.1.1.1") is no host.
bool isHost(std::string_view text);

// host [":" port]
bool isHostPort(std::string_view text);

// A host [":" port] read apart: the host runs to the first colon after an
// IPv6 reference's ']' (to the first colon without one), the port is all
// after that colon. Nothing is checked: isHost and isPort tell.
struct HostPort {
    std::string_view host;
    std::optional<std::string_view> port; // none: no colon
};
HostPort hostPortOf(std::string_view text);

// The host of a host [":" port] (an IPv6 reference with its brackets), as
// hostPortOf reads it.
std::string_view hostOf(std::string_view hostPort);

// Whether two hosts are one: host names compare without case.
bool isSameHost(std::string_view left, std::string_view right);

// ---- Escapes ----------------------------------------------------------------

// Where a text goes in a SIP URI.
enum class Part { User, Password };

// The value of a hexadecimal digit (either case); -1 for any other byte.
int hexDigitValue(char c);

// Whether byte is a control character (C0 or DEL): no escape carries one
// where a page's text goes.
bool isControl(char byte);

// The text as SIP writes it in that part: a character the part holds stands
// as it is, a "%" and two hexadecimal digits stay that escape, every other
// byte ('#', a blank, a '%' that starts no escape, a byte of a non-ASCII
// character) becomes "%XX". None when it holds a control character.
std::optional<std::string> escaped(std::string_view text, Part part);

// The text with each "%XX" replaced by its byte; a '%' that starts no escape
// stays.
std::string unescaped(std::string_view text);

// ---- User information of a value ----------------------------------------------

// Whether text may hold user information at all: only an '@' ends one.
bool mayHoldUserInfo(std::string_view text);

// The URI of a name-addr ("Name" <uri>, the display name quoted with its
// escapes or not), else the value whole: after a quoted display name, a '<'
// that stands before the first colon and before the value's last '@' (or in
// a value without '@') opens the URI, and the first '>' after it ends it.
std::string_view nameAddrUri(std::string_view value);

// The user information of a value (a URL, a SIP address or name-addr, a
// proxy, a scheme-less "user:password@host"; no JSON escapes), by the value's
// own grammar. It starts where nameAddrUri's URI starts, and after "sip:",
// "sips:" or "mailto:" or a URL's "scheme://" (or a leading "//"); its user
// name runs to the first colon after that, empty or not, and its password
// from that colon to the value's last '@', whatever either starts with or
// holds. A URL's user name ends at its authority's end ('/', '?' or '#'):
// without a colon before that, its user information is its user name up to
// the last '@' before that end.
struct UserInfo {
    static constexpr std::size_t kNone = std::string_view::npos;

    std::size_t begin = kNone; // where the user name starts; none: no user information
    std::size_t colon = kNone; // the password's colon; none: a user name alone
    std::size_t end = kNone;   // after its last '@'
    bool url = false;          // after a URL's slashes: a user name alone counts too
    std::size_t host = 0;      // where the host starts: at end, else after the scheme, '<' or "//"

    bool any() const { return begin != kNone; }
    bool hasPassword() const { return colon != kNone; }
};
UserInfo userInfoOf(std::string_view value);

// The user information of a proxy as the proxy option reads it: all before
// its last '@', whatever it starts with; the user name runs to the first
// colon, the password from there ("sip:P@host" is user "sip", password "P").
// Never a URL's.
UserInfo proxyUserInfoOf(std::string_view proxy);

// ---- Addresses and URIs ------------------------------------------------------

// [user [":" password] "@"] host [":" port], each text as a page wrote it.
struct Address {
    std::string user; // empty: no user information
    std::optional<std::string> password;
    std::string hostPort;
};

// A page's address text (a proxy) read as proxyUserInfoOf reads it (the user
// to the first colon, the password to the last '@'); none unless userInfoOf
// reads the same (no scheme, display name, '<' or "//" before it), its user
// is not empty, user and password can be carried escaped and the rest is a
// host with at most a port. A proxy "sip:x@host" is none: read so, "x" is a
// user after a scheme, while a URI built on it would make "x" a password.
std::optional<Address> addressOf(std::string_view text);

// "sip:" [user [":" password] "@"] host [":" port] [";transport=" transport],
// the user and the password escaped for their parts (escaped): none when the
// host with its port is no isHostPort, a password comes without a user, a
// text holds a control character, or the transport anything but letters. No
// text can add a parameter, a header or a line.
std::optional<std::string> uri(const Address& address, std::string_view transport = {});

// Whether a SIP or SIPS URI, bare or in a name-addr ("Name" <sip:...>, read
// by nameAddrUri: the display name never searched), is an address of `user`:
// its user name as userInfoOf reads it (to the first colon, else to the
// URI's last '@'), unescaped, is the user unescaped, byte for byte (letter
// case counts); its host, port and parameters do not count.
bool isAddressOf(std::string_view value, std::string_view user);

} // namespace Sip
} // namespace HV
