#include "HVPlatform.h"

#include "HVSimpleLogger.h"
#include "Linux/HVFoldersImpl.h"

#include <boost/filesystem/operations.hpp>
#include <boost/optional.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <string_view>
#include <utility>

namespace fs = boost::filesystem;

namespace {

const char* const kMakerFolder = "Halvo";
const char* const kProductFolder = "HalvoSoftphone-10.0";
const char* const kLogFolder = "logs";
const char* const kBinFolder = "bin";
const char* const kVdiModeMarker = "vdi_mode";
const char* const kBinDirVariable = "__HV_PRODUCT_BIN_DIR";
const char* const kInstallationDirVariable = "__HV_PRODUCT_INSTALLATION_DIR";
const char* const kLogDirVariable = "HV_SOFTPHONE_LOG_DIR";
const char* const kVdiRemoteIpVariable = "HV_SOFTPHONE_VDI_REMOTE_IP";
const std::time_t kLogRetentionSeconds = 345600;

// Fills an empty cache; a cache that stays empty is computed again next time.
template <typename Compute>
const fs::path& cached(fs::path& cache, Compute compute)
{
    if (cache.empty())
        cache = compute();
    return cache;
}

// folder/name, absolute; empty when folder is (there is no such folder).
fs::path below(const fs::path& folder, const char* name)
{
    return folder.empty() ? fs::path() : fs::absolute(folder / name);
}

fs::path variableOr(const char* variable, const char* fallback)
{
    const char* value = std::getenv(variable);
    return value ? value : fallback;
}

// Absolute form with "." and ".." removed, links not resolved.
fs::path fullPath(const fs::path& path)
{
    const fs::path absolute = fs::absolute(path);
    fs::path result = absolute.root_path();
    for (const fs::path& part : absolute.relative_path()) {
        if (part == "." || part.empty())
            continue;
        if (part == "..") {
            if (result.has_relative_path())
                result.remove_filename();
            continue;
        }
        result /= part;
    }
    return result;
}

// The VDI setting as a trace entry writes it: { 'value' }.
struct QuotedSetting {
    const std::string& value;
};

std::ostream& operator<<(std::ostream& out, const QuotedSetting& setting)
{
    return out << "{ '" << setting.value << "' }";
}

} // namespace

const fs::path& localAppDataDir()
{
    static fs::path cache;
    return cached(cache, [] { return HV::FoldersImpl::localAppDataFolder(); });
}

const fs::path& makerDataDir()
{
    static fs::path cache;
    return cached(cache, [] { return below(localAppDataDir(), kMakerFolder); });
}

namespace {

// The product folder's path, made or not.
fs::path productDataPath()
{
    return below(makerDataDir(), kProductFolder);
}

// Whether folder is product or lies below it.
bool isWithin(const fs::path& folder, const fs::path& product)
{
    const fs::path whole = fullPath(folder);
    return std::mismatch(product.begin(), product.end(), whole.begin(), whole.end()).first == product.end();
}

// Opens the chain from the base of the product folders down to folder,
// judging the folders at or below own as this user's alone.
HV::FolderFault productChain(const fs::path& folder, const fs::path& own, bool make, HV::Descriptor& opened)
{
    return HV::Folders::openChain({HV::FoldersImpl::localAppDataBase(), fullPath(folder), fullPath(own), make},
                                  opened);
}

HV::FolderFault userFolder(const fs::path& folder, bool make, HV::Descriptor& opened)
{
    const fs::path product = productDataPath();
    if (product.empty() || !isWithin(folder, fullPath(product))) {
        // Folders named by hand (a log folder's variable, a test's bin folder).
        return make ? HV::Folders::make(fullPath(folder), HV::Folders::kOwn, true) : HV::FolderFault();
    }
    if (productDataDir().empty())
        return HV::FolderFault(folder, ENOENT, "has no product folder above it");
    return productChain(folder, folder, make, opened);
}

} // namespace

const fs::path& productDataDir()
{
    static fs::path cache;
    return cached(cache, [] {
        // Another user's folder, or one that others can write, may hold
        // their programs: never used; nor one below a folder that another
        // user could move aside and put one of their own in its place.
        const fs::path folder = productDataPath();
        HV::Descriptor opened;
        if (folder.empty() || productChain(folder, makerDataDir(), true, opened))
            return fs::path();
        return folder;
    });
}

HV::FolderFault checkUserFolder(const fs::path& folder)
{
    HV::Descriptor opened;
    return userFolder(folder, false, opened);
}

HV::FolderFault makeUserFolder(const fs::path& folder)
{
    HV::Descriptor opened;
    return userFolder(folder, true, opened);
}

