#include "HVPlatform.h"

#include "HVSipText.h"

#include <boost/optional.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

bool isJsonBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::size_t skipBlanks(const char* text, std::size_t at, std::size_t size)
{
    while (at < size && isJsonBlank(text[at]))
        ++at;
    return at;
}

using HV::Sip::hexDigitValue;

// One character of a JSON string as a reader decodes it: the code that the
// byte or escape at `at` stands for (a UTF-16 unit for "\uXXXX"; the byte
// itself for a backslash that starts no escape), and the offset after it.
struct JsonCharacter {
    unsigned value;
    std::size_t next;
};

JsonCharacter readJsonCharacter(const char* text, std::size_t at, std::size_t size)
{
    const unsigned char byte = static_cast<unsigned char>(text[at]);
    if (byte != '\\' || at + 1 == size)
        return {byte, at + 1};
    switch (text[at + 1]) {
    case '"': return {'"', at + 2};
    case '\\': return {'\\', at + 2};
    case '/': return {'/', at + 2};
    case 'b': return {'\b', at + 2};
    case 'f': return {'\f', at + 2};
    case 'n': return {'\n', at + 2};
    case 'r': return {'\r', at + 2};
    case 't': return {'\t', at + 2};
    case 'u':
        if (size - at >= 6) {
            unsigned value = 0;
            std::size_t digit = at + 2;
            for (; digit < at + 6; ++digit) {
                const int v = hexDigitValue(text[digit]);
                if (v < 0)
                    break;
                value = value * 16 + static_cast<unsigned>(v);
            }
            if (digit == at + 6)
                return {value, digit};
        }
        break;
    default:
        break;
    }
    return {byte, at + 1};
}

// The offset after the closing quote of a key, written with or without
// escapes, that a JSON reader decodes to `name`, when one starts at the quote
// at `quote`; 0 otherwise.
std::size_t keyEnd(const char* text, std::size_t quote, std::size_t size, const char* name)
{
    std::size_t at = quote + 1;
    for (; *name; ++name) {
        if (at == size)
            return 0;
        const JsonCharacter c = readJsonCharacter(text, at, size);
        if (c.value != static_cast<unsigned char>(*name))
            return 0;
        at = c.next;
    }
    return at < size && text[at] == '"' ? at + 1 : 0;
}

// Offset of the quote that closes a string value starting at `from` (after
// its opening quote): the first quote preceded by an even number of
// backslashes; size when there is none. Each backslash is counted once.
std::size_t closingQuote(const char* text, std::size_t from, std::size_t size)
{
    std::size_t at = from;
    while (at < size) {
        const char* quote = static_cast<const char*>(std::memchr(text + at, '"', size - at));
        if (!quote)
            return size;
        const std::size_t offset = static_cast<std::size_t>(quote - text);
        std::size_t backslashes = 0;
        while (offset - backslashes > at && text[offset - backslashes - 1] == '\\')
            ++backslashes;
        if (backslashes % 2 == 0)
            return offset;
        at = offset + 1;
    }
    return size;
}

// Offset after the bracket that closes the array or object whose opening
// bracket is at `open`, strings skipped whole; size when it is not closed.
std::size_t structuredValueEnd(const char* text, std::size_t open, std::size_t size)
{
    std::size_t depth = 0;
    for (std::size_t at = open; at < size; ++at) {
        switch (text[at]) {
        case '"': at = closingQuote(text, at + 1, size); break;
        case '[':
        case '{': ++depth; break;
        case ']':
        case '}':
            if (--depth == 0)
                return at + 1;
            break;
        default: break;
        }
    }
    return size;
}

// Offset after a value written without quotes or brackets (a number, true,
// false, null or anything else): it ends at a comma, a closing bracket, a
// quote, a blank or a control character.
std::size_t bareValueEnd(const char* text, std::size_t from, std::size_t size)
{
    std::size_t at = from;
    for (; at < size; ++at) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c == ',' || c == ']' || c == '}' || c == '"' || c <= ' ' || c == 0x7F)
            break;
    }
    return at;
}

// Offset of the first byte c in text from `from`; size when there is none.
std::size_t findByte(const char* text, std::size_t from, std::size_t size, char c)
{
    const void* const found = from < size ? std::memchr(text + from, c, size - from) : nullptr;
    return found ? static_cast<std::size_t>(static_cast<const char*>(found) - text) : size;
}

constexpr std::size_t kNone = std::string::npos;

// A copy of a text with ranges replaced, given in order.
class Replacements {
public:
    // expected: the size the copy is likely to reach.
    explicit Replacements(std::string_view text, std::size_t expected = kNone)
        : m_text(text)
        , m_expected(std::min(expected, text.size()))
    {
    }

    void replace(std::size_t begin, std::size_t end, const char* with)
    {
        if (!m_result) {
            m_result.emplace();
            m_result->reserve(m_expected);
        }
        m_result->append(m_text.data() + m_copied, begin - m_copied);
        *m_result += with;
        m_copied = end;
    }

