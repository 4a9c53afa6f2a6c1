#include "HVFoldersImpl.h"

#include "HVDescriptor.h"
#include "HVSimpleLogger.h"

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace HV {
namespace FoldersImpl {
namespace {

// Status following links; a missing entry is simply not a folder, other
// failures (access denied to a parent) reach the caller.
bool isExistingDirectory(const fs::path& path)
{
    return !path.empty() && fs::is_directory(fs::status(path));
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

// Why folder (links followed) may not hold this user's programs: not a
// folder, another user's than this one's or root's, or writable by group or
// others; empty when it may.
std::string strictFault(const fs::path& folder)
{
    struct stat status;
    if (::stat(folder.c_str(), &status) != 0)
        return folder.string() + " cannot be read: " + std::strerror(errno);
    if (!S_ISDIR(status.st_mode))
        return folder.string() + " is not a folder";
    if (status.st_uid != ::geteuid() && status.st_uid != 0)
        return folder.string() + " belongs to user " + std::to_string(status.st_uid);
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return folder.string() + " can be written by group or others";
    return {};
}

// strictFault of an entry and, for a link, of every folder from its target up
// to the root, or up to `checked` (a folder that has passed, links resolved):
// whoever can change one of them can change where the link leads.
std::string strictEntryFault(const fs::path& entry, const fs::path& checked)
{
    struct stat status;
    if (::lstat(entry.c_str(), &status) != 0)
        return entry.string() + " cannot be read: " + std::strerror(errno);
    if (!S_ISLNK(status.st_mode))
        return strictFault(entry);
    boost::system::error_code error;
    const fs::path target = fs::canonical(entry, error);
    if (error)
        return entry.string() + " leads nowhere: " + error.message();
    for (fs::path folder = target; folder != checked; folder = folder.parent_path()) {
        if (std::string fault = strictFault(folder); !fault.empty())
            return fault + " (where " + entry.string() + " leads)";
        if (!folder.has_relative_path())
            break;
    }
    return {};
}

// The names of a path without "." and "..", each ".." taking the name before it.
std::vector<std::string> partsOf(const fs::path& path)
{
    std::vector<std::string> parts;
    for (const fs::path& part : path) {
        const std::string name = part.string();
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            if (!parts.empty() && parts.back() != "/")
                parts.pop_back();
            continue;
        }
        parts.push_back(name);
    }
    return parts;
}

// Makes folder with mode 0700, whatever the umask; true when it is there.
bool makePrivateFolder(const fs::path& folder)
{
    if (::mkdir(folder.c_str(), 0700) != 0)
        return errno == EEXIST;
    // Never through a link put in its place.
    const Descriptor made(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return made.isValid() && ::fchmod(made.get(), 0700) == 0;
}

} // namespace

bool namesExistingDirectory(const char* variable)
{
    const char* value = std::getenv(variable);
    return value && isExistingDirectory(value);
}

fs::path tempFolder()
{
    if (namesExistingDirectory("TMPDIR"))
        return std::getenv("TMPDIR");
    if (isExistingDirectory("/tmp"))
        return "/tmp";
    return ".";
}

fs::path localAppDataFolder()
{
    const fs::path xdg = xdgVariable("XDG_DATA_HOME");
    if (isExistingDirectory(xdg))
        return xdg;
    // Never a shared folder: another user could have prepared it.
    const fs::path home = homeFolder();
    if (isExistingDirectory(home))
        return home / ".local" / "share";
    return {};
}

fs::path localAppDataBase()
{
    const fs::path xdg = xdgVariable("XDG_DATA_HOME");
    if (isExistingDirectory(xdg))
        return xdg;
    const fs::path home = homeFolder();
    return isExistingDirectory(home) ? home : fs::path();
}

std::string strictFolderFault(const fs::path& base, const fs::path& folder, bool make)
{
    if (base.empty())
        return "no home folder";
    const std::vector<std::string> top = partsOf(base);
    const std::vector<std::string> all = partsOf(folder);
    if (all.size() < top.size() || !std::equal(top.begin(), top.end(), all.begin()))
        return folder.string() + " is not in " + base.string();
    fs::path at = base;
    if (std::string fault = strictEntryFault(at, {}); !fault.empty())
        return fault;
    boost::system::error_code error;
    const fs::path checked = fs::canonical(base, error);
    for (auto name = all.begin() + static_cast<std::ptrdiff_t>(top.size()); name != all.end(); ++name) {
        at /= *name;
        if (make && !makePrivateFolder(at))
            return at.string() + " cannot be made: " + std::strerror(errno);
        if (std::string fault = strictEntryFault(at, checked); !fault.empty())
            return fault;
    }
    return {};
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

std::string ownFolderFault(const fs::path& folder)
{
    struct stat status;
    if (::stat(folder.c_str(), &status) != 0)
        return std::string("cannot be read: ") + std::strerror(errno);
    if (!S_ISDIR(status.st_mode))
        return "is not a folder";
    if (status.st_uid != ::geteuid())
        return "belongs to user " + std::to_string(status.st_uid);
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "can be written by group or others";
    return {};
}

bool makePrivateFolders(const fs::path& folder)
{
    if (makePrivateFolder(folder))
        return true;
    const fs::path parent = folder.parent_path();
    if (errno != ENOENT || parent.empty() || parent == folder || !makePrivateFolders(parent))
        return false;
    return makePrivateFolder(folder);
}

} // namespace FoldersImpl
} // namespace HV

namespace HV {
namespace Platform {
namespace {

// Why folder is not a folder of the effective user that no one else can
// write into, as an errno value; 0 when it is. private: also of mode 0700,
// else others may write into it when its sticky bit is set.
int folderFault(const fs::path& folder, bool isPrivate)
{
    struct stat status;
    if (::lstat(folder.c_str(), &status) != 0)
        return errno;
    if (S_ISLNK(status.st_mode))
        return ELOOP;
    if (!S_ISDIR(status.st_mode))
        return ENOTDIR;
    const mode_t mode = status.st_mode & 07777;
    const bool othersWrite = (mode & (S_IWGRP | S_IWOTH)) != 0 && (mode & S_ISVTX) == 0;
    if (status.st_uid != ::geteuid() || (isPrivate ? mode != 0700 : othersWrite))
        return EACCES;
    return 0;
}

// Makes folder with mode 0700 when it is missing; the errno value of why it
// cannot be made, 0 when it is there.
int makeFolderFault(const fs::path& folder)
{
    return FoldersImpl::makePrivateFolder(folder) ? 0 : errno;
}

} // namespace

bool privateFolder(const fs::path& folder, boost::system::error_code& error)
{
    error.clear();
    if (const int fault = makeFolderFault(folder)) {
        error.assign(fault, boost::system::system_category());
        HV_LOG_ERROR("Cannot create the private folder " << folder << ": " << error.message());
        return false;
    }
    if (const int fault = folderFault(folder, true)) {
        error.assign(fault, boost::system::system_category());
        HV_LOG_ERROR("Refused folder " << folder << " (a folder of this user with mode 0700 is needed): "
                                       << error.message());
        return false;
    }
    return true;
}

fs::path runtimeDir(boost::system::error_code& error)
{
    // A parent that someone else can write into lets them swap the folder
    // between its check and its use.
    const fs::path shared("/tmp/halvophone-" + std::to_string(::geteuid()));
    if (const char* variable = std::getenv("XDG_RUNTIME_DIR"); variable && variable[0] == '/') {
        // Without a final "/", which would look through a link.
        std::string base(variable);
        while (base.size() > 1 && base.back() == '/')
            base.pop_back();
        if (const int fault = folderFault(base, false)) {
            HV_LOG_WARN("Refused XDG_RUNTIME_DIR " << fs::path(base) << " (a folder of this user that no one else "
                        "can write into is needed): " << std::strerror(fault) << "; using " << shared);
        } else {
            const fs::path folder = fs::path(base) / "halvophone";
            return privateFolder(folder, error) ? folder : fs::path();
        }
    }
    int fault = makeFolderFault(shared);
    if (fault == 0)
        fault = folderFault(shared, true);
    error.assign(fault, boost::system::system_category());
    if (fault == 0)
        return shared;
    // Whoever made it first would keep every pipe from opening: a folder in
    // the home folder instead, where no one else can make it.
    const fs::path home = FoldersImpl::homeFolder();
    const std::string homeFault = FoldersImpl::strictFolderFault(home, home, false);
    if (!homeFault.empty()) {
        HV_LOG_ERROR("Refused folder " << shared << " (a folder of this user with mode 0700 is needed): "
                                       << error.message() << "; no other: " << homeFault);
        return {};
    }
    const fs::path folder = home / kHomeRuntimeFolder;
    // Once a process: every pipe asks again.
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true))
        HV_LOG_WARN("Refused folder " << shared << " (a folder of this user with mode 0700 is needed): "
                                      << error.message() << "; using " << folder);
    return privateFolder(folder, error) ? folder : fs::path();
}

} // namespace Platform
} // namespace HV
