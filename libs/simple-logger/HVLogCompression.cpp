#include "HVLogCompression.h"

#include <boost/filesystem/operations.hpp>

#include <zlib.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace HV::LogCompression {
namespace {

constexpr std::size_t kCopyChunk = 1048576;
constexpr std::string_view kMarkerEnd = ".part";
constexpr std::string_view kGzipEnd = ".gz";

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

class Fd {
public:
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd;
};

bool endsWith(std::string_view text, std::string_view end)
{
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The gzip file, open for appending and locked by this process; -1 when it
// cannot be opened or another writer holds it.
int openLocked(const std::string& gzipName)
{
    const int fd = ::open(gzipName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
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
};

std::string copyName(const std::string& rolledFile, int n)
{
    return n > 0 ? rolledFile + "." + std::to_string(n) : rolledFile;
}

// Appends the rolled files to the locked gzip file fd, size bytes long before,
// as one member. Done: the marker goes, then the rolled files. Failed: the
// gzip file is cut back to size, and the marker goes once it is; the rolled
// files stay. names, when given, is held while the files are opened and while
// they are removed, never while they are read.
bool appendMember(int fd, off_t size, const std::string& marker, const std::string& rolledFile, std::mutex* names,
                  int level)
{
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    const std::string mode = "ab" + std::to_string(level);
    gzFile gzip = own >= 0 ? ::gzdopen(own, mode.c_str()) : nullptr;
    bool ok = gzip != nullptr;
    if (!gzip && own >= 0)
        ::close(own);

    // Older copies first, the file just rolled last.
    std::vector<Source> sources;
    if (ok) {
        std::unique_lock<std::mutex> lock;
        if (names)
            lock = std::unique_lock<std::mutex>(*names);
        for (int n = kRolledCopies; n >= 0; --n) {
            Source source{FilePtr(std::fopen(copyName(rolledFile, n).c_str(), "rbe"))};
            struct stat info {};
            if (source.in && ::fstat(::fileno(source.in.get()), &info) == 0) {
                source.device = info.st_dev;
                source.inode = info.st_ino;
                sources.push_back(std::move(source));
            }
        }
    }
    std::vector<char> buffer(ok ? kCopyChunk : 0);
    for (const Source& source : sources) {
        std::size_t got = 0;
        while (ok && (got = std::fread(buffer.data(), 1, buffer.size(), source.in.get())) > 0)
            ok = ::gzwrite(gzip, buffer.data(), static_cast<unsigned>(got)) == static_cast<int>(got);
        ok = ok && !std::ferror(source.in.get());
        if (!ok)
            break;
    }
    if (gzip)
        ok = ::gzclose(gzip) == Z_OK && ok;
    if (!ok) {
        // A part of a member would spoil every member after it.
        if (::ftruncate(fd, size) == 0)
            ::unlink(marker.c_str());
        return false;
    }
    // The marker before the rolled files: a marker without them would have
    // the member cut off.
    ::unlink(marker.c_str());
    // Each file read goes under whatever name it has now.
    std::unique_lock<std::mutex> lock;
    if (names)
        lock = std::unique_lock<std::mutex>(*names);
    for (const Source& source : sources) {
        for (int n = 0; n <= kRolledCopies; ++n) {
            const std::string name = copyName(rolledFile, n);
            struct stat info {};
            if (::stat(name.c_str(), &info) == 0 && info.st_dev == source.device && info.st_ino == source.inode) {
                ::unlink(name.c_str());
                break;
            }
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

bool compressRolled(const std::string& rolledFile, std::mutex* names, int level)
{
    const std::string gzipName = rolledFile + std::string(kGzipEnd);
    const Fd fd(openLocked(gzipName));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0)
        return false;
    const std::string marker = gzipName + "." + std::to_string(info.st_size) + std::string(kMarkerEnd);
    if (!Fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666)))
        return false;
    return appendMember(fd.get(), info.st_size, marker, rolledFile, names, level);
}

void finishCutShort(const boost::filesystem::path& folder)
{
    std::vector<std::string> markers;
    boost::system::error_code error;
    for (boost::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        if (isMarker(entry->path().filename().string()))
            markers.push_back(entry->path().string());
    }
    for (const std::string& marker : markers) {
        std::string gzipName;
        off_t size = 0;
        isMarker(marker, &gzipName, &size);
        const Fd fd(openLocked(gzipName));
        struct stat info {};
        // Gone since the listing: finished by its writer or another pass.
        if (!fd || ::stat(marker.c_str(), &info) != 0 || ::fstat(fd.get(), &info) != 0)
            continue;
        // A gzip file shorter than before was cut by someone else: its end stands.
        if (info.st_size < size)
            size = info.st_size;
        if (::ftruncate(fd.get(), size) != 0)
            continue;
        appendMember(fd.get(), size, marker, gzipName.substr(0, gzipName.size() - kGzipEnd.size()), nullptr,
                     kUsualLevel);
    }
}

} // namespace HV::LogCompression