    // The size the copy has up to the text's offset `at`, which lies past the
    // last range replaced.
    std::size_t sizeAt(std::size_t at) const { return (m_result ? m_result->size() : 0) + (at - m_copied); }

    bool any() const { return m_result.has_value(); }

    // At most the first `size` bytes of the copy up to the text's offset
    // `end`, which lies past the last range.
    std::string head(std::size_t end, std::size_t size) const
    {
        std::string copy = m_result ? m_result->substr(0, size) : std::string();
        if (copy.size() < size)
            copy.append(m_text.data() + m_copied, std::min(end - m_copied, size - copy.size()));
        return copy;
    }

    // The whole copy; none when no range was replaced.
    boost::optional<std::string> take()
    {
        if (m_result)
            m_result->append(m_text.data() + m_copied, m_text.size() - m_copied);
        return std::move(m_result);
    }

private:
    std::string_view m_text;
    std::size_t m_expected;
    boost::optional<std::string> m_result;
    std::size_t m_copied = 0; // text before this offset is in m_result
};

// Replaces the value of every key that decodes to "password" by "*", in order,
// until the copy holds `want` bytes that no later value changes (kNone: to
// the end). Returns the offset of text up to which the copy is done: the
// size of text when it was read to its end.
std::size_t hidePasswordValues(std::string_view message, Replacements& masked, std::size_t want)
{
    const char* const text = message.data();
    const std::size_t size = message.size();
    for (std::size_t next = 0;;) {
        // No key starts before `next`; none that starts after `bound` is needed.
        next = std::min(next, size);
        std::size_t bound = size;
        if (want != kNone) {
            const std::size_t has = masked.sizeAt(next);
            bound = has >= want ? next : std::min(size, next + (want - has));
        }
        const std::size_t key = findByte(text, next, bound, '"');
        if (key >= bound)
            return bound;
        const std::size_t afterKey = keyEnd(text, key, size, "password");
        if (afterKey == 0) {
            next = key + 1;
            continue;
        }
        // The key's closing quote may open the next key.
        next = afterKey - 1;
        std::size_t at = skipBlanks(text, afterKey, size);
        if (at == size || text[at] != ':')
            continue;
        at = skipBlanks(text, at + 1, size);
        if (at == size)
            return size;
        std::size_t valueBegin = at;
        std::size_t valueEnd = at;
        if (text[at] == '"') {
            // A string, escapes included, up to its closing quote or the end.
            valueBegin = at + 1;
            valueEnd = closingQuote(text, valueBegin, size);
            next = valueEnd + 1;
        } else {
            // An array or an object whole, else a number or a word.
            const bool structured = text[at] == '[' || text[at] == '{';
            valueEnd = structured ? structuredValueEnd(text, at, size) : bareValueEnd(text, at, size);
            next = valueEnd;
        }
        if (valueEnd > at)
            masked.replace(valueBegin, valueEnd, "*");
    }
}

// The grammar's readings of schemes, for a scheme's bytes in a text.
bool isOpaqueScheme(const char* text, std::size_t length)
{
    return HV::Sip::isOpaqueScheme(std::string_view(text, length));
}

bool isUrlScheme(const char* text, std::size_t length)
{
    return HV::Sip::isUrlScheme(std::string_view(text, length));
}

using HV::Sip::isSchemeByte;

// Bytes that the user-information scan reads; it passes over all others.
// They begin a JSON escape, end a token (a blank, a control character or a
// quote) or an authority ('/', '?', '#'), or are a colon or '@'.
constexpr std::array<bool, 256> urlBytes()
{
    std::array<bool, 256> read{};
    for (unsigned c = 0; c <= ' '; ++c)
        read[c] = true;
    for (const unsigned char c : {'\\', '"', '/', '?', '#', ':', '@', '\x7F'})
        read[c] = true;
    return read;
}
constexpr std::array<bool, 256> kUrlBytes = urlBytes();

// The longest JSON escape ("\uXXXX"): a text cut short may end inside one.
constexpr std::size_t kLongestEscape = 6;

// Removes the user information of every URL-like value of a text, read with
// its JSON escapes, in one pass. An authority starts after a URL's
// "scheme:" and a run of two or more slashes or backslashes, or after a
// token's leading "//" (its user information always goes), or at the start
// of a token, after a '<' and after "sip:", "sips:" or "mailto:" (its user
// information goes when it holds a password: a colon, after a user name
// that may be empty, before the last '@'). After any other word a colon ends
// a user name, whatever follows it ("px:/pw@host").
// Tokens are separated by blanks, control characters and quotes. An escaped
// one (a quote written "\"" in a JSON string, a "\b", a "\u0020") is part of
// the user information as libcurl and pjsip read it up to the '@': it ends
// no authority that has read a password's colon and no '@' yet, nor does a
// blank after it. An authority after slashes ends at '/', '?' or '#'
// (libcurl's end); another one, while it has no '@', goes on past them
// (pjsip's user part may hold them). Within a JSON string (a value is one
// whole) a password runs to the last '@' of the string, whatever it holds:
// once an authority has read a password's colon, nothing before that '@'
// ends it, and before that colon a user name that is no URL's goes on past
// '@', '/', '?' and '#' (the last '@' is found by looking ahead, once per
// string).
class UserInfoScan {
public:
    explicit UserInfoScan(std::string_view text)
        : m_text(text.data())
        , m_size(text.size())
        , m_stripped(text)
    {
    }

