#pragma once

// Password masking of what the programs log: a message read as the JSON it
// is, a line a library wrote, a value a program holds, and the secrets a
// program holds. Every user information is read by the one grammar of SIP
// and URL texts (Sip::userInfoOf).

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

// Whether text is one JSON value as RFC 8259 writes it, blanks around it
// allowed. Only in such a text can a reader tell where a value, and so a
// password, ends. Linear in the text, any nesting in constant stack space.
bool isJsonText(std::string_view text);

// A JSON message masked as the JSON it is, read once: the value of every
// "password" key (the key read with its escapes) becomes "*" whatever its
// type; a "proxy" key's string loses its whole user information, all before
// its last '@' (a proxy "sip:P@host" may mean "P" as a password); every other
// string, keys included, is masked as the value it is (hideValueUserInfo,
// its escapes read). Blanks, numbers and the rest stay as they are. At most
// the first `size` bytes of the masked text are made: the whole message is
// read as JSON, but no key or string past them is decoded. None when it is
// not JSON.
std::optional<std::string> maskedJson(std::string_view message, std::size_t size = std::string::npos);

// A text of no known grammar (a line a library wrote, the bytes of a frame)
// masked: a string between raw quotes (with JSON's escapes) is masked as a
// JSON string is, the value after a "password" key and its colon whole
// ("*"), and every other token (between blanks, control characters and
// quotes) as the value it is (hideValueUserInfo), so that a blank or a line
// break ends a user information: a SIP message keeps its request line and
// headers. cutShort: text is the beginning of a longer one; its last token
// or string, which the cut may have split, becomes "*" when it holds a colon,
// a slash or a backslash (a user information's or an escape's beginning).
std::string hideSecretInfo(std::string_view text, bool cutShort = false);

// A line a library wrote (pjsip's, libcurl's): the secrets the program holds
// masked first (Secrets::mask: a line may show a held password whole, blanks
// and '@' included), then as hideSecretInfo masks it. cutShort: the library
// cut the line short, and no piece of a secret the cut split shows.
std::string hideLineSecrets(std::string line, bool cutShort = false);

// A record that an engine relayed as the content of a JSON string (its "log"
// event), masked as a line: its escapes read, masked as hideSecretInfo masks
// the line it is, and written back as the engine writes a JSON string; none
// when nothing is masked.
std::optional<std::string> hideRecordSecrets(std::string_view record);

// value (a URL, a proxy, a domain or a SIP address as a program holds it,
// JSON escapes decoded) without its user information, by the value's own
// grammar (Sip::userInfoOf): after a display name and its '<', and after
// "sip:", "sips:" or "mailto:" or a URL's "scheme://" (or a leading "//"), a
// user name (empty or not) runs to the first colon, and its password from
// that colon to the value's last '@', whatever either holds. A user name
// alone stays, but a URL's. Every such value that is logged passes through
// it, and so does every other text a page gave that reaches a log.
std::string hideValueUserInfo(std::string value);

// A proxy as a page gave it without all before its last '@': the proxy
// option reads what stands before its host as user information, whatever
// it starts with ("sip:P@host" is user "sip", password "P").
std::string hideProxyUserInfo(std::string value);

// ---- Secrets a program holds ------------------------------------------------
// Every line a program logs (its log file, the engine's "log" events) passes
// once through Secrets::mask() whichever library wrote it: each secret the program
// was given (an account's password, the password in a proxy's, a domain's or a
// URL's user information) is replaced by "*" wherever it stands whole (not
// within a longer word or number), written as it is, with JSON escapes or
// percent-encoded. User names are never held, nor a password that names the
// account it belongs to (namesAddress): held, it would be masked in every
// line about that account; its key and URL forms mask it all the same.

namespace HV {
namespace Secrets {

// A shorter secret is masked by the forms above alone: held, it would mask
// common text, and it is guessed at once anyway.
constexpr std::size_t kMinSize = 4;
// Held at most, the latest ones: the oldest goes first.
constexpr std::size_t kMaxHeld = 256;

// Holds secret for the rest of the process.
void hold(std::string_view secret);
// Whether secret is the user name, or the host of one of the addresses (a
// domain, a proxy, a URL or a SIP address, read by Sip::userInfoOf) or one or
// more of its whole labels ("halvo" and "halvo.test" of "sip.halvo.test").
bool namesAddress(std::string_view secret, std::string_view user, std::initializer_list<std::string_view> addresses);
// Holds the password of value's user information (a URL, proxy, domain or
// SIP address as held), by the grammar hideValueUserInfo reads it with: from
// the colon after its user name to the last '@' of value, whatever it holds;
// the part of it before a '/', '?' or '#'; and what it stands for with its
// "%XX" escapes read (Sip::unescaped). Not held: a user name without
// a password, and a password that is its own user name or names value's
// host, or names the account's (user and addresses, as namesAddress).
void holdUserInfo(std::string_view value, std::string_view user = {},
                  std::initializer_list<std::string_view> addresses = {});
// holdUserInfo, and also the password as the proxy option reads it: from the
// value's first colon to its last '@' ("P" of "sip:P@host").
void holdProxyUserInfo(std::string_view value, std::string_view user = {},
                       std::initializer_list<std::string_view> addresses = {});
// text with every held secret in it replaced by "*" where it stands whole:
// not joined to a letter, digit, '_' or non-ASCII byte on a side where it
// begins or ends with one, as read in that spelling (overlapping ones as
// one); none when it holds none. One linear pass for all secrets held, in
// each spelling the text may use. Every record is masked by it once, where
// it is made (SimpleLogger's records and the library lines that the
// programs hand log4cplus), never again by an appender's layout.
// cutShort: a library cut text short, and a secret's beginning that it ends
// with (standing whole at its start) goes too, as does an escape the cut
// split after one.
std::optional<std::string> mask(std::string_view text, bool cutShort = false);

} // namespace Secrets
} // namespace HV
