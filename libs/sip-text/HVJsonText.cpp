#include "HVMasking.h"

#include "HVJsonString.h"
#include "HVSipText.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The bytes that string() looks at: the quote, the backslash, '@' and
// control characters; it passes over all others.
constexpr std::array<bool, 256> stringBytes()
{
    std::array<bool, 256> read{};
    for (unsigned c = 0; c < 0x20; ++c)
        read[c] = true;
    read['"'] = read['\\'] = read['@'] = true;
    return read;
}
constexpr std::array<bool, 256> kStringBytes = stringBytes();

// What a key names for the masking.
enum class Key { Other, Password, Proxy };

// Reads JSON's grammar over a text, one byte after the other; the open
// arrays and objects on a stack of their own, so that any nesting is read in
// constant stack space. Given a copy to make, it masks the text as it reads
// it (maskedJson), up to `want` bytes of the copy.
class JsonReader {
public:
    explicit JsonReader(std::string_view text, std::string* copy = nullptr, std::size_t want = 0)
        : m_text(text)
        , m_copy(copy)
        , m_want(want)
    {
    }

    bool isOneValue()
    {
        skipBlanks();
        if (!value())
            return false;
        while (!m_open.empty()) {
            skipBlanks();
            if (!step())
                return false;
        }
        skipBlanks();
        if (m_at != m_text.size())
            return false;
        copyTo(m_at);
        return true;
    }

private:
    // Within the innermost open array or object: its end, or its next
    // member (after a comma but for the first).
    bool step()
    {
        if (peek() == (m_open.back() == '{' ? '}' : ']')) {
            ++m_at;
            m_open.pop_back();
            m_first = false;
            // A password's array or object goes whole.
            if (m_open.size() < m_maskedDepth) {
                m_maskedDepth = 0;
                replace(m_maskedFrom, m_at, "\"*\"");
            }
            return true;
        }
        if (!m_first) {
            if (peek() != ',')
                return false;
            ++m_at;
            skipBlanks();
        }
        m_first = false;
        if (m_open.back() == '{') {
            const std::size_t key = m_at;
            if (peek() != '"' || !string())
                return false;
            m_key = keyOf(key);
            if (m_mayHoldUserInfo)
                maskString(key, false);
            skipBlanks();
            if (peek() != ':')
                return false;
            ++m_at;
            skipBlanks();
        }
        return value();
    }

    // One value read whole, and masked; an array or object is opened.
    bool value()
    {
        const Key key = std::exchange(m_key, Key::Other);
        const std::size_t start = m_at;
        const char c = peek();
        if (c == '"') {
            if (!string())
                return false;
            if (key == Key::Password)
                replace(start, m_at, "\"*\"");
            else if (m_mayHoldUserInfo)
                maskString(start, key == Key::Proxy);
            return true;
        }
        if (c == '[' || c == '{') {
            ++m_at;
            m_open.push_back(c);
            m_first = true;
            if (key == Key::Password && m_maskedDepth == 0) {
                m_maskedFrom = start;
                m_maskedDepth = m_open.size();
            }
            return true;
        }
        if (!(c == '-' || isDigit(c) ? number() : word("true") || word("false") || word("null")))
            return false;
        if (key == Key::Password)
            replace(start, m_at, "\"*\"");
        return true;
    }

    // Reads a string; m_mayHoldUserInfo tells whether it may hold user
    // information (it holds an '@' or an escape).
    bool string()
    {
        m_mayHoldUserInfo = false;
        for (++m_at; m_at < m_text.size(); ++m_at) {
            const char c = m_text[m_at];
            if (!kStringBytes[static_cast<unsigned char>(c)])
                continue;
            if (c == '"') {
                ++m_at;
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c == '@')
                m_mayHoldUserInfo = true;
            if (c != '\\')
                continue;
            m_mayHoldUserInfo = true;
            if (++m_at == m_text.size())
                return false;
            const char escape = m_text[m_at];
            if (escape == 'u') {
                for (int digit = 0; digit < 4; ++digit) {
                    if (++m_at == m_text.size() || HV::Sip::hexDigitValue(m_text[m_at]) < 0)
                        return false;
                }
            } else if (!std::strchr("\"\\/bfnrt", escape) || escape == '\0') {
                return false;
            }
        }
        return false;
    }