    // The whole text stripped; none when nothing was.
    boost::optional<std::string> run()
    {
        scan(kNone, true);
        return m_stripped.take();
    }

    // Reads until the copy holds `want` bytes that nothing later in the text
    // strips, but a user name (shownUpTo) (kNone: to the end); `whole` tells
    // whether the text is all there is. Returns the offset of text up to
    // which the copy is done; when the text ends before, kNone if more of it
    // is needed for `want`, and with `want` kNone the offset up to which
    // what the text holds is done (its end but an authority that may go on).
    std::size_t scan(std::size_t want, bool whole)
    {
        const char* const text = m_text;
        const std::size_t size = m_size;
        m_whole = whole;
        openToken(0);
        std::size_t at = 0;
        while (at < size) {
            while (at < size && !kUrlBytes[static_cast<unsigned char>(text[at])])
                ++at;
            if (want != kNone && m_stripped.sizeAt(shownUpTo(at)) >= want)
                return shownUpTo(at);
            if (at == size)
                break;
            const unsigned char byte = static_cast<unsigned char>(text[at]);
            // An escape that a text cut short may cut is read with more text.
            if (byte == '\\' && !whole && (at + 1 == size || (text[at + 1] == 'u' && size - at < kLongestEscape)))
                break;
            const JsonCharacter c = byte == '\\' ? readJsonCharacter(text, at, size) : JsonCharacter{byte, at + 1};
            if (c.value <= ' ' || c.value == 0x7F || c.value == '"') {
                // Within a JSON string a password goes on past blanks,
                // control characters and quotes, raw or escaped, to the
                // string's last '@'; an escaped one anywhere, and a blank
                // after it, go on to the next '@'. A raw quote of a text
                // opens or closes a string.
                const bool escaped = c.next > at + 1;
                const bool stringEnd = !escaped && c.value == '"';
                if (!stringEnd &&
                    (((escaped || m_inString || m_crossed) && mayHoldPassword()) || runsToALaterAt(c.next))) {
                    m_crossed = true;
                } else {
                    close();
                    openToken(c.next);
                }
                if (stringEnd) {
                    m_inString = !m_inString;
                    m_stringLastAt = kNotLooked;
                }
            } else if ((c.value == '/' && at == m_tokenStart && m_open) ||
                       ((c.value == '/' || c.value == '\\') && at == m_schemeEnd && endsUrlScheme(m_firstColon))) {
                // A URL's "scheme://" (any run of two or more slashes or
                // backslashes, as libcurl reads "http:\\h" and "http:///h"),
                // or a token's leading "//": the authority follows.
                std::size_t end = at;
                std::size_t slashes = 0;
                bool cut = false;
                for (;;) {
                    if (!whole && end < size && text[end] == '\\' &&
                        (end + 1 == size || (text[end + 1] == 'u' && size - end < kLongestEscape))) {
                        cut = true;
                        break;
                    }
                    const JsonCharacter s = end < size ? readJsonCharacter(text, end, size) : JsonCharacter{0, end};
                    if (end == size || !(s.value == '/' || (s.value == '\\' && at != m_tokenStart)))
                        break;
                    end = s.next;
                    ++slashes;
                }
                if (cut || (end == size && !whole))
                    break;
                if (slashes >= 2) {
                    close();
                    open(end, true);
                    at = end;
                    continue;
                }
                if (c.value == '/')
                    pathByte(at, c.next);
            } else if (c.value == '/' || c.value == '?' || c.value == '#') {
                pathByte(at, c.next);
            } else if (c.value == ':') {
                m_schemeEnd = kNone;
                if (m_open && m_firstColon == kNone) {
                    if (!m_schemeRead && isOpaqueScheme(m_text + m_start, at - m_start)) {
                        m_start = c.next;
                    } else {
                        m_firstColon = at;
                        if (!m_schemeRead)
                            m_schemeEnd = c.next;
                    }
                    m_schemeRead = true;
                }
            } else if (c.value == '@' && m_open) {
                m_userInfoEnd = c.next;
            }
            at = c.next;
        }
        if (!whole) {
            if (want == kNone)
                return shownUpTo(at);
            return m_stripped.sizeAt(shownUpTo(at)) >= want ? shownUpTo(at) : kNone;
        }
        close();
        return size;
    }

    const Replacements& copy() const { return m_stripped; }

private:
    void open(std::size_t start, bool afterSlashes)
    {
        m_open = true;
        m_start = start;
        m_afterSlashes = afterSlashes;
        m_schemeRead = afterSlashes;
        m_firstColon = kNone;
        m_userInfoEnd = kNone;
        m_crossed = false;
        m_portDigitsEnd = kNone;
        m_schemeEnd = kNone;
    }

