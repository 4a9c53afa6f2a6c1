#include "HVPlatform.h"

#include "HVSimpleLogger.h"
#include "Linux/HVFoldersImpl.h"

#include <boost/filesystem/operations.hpp>
#include <boost/optional.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ostream>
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

const fs::path& productDataDir()
{
    static fs::path cache;
    return cached(cache, [] {
        // Another user's folder, or one that others can write, may hold
        // their programs: never used.
        const fs::path folder = below(makerDataDir(), kProductFolder);
        const bool own = !folder.empty() && HV::FoldersImpl::makePrivateFolders(folder) &&
                         HV::FoldersImpl::ownFolderFault(makerDataDir()).empty() &&
                         HV::FoldersImpl::ownFolderFault(folder).empty();
        return own ? folder : fs::path();
    });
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

bool isNumberCharacter(char c)
{
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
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

// The offset where the authority of a URL starts when a ':' at `colon` is
// followed by "//" (or by "\/\/", as JSON writers may escape it); 0 otherwise.
std::size_t authorityStart(const char* text, std::size_t colon, std::size_t size)
{
    const std::size_t left = size - colon - 1;
    if (left >= 2 && text[colon + 1] == '/' && text[colon + 2] == '/')
        return colon + 3;
    if (left >= 4 && std::memcmp(text + colon + 1, "\\/\\/", 4) == 0)
        return colon + 5;
    return 0;
}

// A URL's authority from `from`, which ends at '/', '?', '#', a blank or
// control character, an unescaped quote (the end of a JSON string) or the end
// of the text; escapes are read as JSON. userInfoEnd is the offset after its
// last '@' (from when it has none).
struct Authority {
    std::size_t userInfoEnd;
    std::size_t end;
};

Authority readAuthority(const char* text, std::size_t from, std::size_t size)
{
    Authority authority{from, from};
    std::size_t at = from;
    while (at < size && text[at] != '"') {
        const JsonCharacter c = readJsonCharacter(text, at, size);
        if (c.value == '/' || c.value == '?' || c.value == '#' || c.value <= ' ' || c.value == 0x7F)
            break;
        at = c.next;
        if (c.value == '@')
            authority.userInfoEnd = at;
    }
    authority.end = at;
    return authority;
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
        } else if (text[at] == '-' || (text[at] >= '0' && text[at] <= '9')) {
            while (valueEnd < size && isNumberCharacter(text[valueEnd]))
                ++valueEnd;
            next = valueEnd;
        }
        if (valueEnd > at)
            masked.replace(valueBegin, valueEnd, "*");
        key = findByte(text, next, size, '"');
    }
    return masked.take();
}

// Copy of text without the user information of its URLs; none when it has none.
boost::optional<std::string> hideUserInfo(const std::string& text)
{
    const char* const data = text.data();
    const std::size_t size = text.size();
    Replacements stripped(text);
    for (std::size_t colon = findByte(data, 0, size, ':'); colon < size;) {
        const std::size_t start = authorityStart(data, colon, size);
        if (start == 0) {
            colon = findByte(data, colon + 1, size, ':');
            continue;
        }
        const Authority authority = readAuthority(data, start, size);
        if (authority.userInfoEnd > start)
            stripped.replace(start, authority.userInfoEnd, "");
        // The authority's last character may be the ':' of the next URL.
        colon = findByte(data, authority.end > start ? authority.end - 1 : start, size, ':');
    }
    return stripped.take();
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