    bool number()
    {
        if (peek() == '-')
            ++m_at;
        if (peek() == '0')
            ++m_at;
        else if (!digits())
            return false;
        if (peek() == '.') {
            ++m_at;
            if (!digits())
                return false;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++m_at;
            if (peek() == '+' || peek() == '-')
                ++m_at;
            if (!digits())
                return false;
        }
        return true;
    }

    // One or more digits.
    bool digits()
    {
        const std::size_t from = m_at;
        while (isDigit(peek()))
            ++m_at;
        return m_at > from;
    }

    bool word(std::string_view name)
    {
        if (m_text.substr(m_at, name.size()) != name)
            return false;
        m_at += name.size();
        return true;
    }

    void skipBlanks()
    {
        while (isBlank(peek()))
            ++m_at;
    }

    // The byte to read; '\0' at the end (where none of JSON's is).
    char peek() const { return m_at < m_text.size() ? m_text[m_at] : '\0'; }

    // What the key that ends before m_at, starting at `quote`, names.
    Key keyOf(std::size_t quote) const
    {
        // A key past the head is not read: nothing of its value is shown.
        if (!m_copy || m_maskedDepth != 0 || isPastHead(quote))
            return Key::Other;
        const std::string_view content = m_text.substr(quote + 1, m_at - quote - 2);
        // Spelled with escapes, it is read as the engine reads it.
        if (content == "password" || (m_mayHoldUserInfo && HV::JsonString::decodesTo(content, "password")))
            return Key::Password;
        return content == "proxy" || (m_mayHoldUserInfo && HV::JsonString::decodesTo(content, "proxy")) ? Key::Proxy
                                                                                                      : Key::Other;
    }

    // The string that ends before m_at, starting at `quote`, masked as the
    // value it holds.
    void maskString(std::size_t quote, bool proxy)
    {
        if (!m_copy || m_maskedDepth != 0 || isPastHead(quote))
            return;
        const std::size_t end = m_at - 1;
        if (const std::optional<std::string> masked =
                HV::JsonString::masked(m_text.substr(quote + 1, end - quote - 1), proxy))
            replace(quote + 1, end, *masked);
    }

    // Whether the copy is done before the text's offset `at`.
    bool isPastHead(std::size_t at) const { return m_copy->size() + (at - m_copied) >= m_want; }

    // The text up to `at` into the copy, as much as it wants.
    void copyTo(std::size_t at)
    {
        if (!m_copy)
            return;
        if (m_copy->size() < m_want)
            m_copy->append(m_text.data() + m_copied, std::min(at - m_copied, m_want - m_copy->size()));
        m_copied = at;
    }

    // The text from `begin` to `end` into the copy as `with`.
    void replace(std::size_t begin, std::size_t end, std::string_view with)
    {
        if (!m_copy || m_maskedDepth != 0)
            return;
        copyTo(begin);
        if (m_copy->size() < m_want)
            m_copy->append(with.substr(0, m_want - m_copy->size()));
        m_copied = end;
    }

    std::string_view m_text;
    std::size_t m_at = 0;
    std::vector<char> m_open;
    bool m_first = false; // the innermost open one has no member yet
    // The masked copy, and the bytes of it wanted.
    std::string* m_copy;
    std::size_t m_want;
    std::size_t m_copied = 0; // the text before it is in the copy
    Key m_key = Key::Other;   // of the value to read
    bool m_mayHoldUserInfo = false;   // set by string()
    // A password's array or object being read: where it starts, and the
    // depth of the open ones with it.
    std::size_t m_maskedFrom = 0;
    std::size_t m_maskedDepth = 0;
};

} // namespace

bool isJsonText(std::string_view text)
{
    return JsonReader(text).isOneValue();
}

std::optional<std::string> maskedJson(std::string_view message, std::size_t size)
{
    std::string copy;
    copy.reserve(std::min(message.size(), size));
    if (!JsonReader(message, &copy, size).isOneValue())
        return std::nullopt;
    return copy;
}
