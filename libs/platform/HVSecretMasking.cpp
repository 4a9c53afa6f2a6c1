#include "HVPlatform.h"

#include <boost/optional.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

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

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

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

// URI schemes whose user part follows the colon without "//"
// ("sip:alice@host"); the colon after one of them is no password's.
constexpr std::string_view kOpaqueSchemes[] = {"sip", "sips", "mailto"};

bool isOpaqueScheme(const char* text, std::size_t length)
{
    for (const std::string_view scheme : kOpaqueSchemes) {
        if (scheme.size() != length)
            continue;
        std::size_t i = 0;
        while (i < length && (static_cast<unsigned char>(text[i]) | 0x20) == static_cast<unsigned char>(scheme[i]))
            ++i;
        if (i == length)
            return true;
    }
    return false;
}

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

// How a text is read for user information: a text (a message or a log
// line), or one value as a program holds it, JSON escapes decoded, whose
// quotes, blanks and control characters count as escaped ones.
enum class Reading { Text, Value };

// Removes the user information of every URL-like value of a text, read with
// its JSON escapes, in one pass. An authority starts after "scheme:" and any
// run of slashes or backslashes, or after a token's leading "//" (its user
// information always goes), or at the start of a token, after a '<' and after
// "sip:", "sips:" or "mailto:" (its user information goes when it holds a
// password: a colon before the last '@').
// Tokens are separated by blanks, control characters and quotes. An escaped
// one (a quote written "\"" in a JSON string, a "\b", a "\u0020") is part of
// the user information as libcurl and pjsip read it up to the '@': it ends
// no authority that has read a password's colon and no '@' yet, nor does a
// blank after it (the rest of the same JSON string). An authority
// after slashes ends at '/', '?' or '#' (libcurl's end); another one, while
// it has no '@', goes on past them (pjsip's user part may hold them).
class UserInfoScan {
public:
    UserInfoScan(std::string_view text, Reading reading)
        : m_text(text.data()), m_size(text.size()), m_reading(reading), m_stripped(text)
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
    // which the copy is done; kNone when the text ends before and more of it
    // is needed.
    std::size_t scan(std::size_t want, bool whole)
    {
        const char* const text = m_text;
        const std::size_t size = m_size;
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
                // An escaped one goes on where a password may, and so does a
                // blank after it (a JSON writer may leave blanks in a string
                // as they are); in a value, every one is as if escaped.
                const bool escaped = c.next > at + 1 || m_reading == Reading::Value;
                const bool inString = escaped || (m_crossed && c.value != '"');
                if (inString && mayHoldPassword()) {
                    m_crossed = true;
                } else {
                    close();
                    openToken(c.next);
                }
            } else if ((c.value == '/' || c.value == '\\') && (at == m_colonEnd || at == m_slashEnd)) {
                // After a colon, any run of slashes and backslashes, as libcurl
                // reads "http:/h", "http:///h" and "http:\\h": the authority
                // follows the last of them.
                close();
                open(c.next, true);
                m_slashEnd = c.next;
            } else if (c.value == '/' && at == m_tokenSlashEnd) {
                // A token's leading "//".
                close();
                open(c.next, true);
            } else if (c.value == '/' || c.value == '?' || c.value == '#') {
                if (at == m_tokenStart) {
                    close();
                    if (c.value == '/')
                        m_tokenSlashEnd = c.next;
                } else if (m_afterSlashes || m_userInfoEnd != kNone) {
                    close();
                }
            } else if (c.value == ':') {
                m_colonEnd = c.next;
                if (m_open && m_firstColon == kNone) {
                    if (!m_schemeRead && isOpaqueScheme(m_text + m_start, at - m_start))
                        m_start = c.next;
                    else
                        m_firstColon = at;
                    m_schemeRead = true;
                }
            } else if (c.value == '@' && m_open) {
                m_userInfoEnd = c.next;
            }
            at = c.next;
        }
        if (!whole)
            return want != kNone && m_stripped.sizeAt(shownUpTo(at)) >= want ? shownUpTo(at) : kNone;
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
    }

    void openToken(std::size_t start)
    {
        open(start < m_size && m_text[start] == '<' ? start + 1 : start, false);
        // "//" here starts an authority as after a scheme's colon.
        m_tokenStart = m_start;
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
    // a user name, or any colon after slashes) and no '@' yet.
    bool mayHoldPassword() const
    {
        return m_open && m_userInfoEnd == kNone && m_firstColon != kNone &&
               (m_afterSlashes || m_firstColon > m_start);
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
    Reading m_reading;
    Replacements m_stripped;
    // The authority being read.
    bool m_open = false;
    bool m_afterSlashes = false;
    bool m_schemeRead = false; // its first colon has been looked at
    std::size_t m_start = 0;
    std::size_t m_firstColon = kNone;
    std::size_t m_userInfoEnd = kNone; // after its last '@'
    bool m_crossed = false;            // it went on past the end of a token
    // Where a run of slashes after a colon may begin or go on: after the last
    // colon, after the last slash of the run.
    std::size_t m_colonEnd = kNone;
    std::size_t m_slashEnd = kNone;
    // Where a token's leading "//" may begin or go on.
    std::size_t m_tokenStart = kNone;
    std::size_t m_tokenSlashEnd = kNone;
};

// Copy of text without the user information of its URLs; none when it has none.
boost::optional<std::string> hideUserInfo(std::string_view text, Reading reading)
{
    // Without '@', plain or escaped, there is no user information.
    if (!std::memchr(text.data(), '@', text.size()) && !std::memchr(text.data(), '\\', text.size()))
        return boost::none;
    return UserInfoScan(text, reading).run();
}

} // namespace

std::string hideUrlUserInfo(std::string text)
{
    boost::optional<std::string> stripped = hideUserInfo(text, Reading::Text);
    return stripped ? std::move(*stripped) : std::move(text);
}

std::string hideValueUserInfo(std::string value)
{
    boost::optional<std::string> stripped = hideUserInfo(value, Reading::Value);
    return stripped ? std::move(*stripped) : std::move(value);
}

std::string hideSecretInfo(const std::string& message)
{
    Replacements masked(message);
    hidePasswordValues(message, masked, kNone);
    boost::optional<std::string> values = masked.take();
    boost::optional<std::string> stripped = hideUserInfo(values ? *values : message, Reading::Text);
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
        UserInfoScan stripped(values, Reading::Text);
        const std::size_t done = stripped.scan(size, whole);
        if (done != kNone)
            return stripped.copy().head(done, size);
    }
}
