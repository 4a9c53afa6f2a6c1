#include "HVMasking.h"

#include "HVJsonString.h"
#include "HVSipText.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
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

// Whether a byte may belong to a word or a number (a letter, a digit, '_' or
// a byte of a non-ASCII character).
bool isWordByte(int byte)
{
    const int lower = byte | 0x20;
    return (byte >= '0' && byte <= '9') || (lower >= 'a' && lower <= 'z') || byte == '_' || byte >= 0x80;
}

// The held secrets, searched all at once: an automaton of Aho and Corasick
// over the secrets as a text of bytes and word starts, built when the set
// changes. A word start is a symbol of its own, read before a word byte that
// follows no word byte (or starts the text): a secret that begins with a word
// byte begins with one, so that it is found only where no word joins it at
// its start; inside a secret the word starts stand where the text has them.
// Each state knows the longest secret that ends there: the others that end
// there too lie within it, and whether a word joins them at their end
// depends on the same byte.
class Automaton {
public:
    static constexpr unsigned kWordStart = 256;
    static constexpr std::uint32_t kRoot = 0;

    explicit Automaton(const std::vector<std::string>& secrets)
    {
        m_nodes.emplace_back();
        std::vector<std::vector<std::pair<unsigned, std::uint32_t>>> children(1);
        std::vector<std::uint32_t> ends;
        for (const std::string& secret : secrets) {
            std::uint32_t node = kRoot;
            int before = -1;
            for (const char c : secret) {
                const unsigned char byte = static_cast<unsigned char>(c);
                if (isWordByte(byte) && !isWordByte(before))
                    node = childOrNew(node, kWordStart, children);
                node = childOrNew(node, byte, children);
                before = byte;
            }
            m_nodes[node].longest = static_cast<std::uint32_t>(secret.size());
            m_longestSecret = std::max(m_longestSecret, secret.size());
            if (!isWordByte(static_cast<unsigned char>(secret.front())))
                m_anyOtherStart = true;
        }
        // The edges, each node's sorted by symbol, in one list.
        for (std::uint32_t node = 0; node < m_nodes.size(); ++node) {
            std::sort(children[node].begin(), children[node].end());
            m_nodes[node].edges = static_cast<std::uint32_t>(m_edges.size());
            m_nodes[node].edgeCount = static_cast<std::uint32_t>(children[node].size());
            m_edges.insert(m_edges.end(), children[node].begin(), children[node].end());
        }
        for (unsigned symbol = 0; symbol <= kWordStart; ++symbol)
            m_root[symbol] = kRoot;
        for (const auto& [symbol, child] : children[kRoot])
            m_root[symbol] = child;
        const std::uint32_t wordStart = m_root[kWordStart];
        for (unsigned byte = 0; byte < kWordStart; ++byte) {
            if (m_root[byte] != kRoot)
                m_begins[byte] = Begins::Always;
            else if (wordStart != kRoot && edge(wordStart, byte) != kNone)
                m_begins[byte] = Begins::AfterNoWord;
        }
        // Failure links breadth first: a node's longest proper suffix that is
        // a path too, and the longest secret among its suffixes.
        std::vector<std::uint32_t> queue;
        queue.reserve(m_nodes.size());
        for (const auto& edge : children[kRoot])
            queue.push_back(edge.second);
        for (std::size_t next = 0; next < queue.size(); ++next) {
            const std::uint32_t node = queue[next];
            for (const auto& [symbol, child] : children[node]) {
                std::uint32_t fail = m_nodes[node].fail;
                std::uint32_t target = kRoot;
                while (true) {
                    const std::uint32_t found = edge(fail, symbol);
                    if (found != kNone) {
                        target = found;
                        break;
                    }
                    if (fail == kRoot)
                        break;
                    fail = m_nodes[fail].fail;
                }
                m_nodes[child].fail = target;
                m_nodes[child].longest = std::max(m_nodes[child].longest, m_nodes[target].longest);
                queue.push_back(child);
            }
        }
    }

    // The state after symbol from state.
    std::uint32_t step(std::uint32_t state, unsigned symbol) const
    {
        while (state != kRoot) {
            const std::uint32_t found = edge(state, symbol);
            if (found != kNone)
                return found;
            state = m_nodes[state].fail;
        }
        return m_root[symbol];
    }

    // The bytes of the longest secret that ends in state (0: none).
    std::size_t longest(std::uint32_t state) const { return m_nodes[state].longest; }
    // The bytes read on the way to state: the longest beginning of a secret
    // that the text read ends with.
    std::size_t depth(std::uint32_t state) const { return m_nodes[state].depth; }
    std::size_t longestSecret() const { return m_longestSecret; }
    // Whether a secret begins with a byte that is no word byte.
    bool anyOtherStart() const { return m_anyOtherStart; }
    // Whether a secret may begin with byte, after some byte or other.
    bool mayBegin(unsigned char byte) const { return m_begins[byte] != Begins::Never; }
    // Whether byte, read after last (-1: none) in the first state, leads out
    // of it: a secret may begin there.
    bool begins(unsigned char byte, int last) const
    {
        return m_begins[byte] == Begins::Always || (m_begins[byte] == Begins::AfterNoWord && !isWordByte(last));
    }

private:
    static constexpr std::uint32_t kNone = ~std::uint32_t(0);