    void openToken(std::size_t start)
    {
        open(start < m_size && m_text[start] == '<' ? start + 1 : start, false);
        // "//" here starts an authority as after a URL scheme's colon.
        m_tokenStart = m_start;
    }

    // '/', '?' or '#' at `at`, `next` after it.
    void pathByte(std::size_t at, std::size_t next)
    {
        if (runsToALaterAt(next) || (mayHoldPassword() && !colonIsPort(at))) {
            // A password may hold them ("u:pw#x@host"): it runs to its '@'.
        } else if (m_open && !m_afterSlashes && laterAtInString(next)) {
            // So may a user name that is no URL's before its colon.
        } else if (at == m_tokenStart || m_afterSlashes || m_userInfoEnd != kNone) {
            close();
        }
    }

    // Whether the colon at `colon`, the open authority's first, ends a URL
    // scheme: the scheme bytes before it (back to the authority's start or
    // to a byte of another kind) name one.
    bool endsUrlScheme(std::size_t colon) const
    {
        std::size_t from = colon;
        while (from > m_start && colon - from <= 5 && isSchemeByte(static_cast<unsigned char>(m_text[from - 1])))
            --from;
        return (from == m_start || !isSchemeByte(static_cast<unsigned char>(m_text[from - 1]))) &&
               isUrlScheme(m_text + from, colon - from);
    }

    // The offset up to which the copy shows what it will show, when the scan
    // has read the text up to `at`: all of it, but the open authority's
    // user information, unless that can only be a user name (of a token
    // with no colon read yet), which a head may show in part.
    std::size_t shownUpTo(std::size_t at) const
    {
        return m_open && (m_afterSlashes || m_firstColon != kNone) ? m_start : at;
    }

    // Whether the open authority has read the colon before a password (after
    // its user name, empty or not).
    bool hasPasswordColon() const { return m_open && m_firstColon != kNone; }

    // Whether it has, and no '@' after it yet. The user name may hold an '@'
    // before it ("alice@dx:pw@host").
    bool mayHoldPassword() const
    {
        return hasPasswordColon() && (m_userInfoEnd == kNone || m_userInfoEnd <= m_firstColon);
    }

    // Whether the open authority has read a password's colon within a JSON
    // string whose last '@' comes at or after `from`: its password runs on to
    // that '@'.
    bool runsToALaterAt(std::size_t from) { return hasPasswordColon() && laterAtInString(from); }

    // Whether the JSON string being read has its last '@' at or after
    // `from`. A string that a text cut short may go on past its end may have
    // one.
    bool laterAtInString(std::size_t from)
    {
        if (!m_inString)
            return false;
        if (m_stringLastAt == kNotLooked)
            m_stringLastAt = lastAtOfString(from);
        return m_stringLastAt != kNone && m_stringLastAt >= from;
    }

    // Offset of the last '@', plain or escaped, of the string being read
    // from `from` on (m_size when the text is cut short before the string
    // ends); kNone when there is none.
    std::size_t lastAtOfString(std::size_t from) const
    {
        const char* const text = m_text;
        const std::size_t end = closingQuote(text, from, m_size);
        if (end == m_size && !m_whole)
            return m_size;
        std::size_t last = kNone;
        for (std::size_t at = from; at < end;) {
            if (text[at] == '@') {
                last = at++;
            } else if (text[at] == '\\') {
                const JsonCharacter c = readJsonCharacter(text, at, end);
                if (c.value == '@')
                    last = at;
                at = c.next;
            } else {
                ++at;
            }
        }
        return last;
    }

    // Whether the open authority's first colon is followed by digits alone up
    // to `at` (a port). Each byte is looked at once per authority.
    bool colonIsPort(std::size_t at)
    {
        if (m_portDigitsEnd == kNone || m_portDigitsEnd < m_firstColon + 1)
            m_portDigitsEnd = m_firstColon + 1;
        while (m_portDigitsEnd < at && m_text[m_portDigitsEnd] >= '0' && m_text[m_portDigitsEnd] <= '9')
            ++m_portDigitsEnd;
        return m_portDigitsEnd >= at && at > m_firstColon + 1;
    }

    void close()
    {
        if (m_open && m_userInfoEnd != kNone && (m_afterSlashes || m_firstColon < m_userInfoEnd))
            m_stripped.replace(m_start, m_userInfoEnd, "");
        m_open = false;
        m_userInfoEnd = kNone;
    }

    const char* m_text;
    std::size_t m_size;
    Replacements m_stripped;
    // The authority being read.
    bool m_open = false;
    bool m_afterSlashes = false;
    bool m_schemeRead = false; // its first colon has been looked at
    std::size_t m_start = 0;
    std::size_t m_firstColon = kNone;
    std::size_t m_userInfoEnd = kNone; // after its last '@'
    bool m_crossed = false;            // it went on past the end of a token
    std::size_t m_portDigitsEnd = kNone; // its first colon's digits end here or later
    std::size_t m_schemeEnd = kNone;     // after its first colon when that may end a URL scheme
    // A text's raw quotes open and close JSON strings.
    bool m_inString = false;
    // The last '@' of the string being read (lastAtOfString), once looked for.
    static constexpr std::size_t kNotLooked = kNone - 1;
    std::size_t m_stringLastAt = kNotLooked;
    bool m_whole = true; // the text is all there is
    // Where the token being read starts: a leading "//" there starts an authority.
    std::size_t m_tokenStart = kNone;
};

