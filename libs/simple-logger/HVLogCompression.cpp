#include "HVLogCompression.h"

#include "HVLogFolderListing.h"
#include "Linux/HVDescriptor.h"

#include <boost/filesystem/operations.hpp>

#include <zlib.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace HV::LogCompression {
namespace {

// What one read of a rolled file takes: small enough for the heap, so that
// the many members of small files (programs sharing a folder roll often) map
// and clear no memory of their own.
constexpr std::size_t kCopyChunk = 65536;
constexpr std::string_view kMarkerEnd = ".part";
constexpr std::string_view kGzipEnd = ".gz";

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;


bool endsWith(std::string_view text, std::string_view end)
{
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The gzip part, open for appending and locked by this process; -1 when it
// cannot be opened, or when another writer holds it and wait is false.
int openLocked(const std::string& gzipName, bool wait)
{
    const int fd = ::open(gzipName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    int locked = -1;
    do {
        locked = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A rolled file open for reading, and which file it is: a roll-over may rename
// it (to its next numbered copy) while it is read.
struct Source {
    FilePtr in;
    dev_t device = 0;
    ino_t inode = 0;
    timespec written{};
};

std::string copyName(const std::string& rolledFile, int n)
{
    return n > 0 ? rolledFile + "." + std::to_string(n) : rolledFile;
}

std::string partName(const std::string& rolledFile, unsigned long part)
{
    return part > 1 ? rolledFile + "." + std::to_string(part) + std::string(kGzipEnd)
                    : rolledFile + std::string(kGzipEnd);
}

// The copies of rolledFile there are, then rolledFile itself, open for
// reading: the older first.
std::vector<Source> openSources(const std::string& rolledFile)
{
    std::vector<Source> sources;
    for (int n = kRolledCopies; n >= 0; --n) {
        // Regular files only, never through a link.
        struct stat info {};
        Descriptor fd = openNoFollow(AT_FDCWD, copyName(rolledFile, n).c_str(), O_RDONLY, info);
        if (!fd.isValid() || !S_ISREG(info.st_mode))
            continue;
        Source source{FilePtr(::fdopen(fd.get(), "rb"))};
        if (source.in) {
            fd.release();
            source.device = info.st_dev;
            source.inode = info.st_ino;
            source.written = info.st_mtim;
            sources.push_back(std::move(source));
        }
    }
    return sources;
}

bool later(const timespec& a, const timespec& b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Appends source to the locked gzip part fd as one member, with the marker
// beside it. Done: the marker goes, then the source. Failed: the gzip part is
// cut back to its size before, and the marker goes once it is; the source
// stays. names, when given, is held while the source is removed. added: the
// bytes the gzip part grew by.
bool appendMember(int fd, const std::string& gzipName, const std::string& rolledFile, const Source& source,
                  const Options& options, std::uint64_t& added)
{
    struct stat before {};
    if (::fstat(fd, &before) != 0)
        return false;
    const std::string marker = gzipName + "." + std::to_string(before.st_size) + std::string(kMarkerEnd);
    if (!Descriptor(::open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666)).isValid())
        return false;
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    const std::string mode = "ab" + std::to_string(options.level);
    gzFile gzip = own >= 0 ? ::gzdopen(own, mode.c_str()) : nullptr;
    bool ok = gzip != nullptr;
    if (!gzip && own >= 0)
        ::close(own);
    const std::unique_ptr<char[]> buffer(ok ? new char[kCopyChunk] : nullptr);
    std::size_t got = 0;
    while (ok && (got = std::fread(buffer.get(), 1, kCopyChunk, source.in.get())) > 0)
        ok = ::gzwrite(gzip, buffer.get(), static_cast<unsigned>(got)) == static_cast<int>(got);
    ok = ok && !std::ferror(source.in.get());
    if (gzip)
        ok = ::gzclose(gzip) == Z_OK && ok;
    if (!ok) {
        // A part of a member would spoil every member after it.
        if (::ftruncate(fd, before.st_size) == 0)
            ::unlink(marker.c_str());
        return false;
    }
    struct stat after {};
    if (::fstat(fd, &after) == 0 && after.st_size > before.st_size)
        added = static_cast<std::uint64_t>(after.st_size - before.st_size);
    if (options.keepTimes) {
        // An empty part has no records whose time it keeps.
        const timespec newest =
            before.st_size == 0 || later(source.written, before.st_mtim) ? source.written : before.st_mtim;
        const timespec times[2] = {{0, UTIME_OMIT}, newest};
        ::futimens(fd, times);
    }
    // The marker before the rolled file: a marker without it would have the
    // member cut off.
    ::unlink(marker.c_str());
    // The file read goes under whatever name it has now.
    std::unique_lock<std::mutex> lock;
    if (options.names)
        lock = std::unique_lock<std::mutex>(*options.names);
    for (int n = 0; n <= kRolledCopies; ++n) {
        const std::string name = copyName(rolledFile, n);
        struct stat info {};
        if (::lstat(name.c_str(), &info) == 0 && info.st_dev == source.device && info.st_ino == source.inode) {
            ::unlink(name.c_str());
            break;
        }
    }
    return true;
}

} // namespace

bool isMarker(const std::string& name, std::string* gzipName, off_t* sizeBefore)
{
    if (!endsWith(name, kMarkerEnd))
        return false;
    const std::string_view stem = std::string_view(name).substr(0, name.size() - kMarkerEnd.size());
    const std::size_t dot = stem.rfind('.');
    // At most 18 digits: any size a file can have, without overflow.
    if (dot == std::string_view::npos || dot + 1 == stem.size() || stem.size() - dot > 19 ||
        stem.find_first_not_of("0123456789", dot + 1) != std::string_view::npos ||
        !endsWith(stem.substr(0, dot), kGzipEnd))
        return false;
    if (gzipName)
        *gzipName = std::string(stem.substr(0, dot));
    if (sizeBefore)
        *sizeBefore = static_cast<off_t>(std::stoll(std::string(stem.substr(dot + 1))));
    return true;
}

std::string rolledFileOf(const std::string& gzipName)
{
    if (!endsWith(gzipName, kGzipEnd))
        return std::string();
    const std::string stem = gzipName.substr(0, gzipName.size() - kGzipEnd.size());
    // A rolled file's name ends in its day, never in digits alone.
    const std::size_t dot = stem.rfind('.');
    if (dot != std::string::npos && dot + 1 < stem.size() &&
        stem.find_first_not_of("0123456789", dot + 1) == std::string::npos)
        return stem.substr(0, dot);
    return stem;
}

unsigned long partOf(const std::string& gzipName)
{
    const std::string rolled = rolledFileOf(gzipName);
    if (rolled.empty())
        return 0;
    // ".<n>" between the rolled file's name and ".gz", at most 18 digits.
    const std::size_t digits = gzipName.size() - rolled.size() - kGzipEnd.size();
    if (digits == 0)
        return 1;
    if (digits > 19)
        return 0;
    const unsigned long part = std::stoul(gzipName.substr(rolled.size() + 1, digits - 1));
    return part >= 2 ? part : 0;
}

std::string gzipPart(const std::string& rolledFile, std::uint64_t maxPartBytes, unsigned long lastPart)
{
    unsigned long last = lastPart;
    struct stat info {};
    if (last > 0) {
        // Parts after the last known one (a compression of another pass) come first.
        while (::lstat(partName(rolledFile, last + 1).c_str(), &info) == 0)
            ++last;
    } else {
        const boost::filesystem::path rolled(rolledFile);
        const std::string base = rolled.filename().string();
        boost::system::error_code error;
        for (boost::filesystem::directory_iterator entry(rolled.parent_path().empty() ? "." : rolled.parent_path(),
                                                         error),
             end;
             !error && entry != end; entry.increment(error)) {
            const std::string name = entry->path().filename().string();
            if (name.compare(0, base.size(), base) == 0 && rolledFileOf(name) == base)
                last = std::max(last, partOf(name));
        }
        if (last == 0)
            return partName(rolledFile, 1);
    }
    const std::string current = partName(rolledFile, last);
    if (::stat(current.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uint64_t>(info.st_size) >= maxPartBytes)
        return partName(rolledFile, last + 1);
    return current;
}

bool compressRolled(const std::string& rolledFile, const Options& options)
{
    std::vector<Source> sources;
    {
        std::unique_lock<std::mutex> lock;
        if (options.names)
            lock = std::unique_lock<std::mutex>(*options.names);
        sources = openSources(rolledFile);
        if (options.opened)
            options.opened();
    }
    // One member a file, each in the part it finds: no part grows by more
    // than one file's records past maxPartBytes.
    bool compressed = false;
    for (const Source& source : sources) {
        const std::string gzipName =
            gzipPart(rolledFile, options.maxPartBytes, options.lastPart ? *options.lastPart : 0);
        if (options.lastPart)
            *options.lastPart = partOf(gzipName);
        const Descriptor fd(openLocked(gzipName, true));
        // Those left stay for a later compression, in order.
        std::uint64_t added = 0;
        if (!fd.isValid() || !appendMember(fd.get(), gzipName, rolledFile, source, options, added))
            break;
        compressed = true;
        if (options.compressed)
            options.compressed(added);
    }
    return compressed;
}

void finishCutShort(const boost::filesystem::path& folder)
{
    std::vector<std::string> markers;
    const Descriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const bool listed = opened.isValid() && forEachEntry(opened.get(), [&](const char* name, unsigned char) {
        if (isMarker(name))
            markers.push_back((folder / name).string());
    });
    if (!listed)
        return;
    for (const std::string& marker : markers) {
        std::string gzipName;
        off_t size = 0;
        isMarker(marker, &gzipName, &size);
        const std::string rolledFile = rolledFileOf(gzipName);
        {
            const Descriptor fd(openLocked(gzipName, false));
            struct stat info {};
            // Gone since the listing: finished by its writer or another pass.
            if (rolledFile.empty() || !fd.isValid() || ::stat(marker.c_str(), &info) != 0 || ::fstat(fd.get(), &info) != 0)
                continue;
            // A gzip part shorter than before was cut by someone else: its end
            // stands.
            if (::ftruncate(fd.get(), std::min(size, info.st_size)) != 0)
                continue;
            ::unlink(marker.c_str());
        }
        // The rolled file whose member was cut off is still there; its part
        // was its last.
        Options options;
        options.keepTimes = true;
        unsigned long lastPart = partOf(gzipName);
        options.lastPart = &lastPart;
        compressRolled(rolledFile, options);
        if (!FolderPace::step())
            return;
    }
}

} // namespace HV::LogCompression
