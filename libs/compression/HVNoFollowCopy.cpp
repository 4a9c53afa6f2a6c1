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

const int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;


struct FolderCloser {
    void operator()(DIR* folder) const { ::closedir(folder); }
};

// Logs the failed step with errno's text; always false.
bool failed(const char* what, const boost::filesystem::path& path)
{
    const int error = errno;
    HV_LOG_ERROR("Unable to " << what << " " << path << ", error: " << std::strerror(error));
    return false;
}

bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool copyContent(int from, int to)
{
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got == 0;
        if (!writeAll(to, buffer, static_cast<std::size_t>(got)))
            return false;
    }
}

// Copies the open file from into a new file name of the folder target (a file
// of that name is removed first; a folder or a failure to remove is an error).
bool copyFileInto(int from, mode_t mode, int target, const char* name, const boost::filesystem::path& where)
{
    if (::unlinkat(target, name, 0) != 0 && errno != ENOENT)
        return failed("replace", where);
    const Descriptor to(::openat(target, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
    if (to.get() < 0)
        return failed("create", where);
    if (!copyContent(from, to.get()))
        return failed("write", where);
    return true;
}

bool copyFolderInto(int source, int target, const boost::filesystem::path& where)
{
    const int listed = ::dup(source);
    std::unique_ptr<DIR, FolderCloser> folder(listed >= 0 ? ::fdopendir(listed) : nullptr);
    if (!folder) {
        if (listed >= 0)
            ::close(listed);
        return failed("list", where);
    }
    for (errno = 0; const dirent* entry = ::readdir(folder.get()); errno = 0) {
        const char* const name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        const boost::filesystem::path path = where / name;
        struct stat status;
        if (::fstatat(source, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            return failed("read", path);
        if (S_ISDIR(status.st_mode)) {
            if (::mkdirat(target, name, 0777) != 0 && errno != EEXIST)
                return failed("create folder", path);
            const Descriptor from(::openat(source, name, kFolderFlags));
            const Descriptor to(::openat(target, name, kFolderFlags));
            if (from.get() < 0 || to.get() < 0)
                return failed("open folder", path);
            if (!copyFolderInto(from.get(), to.get(), path))
                return false;
        } else if (S_ISREG(status.st_mode) && status.st_nlink == 1) {
            const Descriptor from(::openat(source, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (from.get() < 0)
                return failed("open", path);
            if (!copyFileInto(from.get(), status.st_mode, target, name, path))
                return false;
        } else {
            HV_LOG_ERROR("Unable to copy " << path << ": neither a folder nor a file with a single link");
            return false;
        }
    }
    return errno == 0 || failed("list", where);
}

} // namespace

bool copyFolderNoFollow(const boost::filesystem::path& source, const boost::filesystem::path& target)
{
    const bool made = ::mkdir(target.c_str(), 0777) == 0;
    if (!made && errno != EEXIST)
        return failed("create target folder", target);
    bool copied = false;
    {
        const Descriptor from(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const Descriptor to(::open(target.c_str(), kFolderFlags));
        if (from.get() < 0 || to.get() < 0)
            failed("open folder", from.get() < 0 ? source : target);
        else
            copied = copyFolderInto(from.get(), to.get(), target);
    }
    if (!copied && made) {
        boost::system::error_code error;
        boost::filesystem::remove_all(target, error);
    }
    return copied;
}

bool copyFileNoFollow(const boost::filesystem::path& source, const boost::filesystem::path& target)
{
    const boost::filesystem::path parent = target.has_parent_path() ? target.parent_path() : ".";
    const Descriptor from(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const Descriptor folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (from.get() < 0)
        return failed("open", source);
    if (folder.get() < 0)
        return failed("open folder", parent);
    return copyFileInto(from.get(), 0666, folder.get(), target.filename().c_str(), target);
}

} // namespace Compression
} // namespace HV
