#include "HVFoldersImpl.h"

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace HV {
namespace FoldersImpl {
namespace {

// Whether path may name a folder: it does, or it cannot be looked at here
// (access denied on the way, a link the kernel will not follow), which the
// walk from "/" judges and names. Never throws.
bool mayBeFolder(const fs::path& path)
{
    struct stat status;
    if (path.empty())
        return false;
    if (::stat(path.c_str(), &status) == 0)
        return S_ISDIR(status.st_mode);
    return errno != ENOENT && errno != ENOTDIR;
}

// An absolute folder from an XDG variable; relative values are ignored.
fs::path xdgVariable(const char* variable)
{
    const char* value = std::getenv(variable);
    if (!value || *value != '/')
        return {};
    return value;
}

} // namespace

fs::path homeFolder()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return *home == '/' ? fs::path(home) : fs::path();
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
        result->pw_dir && *result->pw_dir == '/')
        return result->pw_dir;
    return {};
}

namespace {

// The value of one entry of user-dirs.dirs: "$HOME/rel" or "/abs", quoted.
fs::path userDirsValue(const std::string& raw, const fs::path& home)
{
    std::string value;
    std::size_t i = 0;
    const bool quoted = !raw.empty() && raw[0] == '"';
    if (quoted)
        ++i;
    for (; i < raw.size(); ++i) {
        const char c = raw[i];
        if (quoted && c == '"')
            break;
        if (!quoted && (c == ' ' || c == '\t' || c == '#'))
            break;
        if (c == '\\' && i + 1 < raw.size()) {
            value += raw[++i];
            continue;
        }
        value += c;
    }
    static const std::string homePrefix = "$HOME";
    if (value.compare(0, homePrefix.size(), homePrefix) == 0) {
        const std::string rest = value.substr(homePrefix.size());
        if (home.empty() || (!rest.empty() && rest[0] != '/'))
            return {};
        // "$HOME" alone means the folder is disabled.
        if (rest.find_first_not_of('/') == std::string::npos)
            return {};
        return home / rest.substr(1);
    }
    if (value.empty() || value[0] != '/')
        return {};
    return value;
}

fs::path xdgUserDir(const std::string& key, const fs::path& home)
{
    fs::path config = xdgVariable("XDG_CONFIG_HOME");
    if (config.empty()) {
        if (home.empty())
            return {};
        config = home / ".config";
    }
    fs::ifstream in(config / "user-dirs.dirs");
    std::string line;
    const std::string prefix = key + "=";
    while (std::getline(in, line)) {
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, prefix.size(), prefix) != 0)
            continue;
        return userDirsValue(line.substr(start + prefix.size()), home);
    }
    return {};
}

} // namespace

namespace {

// $XDG_DATA_HOME when it holds an absolute path, whatever it names: what is
// no folder is refused by the walk from "/", never passed over for another
// folder. missing: nothing is there yet (a folder to make). Empty when unset
// or relative.
fs::path xdgDataHome(bool& missing)
{
    const fs::path xdg = xdgVariable("XDG_DATA_HOME");
    if (xdg.empty())
        return {};
    // Any other failure (a link the kernel will not follow) is for the walk
    // to judge.
    boost::system::error_code ignored;
    missing = fs::status(xdg, ignored).type() == fs::file_not_found;
    return xdg;
}

} // namespace

fs::path localAppDataFolder()
{
    bool missing = false;
    if (fs::path xdg = xdgDataHome(missing); !xdg.empty())
        return xdg;
    // Never a shared folder: another user could have prepared it.
    const fs::path home = homeFolder();
    if (mayBeFolder(home))
        return home / ".local" / "share";
    return {};
}

fs::path localAppDataBase()
{
    bool missing = false;
    if (fs::path xdg = xdgDataHome(missing); !xdg.empty())
        return missing ? fs::path("/") : xdg;
    const fs::path home = homeFolder();
    return mayBeFolder(home) ? home : fs::path();
}

fs::path downloadsFolder()
{
    // Any failure here only means the fallback.
    const auto usable = [](const fs::path& path) {
        boost::system::error_code ec;
        return !path.empty() && fs::is_directory(fs::status(path, ec));
    };
    const fs::path home = homeFolder();
    const fs::path xdg = xdgUserDir("XDG_DOWNLOAD_DIR", home);
    if (usable(xdg))
        return xdg;
    if (!home.empty() && usable(home / "Downloads"))
        return home / "Downloads";
    return {};
}

} // namespace FoldersImpl
} // namespace HV
