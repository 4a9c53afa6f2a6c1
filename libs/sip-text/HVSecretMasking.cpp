#include "HVMasking.h"

#include "HVJsonString.h"
#include "HVSipText.h"

#include <algorithm>
#include <atomic>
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


// The longest JSON escape ("\uXXXX"): a text cut short may end inside one.
constexpr std::size_t kLongestEscape = 6;

} // namespace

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
};

// Whether any secret is held: constant-initialized, so that a line of a
// program that holds none is passed by one load.
std::atomic<bool> g_anyHeld{false};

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
    g_anyHeld.store(true, std::memory_order_release);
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

// Holds a user information's password as it stands; also the part a URL
// reader takes for it when it ends the authority at '/', '?' or '#', and what
// it stands for where its escapes are read (pjsip writes "p%41ss" back as
// "pAss"); none that names the value or the account.
void holdPassword(std::string_view name, std::string_view password, std::string_view value, std::string_view user,
                  std::initializer_list<std::string_view> addresses)
{
    const std::string plain = Sip::unescaped(password);
    for (const std::string_view secret :
         {password, password.substr(0, password.find_first_of("/?#")), std::string_view(plain)}) {
        if (!namesAddress(secret, name, {value}) && !namesAddress(secret, user, addresses))
            hold(secret);
    }
}

} // namespace

bool namesAddress(std::string_view secret, std::string_view user, std::initializer_list<std::string_view> addresses)
{
    if (secret.empty())
        return false;
    if (secret == user)
        return true;
    for (const std::string_view address : addresses) {
        // The host after the user information, else after the scheme, '<' or "//".
        const Sip::UserInfo info = Sip::userInfoOf(address);
        std::string_view rest = address.substr(info.any() ? info.end : info.host);
        rest = rest.substr(0, rest.find_first_of("/\\?#;>, \t\r\n\""));
        if (isLabelsOf(secret, Sip::hostOf(rest)))
            return true;
    }
    return false;
}

void holdUserInfo(std::string_view value, std::string_view user, std::initializer_list<std::string_view> addresses)
{
    const Sip::UserInfo info = Sip::userInfoOf(value);
    // A user name alone is never held.
    if (info.hasPassword())
        holdPassword(value.substr(info.begin, info.colon - info.begin),
                     value.substr(info.colon + 1, info.end - 1 - (info.colon + 1)), value, user, addresses);
}

void holdProxyUserInfo(std::string_view value, std::string_view user,
                       std::initializer_list<std::string_view> addresses)
{
    holdUserInfo(value, user, addresses);
    const std::size_t at = value.rfind('@');
    const std::size_t colon = value.find(':');
    if (at != std::string_view::npos && colon < at)
        holdPassword(value.substr(0, colon), value.substr(colon + 1, at - colon - 1), value, user, addresses);
}

std::optional<std::string> mask(std::string_view text, bool cutShort)
{
    if (!g_anyHeld.load(std::memory_order_acquire) || text.empty())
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

namespace HV {
namespace JsonString {

std::string decoded(std::string_view content)
{
    std::string text;
    text.reserve(content.size());
    for (std::size_t at = 0; at < content.size();) {
        unsigned char bytes[4];
        int count = 0;
        at = Secrets::decodeUnit(content, at, Secrets::Spelling::Json, bytes, count);
        text.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(count));
    }
    return text;
}

std::string encoded(std::string_view text)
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

bool decodesTo(std::string_view content, std::string_view name)
{
    return content == name || (std::memchr(content.data(), '\\', content.size()) && decoded(content) == name);
}

std::optional<std::string> masked(std::string_view content, bool proxy)
{
    const bool escapes = std::memchr(content.data(), '\\', content.size()) != nullptr;
    // Without an '@', plain or escaped, there is no user information.
    if (!escapes && !std::memchr(content.data(), '@', content.size()))
        return std::nullopt;
    std::string value = escapes ? decoded(content) : std::string(content);
    const std::size_t size = value.size();
    value = proxy ? hideProxyUserInfo(std::move(value)) : hideValueUserInfo(std::move(value));
    if (value.size() == size)
        return std::nullopt;
    return escapes ? encoded(value) : std::move(value);
}

} // namespace JsonString
} // namespace HV