// Copy of text without the user information of its URLs; none when it has none.
boost::optional<std::string> hideUserInfo(std::string_view text)
{
    // Without '@', plain or escaped, there is no user information.
    if (!std::memchr(text.data(), '@', text.size()) && !std::memchr(text.data(), '\\', text.size()))
        return boost::none;
    return UserInfoScan(text).run();
}

} // namespace

std::string hideUrlUserInfo(std::string text)
{
    boost::optional<std::string> stripped = hideUserInfo(text);
    return stripped ? std::move(*stripped) : std::move(text);
}

std::string hideValueUserInfo(std::string value)
{
    const HV::Sip::UserInfo info = HV::Sip::userInfoOf(value);
    // A user name alone stays, but a URL's.
    if (info.any() && (info.hasPassword() || info.url))
        value.erase(info.begin, info.end - info.begin);
    return value;
}

std::string hideSecretInfo(const std::string& message)
{
    Replacements masked(message);
    hidePasswordValues(message, masked, kNone);
    boost::optional<std::string> values = masked.take();
    boost::optional<std::string> stripped = hideUserInfo(values ? *values : message);
    if (stripped)
        return std::move(*stripped);
    return values ? std::move(*values) : message;
}

std::string hideSecretInfoHead(std::string_view message, std::size_t size)
{
    // Masked in rounds over a longer part of the message each time, until the
    // head is done: a value or an authority that the part cuts may need more
    // of the message, up to all of it. Each round reads 16 times as much as
    // the last, which keeps the rounds before the last small beside it.
    const auto times = [](std::size_t bytes, std::size_t factor) {
        return bytes > kNone / factor ? kNone : factor * bytes;
    };
    for (std::size_t part = times(std::max<std::size_t>(size, 1), 2);; part = times(part, 16)) {
        Replacements masked(message, part);
        const std::size_t end = hidePasswordValues(message, masked, part);
        const bool whole = end == message.size();
        const bool replaced = masked.any();
        std::string copy;
        if (replaced)
            copy = whole ? std::move(*masked.take()) : masked.head(end, kNone);
        const std::string_view values = replaced ? std::string_view(copy) : message.substr(0, end);
        UserInfoScan stripped(values);
        const std::size_t done = stripped.scan(size, whole);
        if (done != kNone)
            return stripped.copy().head(done, size);
    }
}

namespace HV {
namespace Secrets {
namespace {

// Whether JSON writers write the byte as it is (no escape for it, nor for
// HTML's sake), and whether percent-encoding does (an unreserved byte).
bool keptByJson(unsigned char c)
{
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '/' && c != '<' && c != '>' && c != '&' &&
           c != '\'';
}

bool keptByPercents(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// The longest run of text's bytes that keep(byte) keeps.
std::string_view longestRun(std::string_view text, bool (*keep)(unsigned char))
{
    std::string_view longest;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = at;
        while (end < text.size() && keep(static_cast<unsigned char>(text[end])))
            ++end;
        if (end - at > longest.size())
            longest = text.substr(at, end - at);
        at = end + 1;
    }
    return longest;
}

// One secret; its prefix table (the length of the longest proper prefix of
// text[0..i] that is also its suffix), for a linear search; and the longest
// part of it that a JSON writer, and percent-encoding, write as it is: a
// line without that part holds no such spelling of the secret.
struct Held {
    std::string text;
    std::vector<std::size_t> prefix;
    std::string jsonAnchor;
    std::string percentAnchor;