    struct Node {
        std::uint32_t fail = kRoot;
        std::uint32_t longest = 0;
        std::uint32_t depth = 0;
        std::uint32_t edges = 0;
        std::uint32_t edgeCount = 0;
    };

    std::uint32_t childOrNew(std::uint32_t node, unsigned symbol,
                             std::vector<std::vector<std::pair<unsigned, std::uint32_t>>>& children)
    {
        for (const auto& [edge, child] : children[node])
            if (edge == symbol)
                return child;
        const auto child = static_cast<std::uint32_t>(m_nodes.size());
        Node made;
        made.depth = m_nodes[node].depth + (symbol == kWordStart ? 0 : 1);
        m_nodes.push_back(made);
        children[node].emplace_back(symbol, child);
        children.emplace_back();
        return child;
    }

    std::uint32_t edge(std::uint32_t node, unsigned symbol) const
    {
        const Node& from = m_nodes[node];
        const auto begin = m_edges.begin() + from.edges;
        const auto end = begin + from.edgeCount;
        const auto found = std::lower_bound(begin, end, symbol,
                                            [](const std::pair<unsigned, std::uint32_t>& e, unsigned s) {
                                                return e.first < s;
                                            });
        return found != end && found->first == symbol ? found->second : kNone;
    }

    enum class Begins : unsigned char { Never, Always, AfterNoWord };

    std::vector<Node> m_nodes;
    std::vector<std::pair<unsigned, std::uint32_t>> m_edges;
    Begins m_begins[kWordStart] = {};
    std::uint32_t m_root[kWordStart + 1];
    std::size_t m_longestSecret = 0;
    bool m_anyOtherStart = false;
};

// The secrets held, in the order they came, and their automaton.
struct HeldSet {
    std::vector<std::string> secrets;
    Automaton automaton;

    explicit HeldSet(std::vector<std::string> held)
        : secrets(std::move(held))
        , automaton(secrets)
    {
    }
};

