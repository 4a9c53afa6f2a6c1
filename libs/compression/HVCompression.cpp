#include "HVCompression.h"

#include "HVNoFollowCopy.h"
#include "HVPlatform.h"
#include "HVSimpleLogger.h"
#include "HVTemporary.h"
#include "HVZipDirectory.h"
#include "Linux/HVPlatformImpl.h"

#include <boost/filesystem/operations.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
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

// The name unzip opens the archive handed to it as descriptor 3 by.
const char* const kHandedArchive = "/proc/self/fd/3";

Command zipCommand(const boost::filesystem::path& name, const boost::filesystem::path& archive)
{
    // -y: a link is stored as a link, never followed.
    return {zipPath(), "-q", "-r", "-y", pathArgument(archive), pathArgument(name)};
}

// Extracts the handed archive into the folder unzip runs in.
Command unzipCommand()
{
    return {unzipPath(), "-q", "-o", kHandedArchive};
}

Command listCommand()
{
    return {unzipPath(), "-l", kHandedArchive};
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

// Runs the command with its files; on failure logs as succeeded() does.
bool run(const Command& command, const HelperFiles& files, const std::string& what, const std::string& subject)
{
    int exitCode = 0;
    const std::uint32_t error = runHelper(command, files, &exitCode);
    return succeeded(command, error, exitCode, what, subject);
}

std::string quoted(const boost::filesystem::path& path)
{
    std::ostringstream text;
    text << path;
    return text.str();
}

// A new private temporary folder; none on failure (logged).
std::unique_ptr<TempFolder> makeTemporaryFolder()
{
    auto folder = std::make_unique<TempFolder>();
    if (!folder->isValid()) {
        HV_LOG_ERROR("Unable to create temporary folder: " << folder->error());
        return nullptr;
    }
    HV_LOG_DEBUG("Temporary folder: " << folder->shown());
    return folder;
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
bool readCheckedEntries(const Archive& archive, std::vector<ZipEntry>& entries)
{
    const std::string package = archive.shown.string();
    std::string error;
    if (!readZipDirectory(archive.fd, entries, error)) {
        HV_LOG_ERROR("Refused archive: " << package << ", " << error);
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
            HV_LOG_ERROR("Refused archive: " << package << ", entry " << quoted(entry.name) << " " << fault);
            return false;
        }
    }
    const std::uint64_t size = declaredSize(entries);
    if (size > kMaxUnpackedBytes) {
        HV_LOG_ERROR("Refused archive: " << package << ", its entries would unpack to " << size << " bytes, more than "
                                         << kMaxUnpackedBytes);
        return false;
    }
    return true;
}

// Has unzip decompress every entry to a pipe, counting the bytes: true when
// they come to at most limit. Past it unzip is stopped: an archive's sizes
// can lie, and nothing of this reaches the disk.
bool unpacksWithin(const Archive& package, std::uint64_t limit)
{
    const Command command{unzipPath(), "-p", kHandedArchive};
    std::uint64_t bytes = 0;
    int exitCode = 0;
    HelperFiles files;
    files.file = package.fd;
    const std::uint32_t error = runProcessReading(
        command,
        [&bytes, limit](const char*, std::size_t size) {
            bytes += size;
            return bytes <= limit;
        },
        &exitCode, files);
    if (error == 0 && bytes > limit) {
        HV_LOG_ERROR("Refused archive: " << package.shown.string() << ", its entries unpack to more than the "
                                         << limit << " bytes they declare");
        return false;
    }
    return succeeded(command, error, exitCode, "Unable to unpack archive: ", package.shown.string());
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

struct ListingCloser {
    void operator()(DIR* listing) const { ::closedir(listing); }
};

// An entry of the unpacked folder: its path below that folder, the open
// folder that holds it, its name there and its own status.
struct Unpacked {
    std::string relative;
    int folder;
    const char* name;
    struct stat status;
};
using UnpackedVisit = std::function<bool(const Unpacked&)>;

// Calls visit with every entry below the open unpacked folder (a folder
// before what it holds), reached through descriptors and never through a
// link, while visit returns true; false (logged) when an entry cannot be read
// or visit returned false. under: the folder's path below the unpacked one.
bool forEachUnpacked(int folder, const std::string& under, const UnpackedVisit& visit)
{
    const int own = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::unique_ptr<DIR, ListingCloser> listing(own >= 0 ? ::fdopendir(own) : nullptr);
    if (!listing) {
        if (own >= 0)
            ::close(own);
        HV_LOG_ERROR("Unable to list unpacked folder " << quoted(under) << ", error: " << std::strerror(errno));
        return false;
    }
    for (errno = 0; const dirent* entry = ::readdir(listing.get()); errno = 0) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        Unpacked unpacked{under.empty() ? entry->d_name : under + "/" + entry->d_name, folder, entry->d_name, {}};
        if (::fstatat(folder, entry->d_name, &unpacked.status, AT_SYMLINK_NOFOLLOW) != 0) {
            HV_LOG_ERROR("Unable to read unpacked entry " << quoted(unpacked.relative)
                                                          << ", error: " << std::strerror(errno));
            return false;
        }
        if (!visit(unpacked))
            return false;
        if (!S_ISDIR(unpacked.status.st_mode))
            continue;
        const Descriptor inner(::openat(folder, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!inner.isValid()) {
            HV_LOG_ERROR("Unable to open unpacked folder " << quoted(unpacked.relative)
                                                           << ", error: " << std::strerror(errno));
            return false;
        }
        if (!forEachUnpacked(inner.get(), unpacked.relative, visit))
            return false;
    }
    if (errno != 0)
        HV_LOG_ERROR("Unable to list unpacked folder " << quoted(under) << ", error: " << std::strerror(errno));
    return errno == 0;
}

// True when the open unpacked folder holds only folders and files with a
// single link, each at a place the archive names.
bool checkUnpacked(int folder, const std::set<std::string>& places)
{
    return forEachUnpacked(folder, {}, [&places](const Unpacked& entry) {
        const bool plain =
            S_ISDIR(entry.status.st_mode) || (S_ISREG(entry.status.st_mode) && entry.status.st_nlink == 1);
        if (plain && places.count(entry.relative) != 0)
            return true;
        HV_LOG_ERROR("Refused unpacked entry " << quoted(entry.relative)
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

// Sets the mode of name in folder (AT_FDCWD: a path), never through a link.
bool setMode(int folder, const std::string& name, mode_t mode)
{
    if (::fchmodat(folder, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    const int error = errno;
    HV_LOG_ERROR("Unable to set the mode of " << quoted(name) << ", error: " << std::strerror(error));
    return false;
}

// Gives every entry of the open unpacked folder its installed mode (a
// folder's before the listing goes down into it), and the same to the entry
// of that name in target when one is given (target itself: 0755).
bool setInstalledModes(int unpacked, const boost::filesystem::path& target)
{
    if (!target.empty() && !setMode(AT_FDCWD, target.string(), installedMode(S_IFDIR)))
        return false;
    return forEachUnpacked(unpacked, {}, [&target](const Unpacked& entry) {
        const mode_t mode = installedMode(entry.status.st_mode);
        return setMode(entry.folder, entry.name, mode) &&
               (target.empty() || setMode(AT_FDCWD, (target / entry.relative).string(), mode));
    });
}

// Runs use with the archive at path opened; false when it cannot be.
template <typename Use>
bool withArchive(const boost::filesystem::path& path, Use use)
{
    const Descriptor archive = openArchive(path);
    return archive.isValid() && use(Archive{archive.get(), path});
}

} // namespace

Descriptor openArchive(const boost::filesystem::path& path)
{
    Descriptor archive(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!archive.isValid())
        HV_LOG_ERROR("Refused archive: " << path.string() << ", cannot be read: " << std::strerror(errno));
    return archive;
}

bool pack(const boost::filesystem::path& source, const boost::filesystem::path& target)
{
    HV_TRACE_ENTRY_FREE(source, target);
    const boost::filesystem::path parent = source.has_parent_path() ? source.parent_path() : ".";
    const Descriptor folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.isValid()) {
        HV_LOG_ERROR("Unable to pack folder: " << quoted(source) << ", error: " << std::strerror(errno));
        return false;
    }
    return pack(folder.get(), parent, source.filename().string(), target);
}

bool pack(int folder, const boost::filesystem::path& shown, const std::string& name,
          const boost::filesystem::path& target)
{
    HV_TRACE_ENTRY_FREE(shown, name, target);
    HelperFiles files;
    files.folder = folder;
    return run(zipCommand(name, target), files, "Unable to pack folder: ", quoted(shown / name));
}

bool checkEntries(const boost::filesystem::path& package)
{
    return withArchive(package, [](const Archive& archive) { return checkEntries(archive); });
}

bool checkEntries(const Archive& package)
{
    HV_TRACE_ENTRY_FREE(package.shown);
    std::vector<ZipEntry> entries;
    return readCheckedEntries(package, entries);
}

bool unpack(const boost::filesystem::path& package, const boost::filesystem::path& target)
{
    return withArchive(package, [&target](const Archive& archive) { return unpack(archive, target); });
}

bool unpack(const Archive& package, const boost::filesystem::path& target)
{
    HV_TRACE_ENTRY_FREE(package.shown, target);
    std::vector<ZipEntry> entries;
    if (!readCheckedEntries(package, entries) || !unpacksWithin(package, declaredSize(entries)))
        return false;
    const std::unique_ptr<TempFolder> temporary = makeTemporaryFolder();
    if (!temporary)
        return false;
    HelperFiles files;
    files.folder = temporary->fd();
    files.file = package.fd;
    return run(unzipCommand(), files, "Unable to unpack archive: ", package.shown.string()) &&
           checkUnpacked(temporary->fd(), placesOf(entries)) && setInstalledModes(temporary->fd(), {}) &&
           copyFolderNoFollow(temporary->fd(), temporary->shown(), target) &&
           setInstalledModes(temporary->fd(), target);
}

bool listContent(const boost::filesystem::path& package, const boost::filesystem::path& target)
{
    return withArchive(package, [&target](const Archive& archive) { return listContent(archive, target); });
}

bool listContent(const Archive& package, const boost::filesystem::path& target)
{
    HV_TRACE_ENTRY_FREE(package.shown, target);
    std::string error;
    const Descriptor listing = makeTempFile(error);
    if (!listing.isValid())
        HV_LOG_ERROR("Unable to list content of archive: " << package.shown.string() << ", " << error);
    HelperFiles files;
    files.output = listing.get();
    files.file = package.fd;
    const bool result =
        listing.isValid() &&
        run(listCommand(), files, "Unable to list content of archive: ", package.shown.string()) &&
        ::lseek(listing.get(), 0, SEEK_SET) == 0 && copyFileNoFollow(listing.get(), target) &&
        setMode(AT_FDCWD, target.string(), 0644);
    if (result)
        return true;
    boost::system::error_code ignored;
    boost::filesystem::remove(target, ignored);
    return false;
}

} // namespace Compression
} // namespace HV
