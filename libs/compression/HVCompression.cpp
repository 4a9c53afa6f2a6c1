#include "HVCompression.h"

#include "HVNoFollowCopy.h"
#include "HVPlatform.h"
#include "HVSimpleLogger.h"
#include "HVZipDirectory.h"
#include "Linux/HVPlatformImpl.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace HV {
namespace Compression {
namespace {

using Command = std::vector<std::string>;

std::string programPath(const char* name)
{
    const boost::filesystem::path found = findProgramOnPath(name);
    return found.empty() ? name : found.string();
}

std::string zipPath()
{
    return programPath("zip");
}

std::string unzipPath()
{
    return programPath("unzip");
}

// A path argument that the programs cannot take for a switch.
std::string pathArgument(const boost::filesystem::path& path)
{
    const std::string text = path.string();
    return !text.empty() && text.front() == '-' ? "./" + text : text;
}

Command zipCommand(const boost::filesystem::path& name, const boost::filesystem::path& archive)
{
    // -y: a link is stored as a link, never followed.
    return {zipPath(), "-q", "-r", "-y", pathArgument(archive), pathArgument(name)};
}

Command unzipCommand(const boost::filesystem::path& archive, const boost::filesystem::path& destination)
{
    return {unzipPath(), "-q", "-o", "-d", pathArgument(destination), pathArgument(archive)};
}

Command listCommand(const boost::filesystem::path& archive)
{
    return {unzipPath(), "-l", pathArgument(archive)};
}

// The command as one line for the log: switches bare, the rest between double quotes.
std::string commandText(const Command& command)
{
    std::ostringstream text;
    for (std::size_t i = 0; i < command.size(); ++i) {
        if (i > 0)
            text << ' ';
        if (i > 0 && !command[i].empty() && command[i].front() == '-')
            text << command[i];
        else
            text << '"' << command[i] << '"';
    }
    return text.str();
}

// True when the command ran and exited with code 0; otherwise logs
// "<what><subject>, cmd: <command>" with the start error or the exit code.
bool succeeded(const Command& command, std::uint32_t error, int exitCode, const std::string& what,
               const std::string& subject)
{
    if (error != 0) {
        HV_LOG_ERROR(what << subject << ", cmd: " << commandText(command) << ", error=" << error);
        return false;
    }
    if (exitCode != 0) {
        HV_LOG_ERROR(what << subject << ", cmd: " << commandText(command) << ", exit code=" << exitCode);
        return false;
    }
    return true;
}

// Runs the command; on failure logs as succeeded() does.
bool run(const Command& command, const boost::filesystem::path& outputFile, const boost::filesystem::path& workingDir,
         const std::string& what, const std::string& subject)
{
    int exitCode = 0;
    const std::uint32_t error = runProcess(command, outputFile, workingDir, &exitCode);
    return succeeded(command, error, exitCode, what, subject);
}

std::string quoted(const boost::filesystem::path& path)
{
    std::ostringstream text;
    text << path;
    return text.str();
}

// A new private folder under tempDir(); empty on failure (logged).
boost::filesystem::path makeTemporaryFolder()
{
    std::string name = (tempDir() / "hv-temp-XXXXXX").string();
    if (!::mkdtemp(name.data())) {
        const int error = errno;
        HV_LOG_ERROR("Unable to create temporary folder" << name << ", error:" << std::strerror(error));
        return {};
    }
    HV_LOG_DEBUG("Temporary folder: " << boost::filesystem::path(name));
    return name;
}

void removeFolder(const boost::filesystem::path& folder)
{
    boost::system::error_code error;
    boost::filesystem::remove_all(folder, error);
    if (error)
        HV_LOG_ERROR("Unable to remove temporary folder " << quoted(folder) << ", error: " << error.message());
}

// What makes an entry name unfit to unpack ("has ..."); empty when it is fit.
// Backslashes count as separators, as unzip may take them for ones.
std::string nameFault(const std::string& name)
{
    if (name.empty())
        return "has an empty name";
    // unzip ends a name at its first NUL byte.
    if (name.find('\0') != std::string::npos)
        return "has a NUL byte in its name";
    if (name.front() == '/' || name.front() == '\\')
        return "has an absolute path";
    for (std::size_t start = 0;;) {
        const std::size_t end = name.find_first_of("/\\", start);
        const std::string component = name.substr(start, end == std::string::npos ? end : end - start);
        if (component == "..")
            return "has a \"..\" component";
        if (end == std::string::npos)
            return {};
        start = end + 1;
    }
}

// What makes an entry's type unfit to unpack ("is ..."); empty for a file, a
// folder or an entry without a Unix type.
std::string typeFault(unsigned mode)
{
    switch (mode & S_IFMT) {
    case 0:
    case S_IFREG:
    case S_IFDIR:
        return {};
    case S_IFLNK:
        return "is a symbolic link";
    case S_IFCHR:
    case S_IFBLK:
        return "is a device";
    case S_IFIFO:
        return "is a pipe";
    case S_IFSOCK:
        return "is a socket";
    default:
        return "is of an unknown type";
    }
}

// The names an entry may leave on disk: its name and each of its Unicode
// names, each also with backslashes as separators.
std::vector<std::string> namesOf(const ZipEntry& entry)
{
    std::vector<std::string> names{entry.name};
    for (const std::string& unicodeName : entry.unicodeNames) {
        if (!unicodeName.empty())
            names.push_back(unicodeName);
    }
    for (std::size_t i = 0, count = names.size(); i < count; ++i) {
        std::string slashed = names[i];
        std::replace(slashed.begin(), slashed.end(), '\\', '/');
        names.push_back(std::move(slashed));
    }
    return names;
}

// What the entries declare they unpack to, in all (saturating).
std::uint64_t declaredSize(const std::vector<ZipEntry>& entries)
{
    std::uint64_t total = 0;
    for (const ZipEntry& entry : entries)
        total = entry.size > UINT64_MAX - total ? UINT64_MAX : total + entry.size;
    return total;
}

// Reads and checks the archive's entries; false (logged) when one is unfit or
// they declare more than kMaxUnpackedBytes in all.
bool readCheckedEntries(const boost::filesystem::path& package, std::vector<ZipEntry>& entries)
{
    std::string error;
    if (!readZipDirectory(package, entries, error)) {
        HV_LOG_ERROR("Refused archive: " << package.string() << ", " << error);
        return false;
    }
    for (const ZipEntry& entry : entries) {
        // unzip would ask for the password on a terminal and wait for it.
        std::string fault = entry.encrypted() ? "is encrypted" : typeFault(entry.unixMode());
        for (const std::string& name : namesOf(entry)) {
            if (fault.empty())
                fault = nameFault(name);
        }
        if (!fault.empty()) {
            HV_LOG_ERROR("Refused archive: " << package.string() << ", entry " << quoted(entry.name) << " " << fault);
            return false;
        }
    }
    const std::uint64_t size = declaredSize(entries);
    if (size > kMaxUnpackedBytes) {
        HV_LOG_ERROR("Refused archive: " << package.string() << ", its entries would unpack to " << size
                                         << " bytes, more than " << kMaxUnpackedBytes);
        return false;
    }
    return true;
}

// Has unzip decompress every entry to a pipe, counting the bytes: true when
// they come to at most limit. Past it unzip is stopped: an archive's sizes
// can lie, and nothing of this reaches the disk.
bool unpacksWithin(const boost::filesystem::path& package, std::uint64_t limit)
{
    const Command command{unzipPath(), "-p", pathArgument(package)};
    std::uint64_t bytes = 0;
    int exitCode = 0;
    const std::uint32_t error = runProcessReading(
        command,
        [&bytes, limit](const char*, std::size_t size) {
            bytes += size;
            return bytes <= limit;
        },
        &exitCode);
    if (error == 0 && bytes > limit) {
        HV_LOG_ERROR("Refused archive: " << package.string() << ", its entries unpack to more than the " << limit
                                         << " bytes they declare");
        return false;
    }
    return succeeded(command, error, exitCode, "Unable to unpack archive: ", package.string());
}

// Every path that unpacking the entries may make, relative, without a final "/":
// the names and each folder above them.
std::set<std::string> placesOf(const std::vector<ZipEntry>& entries)
{
    std::set<std::string> places;
    for (const ZipEntry& entry : entries) {
        for (std::string name : namesOf(entry)) {
            while (!name.empty() && name.back() == '/')
                name.pop_back();
            while (!name.empty()) {
                places.insert(name);
                const std::size_t slash = name.rfind('/');
                name.erase(slash == std::string::npos ? 0 : slash);
            }
        }
    }
    return places;
}

// Calls visit with every entry below the unpacked folder (a folder before what
// it holds) and its own status, while visit returns true; false (logged) when
// an entry cannot be read or visit returned false.
bool forEachUnpacked(const boost::filesystem::path& folder,
                     const std::function<bool(const boost::filesystem::path&, const struct stat&)>& visit)
{
    boost::system::error_code error;
    for (boost::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        const boost::filesystem::path& path = it->path();
        struct stat status;
        if (::lstat(path.c_str(), &status) != 0) {
            HV_LOG_ERROR("Unable to read unpacked entry " << quoted(path) << ", error: " << std::strerror(errno));
            return false;
        }
        if (!visit(path, status))
            return false;
    }
    if (error)
        HV_LOG_ERROR("Unable to list unpacked folder " << quoted(folder) << ", error: " << error.message());
    return !error;
}

// True when the unpacked folder holds only folders and files with a single
// link, each at a place the archive names.
bool checkUnpacked(const boost::filesystem::path& folder, const std::set<std::string>& places)
{
    return forEachUnpacked(folder, [&folder, &places](const boost::filesystem::path& path, const struct stat& status) {
        const bool plain = S_ISDIR(status.st_mode) || (S_ISREG(status.st_mode) && status.st_nlink == 1);
        const std::string relative = path.lexically_relative(folder).generic_string();
        if (plain && places.count(relative) != 0)
            return true;
        HV_LOG_ERROR("Refused unpacked entry " << quoted(relative)
                                               << (plain ? ": not named by the archive" : ": not a plain file or folder"));
        return false;
    });
}

// The mode an unpacked entry is installed with: never writable by group or
// others, never set-id, whatever the archive and the umask.
mode_t installedMode(mode_t mode)
{
    return S_ISDIR(mode) || (mode & 0111) != 0 ? 0755 : 0644;
}

bool setMode(const boost::filesystem::path& path, mode_t mode)
{
    if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    const int error = errno;
    HV_LOG_ERROR("Unable to set the mode of " << quoted(path) << ", error: " << std::strerror(error));
    return false;
}

// Gives every entry of the unpacked folder its installed mode (a folder's
// before the listing goes down into it), and the same to the entry of that
// name in target when one is given (target itself: 0755).
bool setInstalledModes(const boost::filesystem::path& unpacked, const boost::filesystem::path& target)
{
    if (!target.empty() && !setMode(target, installedMode(S_IFDIR)))
        return false;
    return forEachUnpacked(unpacked, [&unpacked, &target](const boost::filesystem::path& path,
                                                          const struct stat& status) {
        const mode_t mode = installedMode(status.st_mode);
        return setMode(path, mode) && (target.empty() || setMode(target / path.lexically_relative(unpacked), mode));
    });
}

} // namespace

bool pack(const boost::filesystem::path& source, const boost::filesystem::path& target)
{
    HV_TRACE_ENTRY_FREE(source, target);
    return run(zipCommand(source.filename(), target), {}, source.parent_path(), "Unable to pack folder: ",
               quoted(source));
}

bool checkEntries(const boost::filesystem::path& package)
{
    HV_TRACE_ENTRY_FREE(package);
    std::vector<ZipEntry> entries;
    return readCheckedEntries(package, entries);
}

bool unpack(const boost::filesystem::path& package, const boost::filesystem::path& target)
{
    HV_TRACE_ENTRY_FREE(package, target);
    std::vector<ZipEntry> entries;
    if (!readCheckedEntries(package, entries) || !unpacksWithin(package, declaredSize(entries)))
        return false;
    const boost::filesystem::path temporary = makeTemporaryFolder();
    if (temporary.empty())
        return false;

    const bool result = run(unzipCommand(package, temporary), {}, {}, "Unable to unpack archive: ", package.string()) &&
                        checkUnpacked(temporary, placesOf(entries)) && setInstalledModes(temporary, {}) &&
                        copyFolderNoFollow(temporary, target) && setInstalledModes(temporary, target);
    removeFolder(temporary);
    return result;
}

bool listContent(const boost::filesystem::path& package, const boost::filesystem::path& target)
{
    HV_TRACE_ENTRY_FREE(package, target);
    const boost::filesystem::path temporary = makeTemporaryFolder();
    const boost::filesystem::path listing = temporary / "listing";
    const bool result =
        !temporary.empty() &&
        run(listCommand(package), listing, {}, "Unable to list content of archive: ", package.string()) &&
        copyFileNoFollow(listing, target) && setMode(target, 0644);
    if (!temporary.empty())
        removeFolder(temporary);
    if (result)
        return true;
    boost::system::error_code error;
    boost::filesystem::remove(target, error);
    return false;
}

} // namespace Compression
} // namespace HV
