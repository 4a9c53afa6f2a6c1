#include "HVPlatform.h"

#include "HVSimpleLogger.h"
#include "Linux/HVFoldersImpl.h"

#include <boost/filesystem/operations.hpp>
#include <boost/optional.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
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

// Fills an empty cache; a cache that stays empty is computed again next time.
template <typename Compute>
const fs::path& cached(fs::path& cache, Compute compute)
{
    if (cache.empty())
        cache = compute();
    return cache;
}

// path made absolute without throwing: a relative path stays as it is when
// the current folder cannot be read (it is refused as no absolute path).
fs::path absolutePath(const fs::path& path)
{
    boost::system::error_code error;
    const fs::path absolute = path.is_absolute() ? path : fs::absolute(path, error);
    return error ? path : absolute;
}

// folder/name, absolute; empty when folder is (there is no such folder).
fs::path below(const fs::path& folder, const char* name)
{
    return folder.empty() ? fs::path() : absolutePath(folder / name);
}

fs::path variableOr(const char* variable, const char* fallback)
{
    const char* value = std::getenv(variable);
    return value ? value : fallback;
}

// Absolute form with "." removed, links not resolved and ".." kept: after a
// link the kernel takes it to the parent of the link's target, not to the
// folder the text names before it.
fs::path fullPath(const fs::path& path)
{
    const fs::path absolute = absolutePath(path);
    fs::path result = absolute.root_path();
    for (const fs::path& part : absolute.relative_path()) {
        if (part == "." || part.empty())
            continue;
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

// Whether folder is product or lies below it, as spelt.
bool isWithin(const fs::path& folder, const fs::path& product)
{
    const fs::path whole = fullPath(folder);
    return std::mismatch(product.begin(), product.end(), whole.begin(), whole.end()).first == product.end();
}

// Opens the chain from "/" down to folder, judging the folders at or below
// own as this user's alone; missing ones below the data folder are made.
HV::FolderFault productChain(const fs::path& folder, const fs::path& own, bool make, HV::Descriptor& opened)
{
    return HV::Folders::openChain({HV::FoldersImpl::localAppDataBase(), fullPath(folder), fullPath(own), make},
                                  opened);
}

// $HV_SOFTPHONE_LOG_DIR, read at the first call; none when unset.
const boost::optional<std::string>& logDirVariable()
{
    static const boost::optional<std::string> variable = []() -> boost::optional<std::string> {
        if (const char* value = std::getenv(kLogDirVariable))
            return std::string(value);
        return boost::none;
    }();
    return variable;
}

// Why productDataDir() is empty.
HV::FolderFault g_productFault;

} // namespace

const fs::path& productDataDir()
{
    static fs::path cache;
    return cached(cache, [] {
        // Another user's folder, or one that others can write, may hold
        // their programs: never used; nor one below a folder that another
        // user could move aside and put one of their own in its place.
        const fs::path folder = productDataPath();
        if (folder.empty()) {
            g_productFault = HV::FolderFault({}, ENOENT, "no home folder: neither $HOME nor the password database "
                                                         "names an existing one");
            return fs::path();
        }
        HV::Descriptor opened;
        g_productFault = productChain(folder, makerDataDir(), true, opened);
        return g_productFault ? fs::path() : folder;
    });
}

HV::FolderFault productDataFault()
{
    return productDataDir().empty() ? g_productFault : HV::FolderFault();
}

HV::FolderFault openUserFolder(const fs::path& folder, bool make, HV::Descriptor& opened)
{
    const fs::path whole = fullPath(folder);
    const fs::path product = productDataPath();
    if (!product.empty() && isWithin(whole, fullPath(product))) {
        if (productDataDir().empty())
            return productDataFault();
        return productChain(whole, product, make, opened);
    }
    // Named by hand (the log folder's variable, a test's bin folder): at or
    // below the named log folder, or the folder itself, this user's alone.
    const boost::optional<std::string>& logs = logDirVariable();
    const bool inLogs = logs && !logs->empty() && isWithin(whole, fullPath(*logs));
    return HV::Folders::openChain({"/", whole, inLogs ? fullPath(*logs) : whole, make}, opened);
}

HV::FolderFault checkUserFolder(const fs::path& folder)
{
    HV::Descriptor opened;
    return openUserFolder(folder, false, opened);
}

HV::FolderFault makeUserFolder(const fs::path& folder)
{
    HV::Descriptor opened;
    return openUserFolder(folder, true, opened);
}

HV::FolderFault openInstalledProgram(const fs::path& path, HV::Descriptor& program)
{
    const fs::path folder = fullPath(path).parent_path();
    HV::Descriptor opened;
    if (const HV::FolderFault fault = openUserFolder(folder, false, opened))
        return fault;
    return HV::Folders::openFile(opened, folder, path.filename().string(), HV::Folders::kProgram, program);
}

HV::FolderFault openCheckedFile(const fs::path& path, const HV::FolderPolicy& policy, HV::Descriptor& file)
{
    const fs::path folder = fullPath(path).parent_path();
    HV::Descriptor opened;
    if (const HV::FolderFault fault = HV::Folders::openChain({"/", folder, {}, false}, opened))
        return fault;
    return HV::Folders::openFile(opened, folder, path.filename().string(), policy, file);
}

const fs::path& logDir()
{
    static fs::path cache;
    return cached(cache, [] {
        const boost::optional<std::string>& variable = logDirVariable();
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
    return cached(cache, [] {
        HV::Descriptor ignored;
        const char* variable = std::getenv("TMPDIR");
        const bool named = variable && *variable == '/';
        const HV::FolderFault refused = named ? openUserFolder(variable, false, ignored) : HV::FolderFault();
        if (named && !refused)
            return fs::path(variable);
        HV::FolderFault fault;
        const fs::path folder = HV::Platform::privateDir(fault);
        if (!folder.empty())
            fault = openUserFolder(folder, false, ignored);
        if (folder.empty() || fault) {
            HV_LOG_ERROR("No folder for temporary files: " << fault.explanation());
            return fs::path();
        }
        if (refused)
            HV_LOG_WARN("Temporary files not kept in $TMPDIR: " << refused.explanation() << "; using " << folder);
        return folder;
    });
}

HV::FolderFault openTempDir(HV::Descriptor& opened)
{
    const fs::path& folder = tempDir();
    if (folder.empty())
        return HV::FolderFault({}, ENOENT, "no folder for temporary files");
    return openUserFolder(folder, false, opened);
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

long numberSetting(const char* name, long fallback)
{
    const char* const text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return *end == '\0' && value > 0 ? value : fallback;
}