    explicit Held(std::string_view secret)
        : text(secret)
        , prefix(secret.size(), 0)
        , jsonAnchor(longestRun(secret, keptByJson))
        , percentAnchor(longestRun(secret, keptByPercents))
    {
        for (std::size_t i = 1, k = 0; i < text.size(); ++i) {
            while (k > 0 && text[i] != text[k])
                k = prefix[k - 1];
            if (text[i] == text[k])
                ++k;
            prefix[i] = k;
        }
    }
};

// Whether text holds part (an empty part is everywhere).
bool holds(std::string_view text, const std::string& part)
{
    return part.empty() || ::memmem(text.data(), text.size(), part.data(), part.size()) != nullptr;
}

using HeldList = std::vector<Held>;

struct Registry {
    std::mutex mutex;
    std::shared_ptr<const HeldList> held; // none until the first secret
    std::atomic<bool> any{false};
};

// Never destroyed (lines are logged until the process ends), and in static
// storage: a library unloaded with it, having held nothing, leaves nothing
// on the heap.
Registry& registry()
{
    alignas(Registry) static unsigned char storage[sizeof(Registry)];
    static Registry* const instance = new (storage) Registry;
    return *instance;
}

// How a line may spell a secret's bytes.
enum class Spelling { Raw, Json, Percent };

// Writes code point value as UTF-8 into out; returns the number of bytes.
int putUtf8(unsigned value, unsigned char (&out)[4])
{
    if (value < 0x80) {
        out[0] = static_cast<unsigned char>(value);
        return 1;
    }
    if (value < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | value >> 6);
        out[1] = static_cast<unsigned char>(0x80 | (value & 0x3F));
        return 2;
    }
    if (value < 0x10000) {
        out[0] = static_cast<unsigned char>(0xE0 | value >> 12);
        out[1] = static_cast<unsigned char>(0x80 | (value >> 6 & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (value & 0x3F));
        return 3;
    }
    out[0] = static_cast<unsigned char>(0xF0 | value >> 18);
    out[1] = static_cast<unsigned char>(0x80 | (value >> 12 & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (value >> 6 & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (value & 0x3F));
    return 4;
}

// The bytes that the unit of text at `at` stands for in a spelling (a JSON
// escape, a "%XX", else the byte itself) into out; returns the offset after
// the unit and sets count.
std::size_t decodeUnit(std::string_view text, std::size_t at, Spelling spelling, unsigned char (&out)[4], int& count)
{
    const char* const data = text.data();
    const std::size_t size = text.size();
    const unsigned char byte = static_cast<unsigned char>(data[at]);
    if (spelling == Spelling::Json && byte == '\\') {
        JsonCharacter c = readJsonCharacter(data, at, size);
        if (c.next > at + 1) {
            unsigned value = c.value;
            // A surrogate pair is one character.
            if (c.next == at + kLongestEscape && value >= 0xD800 && value < 0xDC00 && c.next < size &&
                data[c.next] == '\\') {
                const JsonCharacter low = readJsonCharacter(data, c.next, size);
                if (low.next == c.next + kLongestEscape && low.value >= 0xDC00 && low.value < 0xE000) {
                    value = 0x10000 + ((value - 0xD800) << 10) + (low.value - 0xDC00);
                    c.next = low.next;
                }
            }
            count = putUtf8(value, out);
            return c.next;
        }
    }
    if (spelling == Spelling::Percent && byte == '%' && size - at > 2) {
        const int high = hexDigitValue(data[at + 1]);
        const int low = hexDigitValue(data[at + 2]);
        if (high >= 0 && low >= 0) {
            out[0] = static_cast<unsigned char>(high * 16 + low);
            count = 1;
            return at + 3;
        }
    }
    out[0] = byte;
    count = 1;
    return at + 1;
}

using Range = std::pair<std::size_t, std::size_t>;

// Whether a byte may belong to a word or a number (a letter, a digit, '_' or
// a byte of a non-ASCII character).
bool isWordByte(int byte)
{
    const int lower = byte | 0x20;
    return (byte >= '0' && byte <= '9') || (lower >= 'a' && lower <= 'z') || byte == '_' || byte >= 0x80;
}

// Adds the ranges of text that spell secret where it stands whole, read in
// that spelling: no letter, digit, '_' or non-ASCII byte joins it on a side
// where it begins or ends with one. Overlapping ones included, in one pass.
// trail, when given: where the longest beginning of secret that text ends
// with starts (the size of text when it ends with none) and the byte read
// before it (-1: none).
void find(std::string_view text, Spelling spelling, const Held& secret, std::vector<Range>& found,
          std::pair<std::size_t, int>* trail = nullptr)
{
    const std::size_t length = secret.text.size();
    const bool wordStart = isWordByte(static_cast<unsigned char>(secret.text.front()));
    const bool wordEnd = isWordByte(static_cast<unsigned char>(secret.text.back()));
    // The offset in text of the unit of each of the last `length` bytes read,
    // and the byte read before it (-1: none), in a ring whose next slot is
    // `slot`; kept only for the bytes of a match in progress, which are all a
    // match can start at.
    std::vector<std::pair<std::size_t, int>> starts(length);
    std::size_t slot = 0;
    std::size_t matched = 0;
    int last = -1;
    // A match whose end waits for the byte after it.
    std::optional<Range> ending;
    for (std::size_t at = 0; at < text.size();) {
        unsigned char bytes[4];
        int count = 0;
        const std::size_t next = decodeUnit(text, at, spelling, bytes, count);
        for (int i = 0; i < count; ++i) {
            const char byte = static_cast<char>(bytes[i]);
            if (ending) {
                if (!(wordEnd && isWordByte(bytes[i])))
                    found.push_back(*ending);
                ending.reset();
            }
            while (matched > 0 && secret.text[matched] != byte)
                matched = secret.prefix[matched - 1];
            if (secret.text[matched] == byte)
                ++matched;
            if (matched > 0)
                starts[slot] = {at, last};
            last = bytes[i];
            slot = slot + 1 == length ? 0 : slot + 1;
            if (matched == length) {
                // The oldest slot, the next one to be written, holds the start.
                if (!(wordStart && isWordByte(starts[slot].second)))
                    ending = Range(starts[slot].first, next);
                matched = secret.prefix[length - 1];
            }
        }
        at = next;
    }
    if (ending)
        found.push_back(*ending);
    if (trail)
        *trail = matched == 0 ? std::pair<std::size_t, int>(text.size(), last)
                              : starts[(slot + length - matched) % length];
}

// The length of the unit that text ends within when a cut split it, in a
// spelling: a JSON escape's beginning ("\\", "\\u", up to "\\uXXX"), a "%"
// or "%X"; 0 when it ends with a whole one.
std::size_t partialUnit(std::string_view text, Spelling spelling)
{
    const std::size_t size = text.size();
    if (spelling == Spelling::Percent) {
        for (std::size_t length = 1; length <= 2 && length <= size; ++length) {
            if (text[size - length] == '%' && (length == 1 || hexDigitValue(text[size - 1]) >= 0))
                return length;
        }
        return 0;
    }
    if (spelling != Spelling::Json)
        return 0;
    for (std::size_t length = 1; length < kLongestEscape && length <= size; ++length) {
        const std::size_t at = size - length;
        if (text[at] != '\\')
            continue;
        // It begins an escape when the backslashes before it come in pairs.
        std::size_t before = 0;
        while (before < at && text[at - before - 1] == '\\')
            ++before;
        if (before % 2 != 0 || (length > 1 && text[at + 1] != 'u'))
            return 0;
        for (std::size_t digit = at + 2; digit < size; ++digit) {
            if (hexDigitValue(text[digit]) < 0)
                return 0;
        }
        return length;
    }
    return 0;
}

// find() in each spelling a line that a library cut short may use, and the
// beginning of secret that it ends with, where that stands whole at its
// start; an escape the cut split at its end goes on with the beginning, or
// stands for one alone.
void findInCut(std::string_view text, const Held& secret, bool escapes, bool percents, std::vector<Range>& found)
{
    for (const Spelling spelling : {Spelling::Raw, Spelling::Json, Spelling::Percent}) {
        if ((spelling == Spelling::Json && !escapes) || (spelling == Spelling::Percent && !percents))
            continue;
        const std::string_view whole = text.substr(0, text.size() - partialUnit(text, spelling));
        std::pair<std::size_t, int> trail;
        find(whole, spelling, secret, found, &trail);
        const auto [start, before] = trail;
        const bool begun = start < whole.size() || whole.size() < text.size();
        if (begun && !(isWordByte(static_cast<unsigned char>(secret.text.front())) && isWordByte(before)))
            found.emplace_back(start, text.size());
    }
}

// The text a JSON string's content (no quotes) stands for, its escapes
// read; a backslash that starts no escape stays.
std::string decodedJsonString(std::string_view content)
{
    std::string text;
    text.reserve(content.size());
    for (std::size_t at = 0; at < content.size();) {
        unsigned char bytes[4];
        int count = 0;
        at = decodeUnit(content, at, Spelling::Json, bytes, count);
        text.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(count));
    }
    return text;
}

// The content of a JSON string that holds text, as the engine writes one:
// '"', '\\', '/' and control characters escaped, every other byte as it is.
std::string encodedJsonString(std::string_view text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string content;
    content.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
        case '\b': content += "\\b"; break;
        case '\t': content += "\\t"; break;
        case '\n': content += "\\n"; break;
        case '\f': content += "\\f"; break;
        case '\r': content += "\\r"; break;
        case '"': content += "\\\""; break;
        case '/': content += "\\/"; break;
        case '\\': content += "\\\\"; break;
        default:
            if (byte < 0x20) {
                content += "\\u00";
                content += kHex[byte >> 4];
                content += kHex[byte & 0x0F];
            } else {
                content += c;
            }
        }
    }
    return content;
}

std::shared_ptr<const HeldList> snapshot()
{
    Registry& held = registry();
    std::lock_guard<std::mutex> lock(held.mutex);
    return held.held;
}

} // namespace

void hold(std::string_view secret)
{
    if (secret.size() < kMinSize)
        return;
    Registry& held = registry();
    std::lock_guard<std::mutex> lock(held.mutex);
    static const HeldList none;
    const HeldList& known = held.held ? *held.held : none;
    for (const Held& one : known)
        if (one.text == secret)
            return;
    auto list = std::make_shared<HeldList>();
    list->reserve(std::min(known.size() + 1, kMaxHeld));
    const std::size_t keep = std::min(known.size(), kMaxHeld - 1);
    list->insert(list->end(), known.end() - static_cast<std::ptrdiff_t>(keep), known.end());
    list->emplace_back(secret);
    held.held = std::move(list);
    held.any.store(true, std::memory_order_release);
}

std::string hostOf(std::string_view address)
{
    const std::string bare = hideValueUserInfo(std::string(address));
    std::string_view rest = bare;
    const std::size_t angle = rest.find('<');
    if (angle != std::string_view::npos)
        rest.remove_prefix(angle + 1);
    // A scheme: one that a SIP address's user part follows, or one before
    // slashes.
    const std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        const std::string_view scheme = rest.substr(0, colon);
        const bool isScheme = std::all_of(scheme.begin(), scheme.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        });
        const bool slashes = colon + 1 < rest.size() && (rest[colon + 1] == '/' || rest[colon + 1] == '\\');
        if (isScheme && (slashes || isOpaqueScheme(scheme.data(), scheme.size())))
            rest.remove_prefix(colon + 1);
    }
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
        rest.remove_prefix(1);
    // The authority; the host after its last '@' (a user name's).
    rest = rest.substr(0, std::min(rest.size(), rest.find_first_of("/\\?#;>, \t\r\n\"")));
    const std::size_t at = rest.rfind('@');
    if (at != std::string_view::npos)
        rest.remove_prefix(at + 1);
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        return std::string(close == std::string_view::npos ? rest : rest.substr(0, close + 1));
    }
    return std::string(rest.substr(0, std::min(rest.size(), rest.find(':'))));
}

