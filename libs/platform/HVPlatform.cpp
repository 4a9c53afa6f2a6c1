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
    return cached(cache, [] { return below(makerDataDir(), kProductFolder); });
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

} // namespace

std::string hideSecretInfo(const std::string& message)
{
    static const char kKey[] = "\"password\"";
    static const std::size_t kKeyLength = sizeof(kKey) - 1;
    const char* const text = message.data();
    const std::size_t size = message.size();

    std::string result;
    std::size_t copied = 0; // text before this offset is already in result
    std::size_t from = 0;
    while (from < size) {
        const std::size_t key = message.find(kKey, from, kKeyLength);
        if (key == std::string::npos)
            break;
        // The key's closing quote may open the next key.
        from = key + kKeyLength - 1;
        std::size_t at = skipBlanks(text, key + kKeyLength, size);
        if (at == size || text[at] != ':')
            continue;
        at = skipBlanks(text, at + 1, size);
        if (at == size)
            break;
        std::size_t valueBegin = at;
        std::size_t valueEnd = at;
        if (text[at] == '"') {
            // A string, escapes included, up to its closing quote or the end.
            valueBegin = at + 1;
            valueEnd = closingQuote(text, valueBegin, size);
            from = valueEnd + 1;
        } else if (text[at] == '-' || (text[at] >= '0' && text[at] <= '9')) {
            while (valueEnd < size && isNumberCharacter(text[valueEnd]))
                ++valueEnd;
            from = valueEnd;
        } else {
            from = at;
            continue;
        }
        if (result.empty())
            result.reserve(size);
        result.append(text + copied, valueBegin - copied);
        result += '*';
        copied = valueEnd;
    }
    if (copied == 0)
        return message;
    result.append(text + copied, size - copied);
    return result;
}