HV::FolderFault openInstalledProgram(const fs::path& path, HV::Descriptor& program)
{
    const fs::path folder = fullPath(path).parent_path();
    const fs::path product = productDataPath();
    HV::Descriptor opened;
    HV::FolderFault fault;
    if (!product.empty() && isWithin(folder, fullPath(product))) {
        fault = productDataDir().empty() ? HV::FolderFault(folder, ENOENT, "has no product folder above it")
                                         : productChain(folder, product, false, opened);
    } else {
        fault = HV::Folders::openChain({folder, folder, folder, false}, opened);
    }
    if (fault)
        return fault;
    return HV::Folders::openProgram(opened, folder, path.filename().string(), program);
}

const fs::path& logDir()
{
    static const boost::optional<std::string> variable = []() -> boost::optional<std::string> {
        if (const char* value = std::getenv(kLogDirVariable))
            return std::string(value);
        return boost::none;
    }();
    static fs::path cache;
    return cached(cache, [] {
        if (variable && !variable->empty())
            return fs::path(*variable);
        return below(productDataDir(), kLogFolder);
    });
}

const fs::path& productBinDir()
{
    static fs::path cache;
    return cached(cache, [] { return variableOr(kBinDirVariable, "."); });
}

const fs::path& productInstallationDir()
{
    static fs::path cache;
    return cached(cache, [] { return variableOr(kInstallationDirVariable, "."); });
}

const fs::path& tempDir()
{
    static fs::path cache;
    return cached(cache, [] { return HV::FoldersImpl::tempFolder(); });
}

const fs::path& downloadsDir()
{
    static fs::path cache;
    return cached(cache, [] {
        fs::path folder = HV::FoldersImpl::downloadsFolder();
        return folder.empty() ? tempDir() : folder;
    });
}

std::string vdiRemoteIp()
{
    static boost::optional<std::string> cache;
    if (!cache) {
        const char* value = std::getenv(kVdiRemoteIpVariable);
        HV_LOG_DEBUG(kVdiRemoteIpVariable << " = " << (value ? value : "NULL"));
        if (value) {
            cache = std::string(value);
        } else {
            boost::system::error_code ec;
            if (fs::is_regular_file(fs::status(productInstallationDir() / kVdiModeMarker, ec))) {
                HV_LOG_DEBUG("vdi_mode file found");
                cache = std::string("auto");
            } else {
                cache = std::string();
            }
        }
    }
    const QuotedSetting remoteIp{*cache};
    HV_TRACE_ENTRY_FREE(remoteIp);
    return *cache;
}

void setProductEnvironment(const fs::path& installationDir)
{
    const fs::path binDir = fullPath(productDataDir() / kBinFolder);
    ::setenv(kBinDirVariable, binDir.string().c_str(), 1);
    ::setenv(kInstallationDirVariable, fullPath(installationDir).string().c_str(), 1);
}

const std::string& packageName()
{
    static const std::string name = "HalvoSoftphone-Win.zip";
    return name;
}

std::string makeTempFolderName()
{
    std::srand(static_cast<unsigned>(std::clock()));
    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    return "hv-temp-" + std::to_string(ticks) + "-" + std::to_string(std::rand());
}

bool copyDirectory(fs::path source, fs::path target)
{
    for (fs::directory_iterator it(source), end; it != end; ++it) {
        const fs::path& entry = it->path();
        const fs::path newPath = target / entry.filename();
        boost::system::error_code ec;
        if (fs::is_symlink(it->symlink_status())) {
            fs::copy_symlink(entry, newPath, ec);
            if (ec) {
                HV_LOG_ERROR("Unable to copy " << entry << " symlink to " << target
                                               << ", error: " << ec.message());
                return false;
            }
        } else if (fs::is_directory(it->status())) {
            fs::create_directory(newPath, ec);
            if (ec) {
                HV_LOG_ERROR("Unable to create " << newPath << " directory, error: " << ec.message());
                return false;
            }
            if (!copyDirectory(entry, newPath))
                return false;
        } else {
            fs::copy_file(entry, newPath, fs::copy_options::overwrite_existing, ec);
            if (ec) {
                HV_LOG_ERROR("Unable to copy " << entry << " file to " << target
                                               << ", error: " << ec.message());
                return false;
            }
        }
    }
    return true;
}

void removeOldLogFiles(const fs::path& folder)
{
    removeOldLogFiles(folder, std::time(nullptr));
}

void removeOldLogFiles(const fs::path& folder, std::time_t now)
{
    const std::time_t limit = now - kLogRetentionSeconds;
    boost::system::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return;
    for (const fs::directory_iterator end; it != end; ++it) {
        boost::system::error_code entryError;
        std::time_t written = fs::last_write_time(it->path(), entryError);
        if (entryError)
            written = -1;
        if (written < limit)
            fs::remove(it->path(), entryError);
    }
}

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