namespace {

// Whether part is host, or one or more of its labels ("halvo", "halvo.test"
// of "sip.halvo.test").
bool isLabelsOf(std::string_view part, std::string_view host)
{
    for (std::size_t at = host.find(part); !part.empty() && at != std::string_view::npos;
         at = host.find(part, at + 1)) {
        const std::size_t end = at + part.size();
        if ((at == 0 || host[at - 1] == '.') && (end == host.size() || host[end] == '.'))
            return true;
    }
    return false;
}

} // namespace

bool namesAddress(std::string_view secret, std::string_view user, std::initializer_list<std::string_view> addresses)
{
    if (secret.empty())
        return false;
    if (secret == user)
        return true;
    for (const std::string_view address : addresses) {
        if (isLabelsOf(secret, hostOf(address)))
            return true;
    }
    return false;
}

void holdUserInfo(std::string_view value, std::string_view user, std::initializer_list<std::string_view> addresses)
{
    const HV::Sip::UserInfo info = HV::Sip::userInfoOf(value);
    // A user name alone is never held.
    if (!info.hasPassword())
        return;
    const std::string_view name = value.substr(info.begin, info.colon - info.begin);
    const std::string_view password = value.substr(info.colon + 1, info.end - 1 - (info.colon + 1));
    // Also the part a URL reader takes for the password when it ends the
    // authority at '/', '?' or '#', and what the password stands for where
    // its escapes are read (pjsip writes "p%41ss" back as "pAss").
    const std::string plain = HV::Sip::unescaped(password);
    for (const std::string_view secret :
         {password, password.substr(0, password.find_first_of("/?#")), std::string_view(plain)}) {
        if (!namesAddress(secret, name, {value}) && !namesAddress(secret, user, addresses))
            hold(secret);
    }
}

