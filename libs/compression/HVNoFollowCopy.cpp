/*
 * Copies folders and files without following symbolic links: each entry is opened relative to its
 * parent's descriptor through openNoFollow, folders recurse through copyFolderInto down to
 * kMaxCopyDepth levels, and only regular files with a single link are copied, each into a newly
 * created file. FolderCopy hooks let the caller leave names out, see a file before it is copied,
 * or collect uncopied entries instead of failing. The path overload of copyFolderNoFollow removes
 * a target folder it made when the copy fails.
 */
#include "HVNoFollowCopy.h"

#include "HVSimpleLogger.h"
#include "Linux/HVDescriptor.h"

#include <boost/filesystem/operations.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace HV {
namespace Compression {
namespace {

struct FolderCloser {
    void operator()(DIR* folder) const { ::closedir(folder); }
};

// Logs the failed step with errno's text; always false.
bool failed(const char* what, const boost::filesystem::path& path)
{
    // errno is saved first, as building the log message may change it.
    const int error = errno;
    HV_LOG_ERROR("Unable to " << what << " " << path << ", error: " << std::strerror(error));
    return false;
}

// The folder name in folder (AT_FDCWD: a path), never through a link.
Descriptor openFolder(int folder, const char* name)
{
    struct stat status;
    return openNoFollow(folder, name, O_RDONLY | O_DIRECTORY, status);
}

// Copies the open file from into a new file name of the folder target (a file
// of that name is removed first; a folder or a failure to remove is an error).
bool copyFileInto(int from, mode_t mode, int target, const char* name, const boost::filesystem::path& where)
{
    // Removing the name before the O_EXCL create means an existing file or link there is replaced,
    // never written through; ENOENT just means nothing was there, while a folder makes unlinkat
    // fail.
    if (::unlinkat(target, name, 0) != 0 && errno != ENOENT)
        return failed("replace", where);
    // Only the permission bits are kept, and the umask still applies to the new file.
    const Descriptor to(::openat(target, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
    if (!to.isValid())
        return failed("create", where);
    if (!copyContent(from, to.get()))
        return failed("write", where);
    return true;
}

// Copies the entries of the open folder source, depth levels below the folder
// copied, into the open folder target. The listing owns source's descriptor.
bool copyFolderInto(Descriptor source, int target, const boost::filesystem::path& where, const boost::filesystem::path& under,
                    unsigned depth, const FolderCopy& how)
{
    // fdopendir takes over the descriptor only when it succeeds, so it is released only after
    // that; on failure the Descriptor still closes it.
    std::unique_ptr<DIR, FolderCloser> folder(::fdopendir(source.get()));
    if (!folder)
        return failed("list", where);
    source.release();
    // The listing's own descriptor, against which every entry is opened.
    const int from = ::dirfd(folder.get());
    // errno is reset before each readdir so that the end of the listing can be told from a read
    // error.
    for (errno = 0; const dirent* entry = ::readdir(folder.get()); errno = 0) {
        const char* const name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        const boost::filesystem::path path = where / name;
        if (how.leaveOut && how.leaveOut(name))
            continue;
        struct stat status;
        Descriptor opened = openNoFollow(from, name, O_RDONLY, status);
        // An entry gone between listing and opening is skipped.
        if (!opened.isValid() && errno == ENOENT)
            continue;
        // An ELOOP failure is collected as an other entry when the caller asks for those;
        // otherwise it fails below.
        if (!opened.isValid() && errno == ELOOP && how.otherEntries) {
            how.otherEntries->push_back(under / name);
            continue;
        }
        if (!opened.isValid())
            return failed("open", path);
        if (S_ISDIR(status.st_mode)) {
            // depth is 0 for the copied folder's own entries, so a folder there is level 1; one
            // that would be level kMaxCopyDepth + 1 is refused.
            if (depth + 1 > kMaxCopyDepth) {
                HV_LOG_ERROR("Unable to copy " << path << ": folders nested more than " << kMaxCopyDepth
                                               << " levels deep");
                return false;
            }
            // An existing folder is accepted so that the copy merges into it; openFolder then
            // refuses a link of that name.
            if (::mkdirat(target, name, 0777) != 0 && errno != EEXIST)
                return failed("create folder", path);
            const Descriptor to = openFolder(target, name);
            if (!to.isValid())
                return failed("open folder", path);
            if (!copyFolderInto(std::move(opened), to.get(), path, under / name, depth + 1, how))
                return false;
        } else if (S_ISREG(status.st_mode) && status.st_nlink == 1) {
            if (how.beforeCopy)
                how.beforeCopy(opened.get(), name);
            if (!copyFileInto(opened.get(), status.st_mode, target, name, path))
                return false;
        } else if (how.otherEntries) {
            how.otherEntries->push_back(under / name);
        } else {
            HV_LOG_ERROR("Unable to copy " << path << ": neither a folder nor a file with a single link");
            return false;
        }
    }
    // A non-zero errno here comes from readdir, not from the end of the listing.
    return errno == 0 || failed("list", where);
}

} // namespace

bool copyContent(int from, int to)
{
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // A read of 0 bytes is the end of the file (success); any other failure than EINTR is an
        // error.
        if (got <= 0)
            return got == 0;
        if (!writeAll(to, buffer, static_cast<std::size_t>(got)))
            return false;
    }
}

bool copyFolderNoFollow(const boost::filesystem::path& source, const boost::filesystem::path& target,
                        const FolderCopy& how)
{
    return copyFolderNoFollow(AT_FDCWD, source, target, how);
}

bool copyFolderNoFollow(int folder, const boost::filesystem::path& source, const boost::filesystem::path& target,
                        const FolderCopy& how)
{
    // made records whether this call created target, so that only such a target is removed on
    // failure.
    const bool made = ::mkdir(target.c_str(), 0777) == 0;
    if (!made && errno != EEXIST)
        return failed("create target folder", target);
    bool copied = false;
    {
        // The block closes the target's descriptor before remove_all runs.
        const Descriptor to = openFolder(AT_FDCWD, target.c_str());
        if (!to.isValid())
            failed("open folder", target);
        else
            copied = copyFolderNoFollow(folder, source, to.get(), target, how);
    }
    if (!copied && made) {
        boost::system::error_code error;
        boost::filesystem::remove_all(target, error);
    }
    return copied;
}

bool copyFolderNoFollow(int folder, const boost::filesystem::path& source, int target,
                        const boost::filesystem::path& shownTarget, const FolderCopy& how)
{
    // Reopening "." gives the listing its own descriptor, leaving the caller's open; source then
    // only names the folder in the log.
    Descriptor from(folder == AT_FDCWD ? ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                       : ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!from.isValid())
        return failed("open folder", source);
    return copyFolderInto(std::move(from), target, shownTarget, {}, 0, how);
}

bool copyFileNoFollow(const boost::filesystem::path& source, const boost::filesystem::path& target)
{
    struct stat status;
    const Descriptor from = openNoFollow(AT_FDCWD, source.c_str(), O_RDONLY, status);
    if (!from.isValid())
        return failed("open", source);
    // Anything but a regular file, such as a device or a pipe, is refused.
    if (!S_ISREG(status.st_mode)) {
        HV_LOG_ERROR("Unable to copy " << source << ": not a file");
        return false;
    }
    return copyFileNoFollow(from.get(), target);
}

bool copyFileNoFollow(int source, const boost::filesystem::path& target)
{
    const boost::filesystem::path parent = target.has_parent_path() ? target.parent_path() : ".";
    const Descriptor folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.isValid())
        return failed("open folder", parent);
    // The new file gets 0666 less the umask.
    return copyFileInto(source, 0666, folder.get(), target.filename().c_str(), target);
}

} // namespace Compression
} // namespace HV