// A copy of a text with ranges replaced, given in order; none when no range was.
class Replacements {
public:
    explicit Replacements(const std::string& text)
        : m_text(text)
    {
    }

    void replace(std::size_t begin, std::size_t end, const char* with)
    {
        if (!m_result) {
            m_result.emplace();
            m_result->reserve(m_text.size());
        }
        m_result->append(m_text, m_copied, begin - m_copied);
        *m_result += with;
        m_copied = end;
    }

    boost::optional<std::string> take()
    {
        if (m_result)
            m_result->append(m_text, m_copied, std::string::npos);
        return std::move(m_result);
    }

private:
    const std::string& m_text;
    boost::optional<std::string> m_result;
    std::size_t m_copied = 0; // text before this offset is in m_result
};

// Copy of text with the value of every key that decodes to "password" replaced
// by "*"; none when there is none.
boost::optional<std::string> hidePasswordValues(const std::string& message)
{
    const char* const text = message.data();
    const std::size_t size = message.size();
    Replacements masked(message);
    for (std::size_t key = findByte(text, 0, size, '"'); key < size;) {
        const std::size_t afterKey = keyEnd(text, key, size, "password");
        if (afterKey == 0) {
            key = findByte(text, key + 1, size, '"');
            continue;
        }
        // The key's closing quote may open the next key.
        key = afterKey - 1;
        std::size_t at = skipBlanks(text, afterKey, size);
        if (at == size || text[at] != ':')
            continue;
        at = skipBlanks(text, at + 1, size);
        if (at == size)
            break;
        std::size_t valueBegin = at;
        std::size_t valueEnd = at;
        std::size_t next = at;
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
        key = findByte(text, next, size, '"');
    }
    return masked.take();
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

// Removes the user information of every URL-like value of a text, read with
// its JSON escapes, in one pass. An authority starts after "scheme:" and any
// run of slashes or backslashes, or after a token's leading "//" (its user
// information always goes), or at the start of a token, after a '<' and after
// "sip:", "sips:" or "mailto:" (its user information goes when it holds a
// password: a colon before the last '@').
// Tokens are separated by blanks, control characters and quotes; an authority
// ends with its token or at '/', '?' or '#'.
class UserInfoScan {
public:
    explicit UserInfoScan(const std::string& text)
        : m_text(text.data()), m_size(text.size()), m_stripped(text)
    {
    }

    boost::optional<std::string> run()
    {
        const char* const text = m_text;
        const std::size_t size = m_size;
        openToken(0);
        for (std::size_t at = 0; at < size;) {
            while (at < size && !kUrlBytes[static_cast<unsigned char>(text[at])])
                ++at;
            if (at == size)
                break;
            const unsigned char byte = static_cast<unsigned char>(text[at]);
            const JsonCharacter c = byte == '\\' ? readJsonCharacter(text, at, size) : JsonCharacter{byte, at + 1};
            if (c.value <= ' ' || c.value == 0x7F || c.value == '"') {
                close();
                openToken(c.next);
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
                close();
                if (c.value == '/' && at == m_tokenStart)
                    m_tokenSlashEnd = c.next;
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
        close();
        return m_stripped.take();
    }

private:
    static constexpr std::size_t kNone = std::string::npos;

    void open(std::size_t start, bool afterSlashes)
    {
        m_open = true;
        m_start = start;
        m_afterSlashes = afterSlashes;
        m_schemeRead = afterSlashes;
        m_firstColon = kNone;
        m_userInfoEnd = kNone;
    }

    void openToken(std::size_t start)
    {
        open(start < m_size && m_text[start] == '<' ? start + 1 : start, false);
        // "//" here starts an authority as after a scheme's colon.
        m_tokenStart = m_start;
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
    // Where a run of slashes after a colon may begin or go on: after the last
    // colon, after the last slash of the run.
    std::size_t m_colonEnd = kNone;
    std::size_t m_slashEnd = kNone;
    // Where a token's leading "//" may begin or go on.
    std::size_t m_tokenStart = kNone;
    std::size_t m_tokenSlashEnd = kNone;
};

// Copy of text without the user information of its URLs; none when it has none.
boost::optional<std::string> hideUserInfo(const std::string& text)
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

std::string hideSecretInfo(const std::string& message)
{
    boost::optional<std::string> masked = hidePasswordValues(message);
    boost::optional<std::string> stripped = hideUserInfo(masked ? *masked : message);
    if (stripped)
        return std::move(*stripped);
    return masked ? std::move(*masked) : message;
}