std::optional<std::string> mask(std::string_view text, bool cutShort)
{
    if (!registry().any.load(std::memory_order_acquire) || text.empty())
        return std::nullopt;
    const std::shared_ptr<const HeldList> held = snapshot();
    const bool escapes = std::memchr(text.data(), '\\', text.size()) != nullptr;
    const bool percents = std::memchr(text.data(), '%', text.size()) != nullptr;
    std::vector<Range> found;
    for (const Held& secret : *held) {
        if (cutShort) {
            findInCut(text, secret, escapes, percents, found);
            continue;
        }
        if (holds(text, secret.text))
            find(text, Spelling::Raw, secret, found);
        if (escapes && holds(text, secret.jsonAnchor))
            find(text, Spelling::Json, secret, found);
        if (percents && holds(text, secret.percentAnchor))
            find(text, Spelling::Percent, secret, found);
    }
    if (found.empty())
        return std::nullopt;
    std::sort(found.begin(), found.end());
    std::string masked;
    masked.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t i = 0; i < found.size();) {
        const std::size_t begin = found[i].first;
        std::size_t end = found[i].second;
        for (++i; i < found.size() && found[i].first <= end; ++i)
            end = std::max(end, found[i].second);
        masked.append(text.data() + copied, begin - copied);
        masked += '*';
        copied = end;
    }
    masked.append(text.data() + copied, text.size() - copied);
    return masked;
}

} // namespace Secrets
} // namespace HV

std::string hideLineSecrets(std::string line, bool cutShort)
{
    std::optional<std::string> masked = HV::Secrets::mask(line, cutShort);
    std::string text = masked ? std::move(*masked) : std::move(line);
    if (!cutShort)
        return hideUrlUserInfo(std::move(text));
    // What the cut may have split, an authority that may hold a password
    // and a JSON escape, is withheld whole.
    UserInfoScan scan(text);
    const std::size_t shown = scan.scan(kNone, false);
    std::string head = scan.copy().head(shown, kNone);
    if (shown < text.size())
        head += '*';
    return head;
}

std::optional<std::string> hideRecordSecrets(std::string_view record)
{
    const std::string line = HV::Secrets::decodedJsonString(record);
    const std::string masked = hideSecretInfo(line);
    if (masked == line)
        return std::nullopt;
    return HV::Secrets::encodedJsonString(masked);
}