struct Registry {
    std::mutex holding; // held by a change of the set
    std::mutex mutex;   // of the pointer
    std::shared_ptr<const HeldSet> held; // none until the first secret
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

// What a scan leaves: where the longest beginning of a secret that the text
// ends with starts, standing whole at its start (the size of the text when
// it ends with none), and the last byte read (-1: none).
struct Trail {
    std::size_t start;
    int last;
};

// Adds the ranges of text that spell a held secret where it stands whole,
// read in that spelling: no letter, digit, '_' or non-ASCII byte joins it on
// a side where it begins or ends with one (overlapping ones too). One pass
// for all secrets.
Trail scan(std::string_view text, Spelling spelling, const Automaton& automaton, std::vector<Range>& found)
{
    const char* const data = text.data();
    const std::size_t size = text.size();
    // The offset in text of the unit of each of the last bytes read, as many
    // as the longest secret has: a match or a beginning starts at one. A raw
    // byte is its own unit.
    std::vector<std::size_t> units;
    std::size_t ring = 0;
    if (spelling != Spelling::Raw) {
        std::size_t capacity = 1;
        while (capacity <= std::min(automaton.longestSecret(), size))
            capacity <<= 1;
        units.resize(capacity);
        ring = capacity - 1;
    }
    const auto unitOf = [&](std::size_t index) { return units.empty() ? index : units[index & ring]; };
    // The byte that starts a unit of more than itself.
    const char escape = spelling == Spelling::Json ? '\\' : spelling == Spelling::Percent ? '%' : '\0';
    std::uint32_t state = Automaton::kRoot;
    std::size_t index = 0; // the bytes read
    int last = -1;
    // A match whose end waits for the byte after it, and whether its last
    // byte is a word byte.
    std::optional<Range> ending;
    bool endsWord = false;
    for (std::size_t at = 0; at < size;) {
        if (state == Automaton::kRoot && !ending) {
            // Passes over the bytes that stand for themselves and begin no
            // secret: no match starts there.
            const std::size_t from = at;
            for (; at < size; ++at) {
                const auto byte = static_cast<unsigned char>(data[at]);
                if (byte == escape ||
                    (automaton.mayBegin(byte) &&
                     automaton.begins(byte, at > from ? static_cast<unsigned char>(data[at - 1]) : last)))
                    break;
            }
            if (at > from)
                last = static_cast<unsigned char>(data[at - 1]);
            index += at - from;
            if (at == size)
                break;
        }
        unsigned char bytes[4];
        int count = 0;
        const std::size_t next = decodeUnit(text, at, spelling, bytes, count);
        for (int i = 0; i < count; ++i) {
            const unsigned char byte = bytes[i];
            const bool word = isWordByte(byte);
            if (ending) {
                if (!(endsWord && word))
                    found.push_back(*ending);
                ending.reset();
            }
            if (word && !isWordByte(last))
                state = automaton.step(state, Automaton::kWordStart);
            state = automaton.step(state, byte);
            if (!units.empty())
                units[index & ring] = at;
            ++index;
            last = byte;
            if (const std::size_t length = automaton.longest(state)) {
                ending = Range(unitOf(index - length), next);
                endsWord = word;
            }
        }
        at = next;
    }
    if (ending)
        found.push_back(*ending);
    const std::size_t depth = automaton.depth(state);
    return {depth == 0 ? size : unitOf(index - depth), last};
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

std::shared_ptr<const HeldSet> snapshot()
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
    // One change at a time; the lines logged meanwhile use the set before it.
    std::lock_guard<std::mutex> holding(held.holding);
    const std::shared_ptr<const HeldSet> known = snapshot();
    std::vector<std::string> secrets;
    if (known) {
        if (std::find(known->secrets.begin(), known->secrets.end(), secret) != known->secrets.end())
            return;
        const std::size_t keep = std::min(known->secrets.size(), kMaxHeld - 1);
        secrets.reserve(keep + 1);
        secrets.insert(secrets.end(), known->secrets.end() - static_cast<std::ptrdiff_t>(keep), known->secrets.end());
    }
    secrets.emplace_back(secret);
    auto made = std::make_shared<const HeldSet>(std::move(secrets));
    {
        std::lock_guard<std::mutex> lock(held.mutex);
        held.held = std::move(made);
    }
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

namespace {

// Holds the password of a user information that info read in value.
void holdPasswordOf(std::string_view value, const Sip::UserInfo& info, std::string_view user,
                    std::initializer_list<std::string_view> addresses)
{
    // A user name alone is never held.
    if (info.hasPassword())
        holdPassword(value.substr(info.begin, info.colon - info.begin),
                     value.substr(info.colon + 1, info.end - 1 - (info.colon + 1)), value, user, addresses);
}

} // namespace

void holdUserInfo(std::string_view value, std::string_view user, std::initializer_list<std::string_view> addresses)
{
    holdPasswordOf(value, Sip::userInfoOf(value), user, addresses);
}

void holdProxyUserInfo(std::string_view value, std::string_view user,
                       std::initializer_list<std::string_view> addresses)
{
    holdUserInfo(value, user, addresses);
    holdPasswordOf(value, Sip::proxyUserInfoOf(value), user, addresses);
}

std::optional<std::string> mask(std::string_view text, bool cutShort)
{
    if (!g_anyHeld.load(std::memory_order_acquire) || text.empty())
        return std::nullopt;
    const std::shared_ptr<const HeldSet> held = snapshot();
    const Automaton& automaton = held->automaton;
    const bool escapes = std::memchr(text.data(), '\\', text.size()) != nullptr;
    const bool percents = std::memchr(text.data(), '%', text.size()) != nullptr;
    std::vector<Range> found;
    for (const Spelling spelling : {Spelling::Raw, Spelling::Json, Spelling::Percent}) {
        if ((spelling == Spelling::Json && !escapes) || (spelling == Spelling::Percent && !percents))
            continue;
        if (!cutShort) {
            scan(text, spelling, automaton, found);
            continue;
        }
        // A cut line: the beginning of a secret that it ends with goes too,
        // and an escape the cut split after one, or that may stand for the
        // first byte of one.
        const std::string_view whole = text.substr(0, text.size() - partialUnit(text, spelling));
        const Trail trail = scan(whole, spelling, automaton, found);
        if (trail.start < whole.size())
            found.emplace_back(trail.start, text.size());
        else if (whole.size() < text.size() && (automaton.anyOtherStart() || !isWordByte(trail.last)))
            found.emplace_back(whole.size(), text.size());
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
    if (content == name || !std::memchr(content.data(), '\\', content.size()))
        return content == name;
    // Read only as far as it agrees with name.
    std::size_t matched = 0;
    for (std::size_t at = 0; at < content.size();) {
        unsigned char bytes[4];
        int count = 0;
        at = Secrets::decodeUnit(content, at, Secrets::Spelling::Json, bytes, count);
        const auto length = static_cast<std::size_t>(count);
        if (length > name.size() - matched || std::memcmp(name.data() + matched, bytes, length) != 0)
            return false;
        matched += length;
    }
    return matched == name.size();
}

std::optional<std::string> masked(std::string_view content, bool proxy)
{
    const bool escapes = std::memchr(content.data(), '\\', content.size()) != nullptr;
    // Without an '@', plain or escaped, there is no user information.
    if (!escapes && !Sip::mayHoldUserInfo(content))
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
    if (!HV::Sip::mayHoldUserInfo(value))
        return value;
    const HV::Sip::UserInfo info = HV::Sip::userInfoOf(value);
    // A user name alone stays, but a URL's.
    if (info.any() && (info.hasPassword() || info.url))
        value.erase(info.begin, info.end - info.begin);
    return value;
}

std::string hideProxyUserInfo(std::string value)
{
    const HV::Sip::UserInfo info = HV::Sip::proxyUserInfoOf(value);
    if (info.any())
        value.erase(info.begin, info.end - info.begin);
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
        } else if (HV::Sip::mayHoldUserInfo(text.substr(at, end - at))) {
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
