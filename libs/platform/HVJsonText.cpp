#include "HVPlatform.h"

#include <cstring>
#include <vector>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads JSON's grammar over a text, one byte after the other; the open
// arrays and objects on a stack of their own, so that any nesting is read in
// constant stack space.
class JsonReader {
public:
    explicit JsonReader(std::string_view text) : m_text(text) {}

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
        return m_at == m_text.size();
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
            if (peek() != '"' || !string())
                return false;
            skipBlanks();
            if (peek() != ':')
                return false;
            ++m_at;
            skipBlanks();
        }
        return value();
    }

    // One value read whole; an array or object is opened.
    bool value()
    {
        const char c = peek();
        if (c == '"')
            return string();
        if (c == '[' || c == '{') {
            ++m_at;
            m_open.push_back(c);
            m_first = true;
            return true;
        }
        if (c == '-' || isDigit(c))
            return number();
        return word("true") || word("false") || word("null");
    }

    bool string()
    {
        for (++m_at; m_at < m_text.size(); ++m_at) {
            const char c = m_text[m_at];
            if (c == '"') {
                ++m_at;
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\')
                continue;
            if (++m_at == m_text.size())
                return false;
            const char escape = m_text[m_at];
            if (escape == 'u') {
                for (int digit = 0; digit < 4; ++digit) {
                    if (++m_at == m_text.size() || !isHexDigit(m_text[m_at]))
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

    std::string_view m_text;
    std::size_t m_at = 0;
    std::vector<char> m_open;
    bool m_first = false; // the innermost open one has no member yet
};

} // namespace

bool isJsonText(std::string_view text)
{
    return JsonReader(text).isOneValue();
}