std::string hideValueUserInfo(std::string value)
{
    // Without an '@' there is no user information.
    if (!std::memchr(value.data(), '@', value.size()))
        return value;
    const HV::Sip::UserInfo info = HV::Sip::userInfoOf(value);
    // A user name alone stays, but a URL's.
    if (info.any() && (info.hasPassword() || info.url))
        value.erase(info.begin, info.end - info.begin);
    return value;
}

std::string hideProxyUserInfo(std::string value)
{
    const std::size_t at = value.rfind('@');
    if (at != std::string::npos)
        value.erase(0, at + 1);
    return value;
}

namespace {

// A blank, a control character or a quote.
bool endsToken(unsigned char c) { return c <= ' ' || c == 0x7F || c == '"'; }

// Whether a token that a cut may have split may hold the beginning of a user
// information (a colon, "//") or of a JSON escape.
bool mayBeSplit(std::string_view token) { return token.find_first_of(":/\\") != std::string_view::npos; }

bool isJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

} // namespace

std::string hideSecretInfo(std::string_view text, bool cutShort)
{
    const char* const data = text.data();
    const std::size_t size = text.size();
    std::string copy;
    std::size_t copied = 0;
    const auto replace = [&](std::size_t begin, std::size_t end, std::string_view with) {
        copy.append(data + copied, begin - copied);
        copy += with;
        copied = end;
    };
    // A "password" key and its colon were read: the value after them goes whole.
    bool password = false;
    for (std::size_t at = 0; at < size;) {
        const unsigned char c = static_cast<unsigned char>(data[at]);
        if (c != '"' && endsToken(c)) {
            ++at;
            continue;
        }
        const bool isPassword = std::exchange(password, false);
        if (c == '"') {
            const std::size_t quote = closingQuote(data, at + 1, size);
            const std::size_t end = quote == size ? size : quote + 1;
            const std::string_view content = text.substr(at + 1, quote - at - 1);
            if (isPassword) {
                replace(at, end, quote == size ? "\"*" : "\"*\"");
            } else if (quote == size && cutShort && mayBeSplit(content)) {
                // A string the cut may have split goes whole.
                replace(at, size, "*");
            } else if (const std::optional<std::string> masked = HV::JsonString::masked(content, false)) {
                replace(at + 1, quote, *masked);
            } else if (quote < size && HV::JsonString::decodesTo(content, "password")) {
                std::size_t colon = end;
                while (colon < size && isJsonBlank(data[colon]))
                    ++colon;
                if (colon < size && data[colon] == ':') {
                    password = true;
                    at = colon + 1;
                    continue;
                }
            }
            at = end;
            continue;
        }
        if (isPassword) {
            // An array or an object whole, else a number or a word.
            const std::size_t end = c == '[' || c == '{' ? structuredValueEnd(data, at, size)
                                                         : bareValueEnd(data, at, size);
            if (end > at) {
                replace(at, end, "*");
                at = end;
                continue;
            }
        }
        std::size_t end = at;
        while (end < size && !endsToken(static_cast<unsigned char>(data[end])))
            ++end;
        if (end == size && cutShort && mayBeSplit(text.substr(at))) {
            // So does a token the cut may have split.
            replace(at, size, "*");
        } else if (std::memchr(data + at, '@', end - at)) {
            const std::string token(text.substr(at, end - at));
            const std::string masked = hideValueUserInfo(token);
            if (masked.size() != token.size())
                replace(at, end, masked);
        }
        at = end;
    }
    if (copied == 0)
        return std::string(text);
    copy.append(data + copied, size - copied);
    return copy;
}

std::string hideLineSecrets(std::string line, bool cutShort)
{
    const std::optional<std::string> masked = HV::Secrets::mask(line, cutShort);
    return hideSecretInfo(masked ? *masked : line, cutShort);
}

std::optional<std::string> hideRecordSecrets(std::string_view record)
{
    const std::string line = HV::JsonString::decoded(record);
    const std::string masked = hideSecretInfo(line);
    if (masked == line)
        return std::nullopt;
    return HV::JsonString::encoded(masked);
}
