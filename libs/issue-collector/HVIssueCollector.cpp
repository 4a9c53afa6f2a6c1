#include "HVIssueCollector.h"

#include "HVCompression.h"
#include "HVNoFollowCopy.h"
#include "HVLogCompression.h"
#include "HVNetwork.h"
#include "HVPlatform.h"
#include "HVProductVersion.h"
#include "HVSimpleLogger.h"
#include "HVTaskList.h"
#include "HVTemporary.h"
#include "Linux/HVDescriptor.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <sstream>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace fs = boost::filesystem;

namespace HV {
namespace IssueCollector {

namespace {

// Writes one line per item that search hands to its predicate into a new
// file name of the open folder; a file that cannot be made is left out.
template <typename Item, typename Search>
void writeItems(int folder, const char* name, Search search)
{
    std::ostringstream out;
    search([&out](const Item& item) {
        out << item << '\n';
        return false;
    });
    const Descriptor file(::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    const std::string text = out.str();
    if (!file.isValid() || !writeAll(file.get(), text.data(), text.size()))
        HV_LOG_ERROR("Unable to write " << name << ", error: " << std::strerror(errno));
}

void writeNetstatFile(int folder, const char* name)
{
    HV_TRACE_ENTRY_FREE(name);
    writeItems<Network::TcpConnectionInfo>(folder, name,
                                           [](std::function<bool(const Network::TcpConnectionInfo&)> visit) {
                                               return Network::searchInTcpTable(std::move(visit),
                                                                                Network::RowOwner::UserAndProcess);
                                           });
}

void writeTasklistFile(int folder, const char* name)
{
    HV_TRACE_ENTRY_FREE(name);
    writeItems<TaskList::TaskInfo>(folder, name, &TaskList::searchInTable);
}

// How long a copy waits for a compression to finish the member it appends to
// a gzip part; past it the part is copied as it is.
constexpr std::chrono::seconds kCompressionWait{10};

// Takes a shared lock on a gzip part, which a compression holds exclusively
// while it appends a member: the copy then holds whole members only.
void waitForMember(int part)
{
    const auto deadline = std::chrono::steady_clock::now() + kCompressionWait;
    while (::flock(part, LOCK_SH | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EINTR) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Copies the log folder, judged where the kernel's walk of its path leads
// and read through the descriptor that check opened, into the existing target
// while the programs go on logging, by the one folder copy: folders and
// regular files only, an entry that a roll-over, a compression or the
// folder's bound took away since the listing left out, and so is a
// compression's marker; a gzip part is copied once no member is being written
// to it. Links and other entries are left out and named in one line. A log
// folder refused, and any other failure, is logged and gives false. target:
// the open folder the copy goes into, shown for the log.
bool copySoftphoneLogs(int target, const fs::path& shown)
{
    HV_TRACE_ENTRY_FREE(shown);
    // No log folder (no home folder): never the current folder instead.
    if (logDir().empty())
        return false;
    Descriptor logs;
    if (const FolderFault fault = openUserFolder(logDir(), false, logs)) {
        HV_LOG_ERROR("Unable to copy the logs of " << logDir() << ": " << fault.explanation());
        return false;
    }
    std::vector<fs::path> others;
    Compression::FolderCopy how;
    how.leaveOut = [](const std::string& name) { return LogCompression::isMarker(name); };
    how.beforeCopy = [](int file, const std::string& name) {
        if (!LogCompression::rolledFileOf(name).empty())
            waitForMember(file);
    };
    how.otherEntries = &others;
    if (!Compression::copyFolderNoFollow(logs.get(), logDir(), target, shown, how))
        return false;
    if (!others.empty()) {
        std::sort(others.begin(), others.end());
        std::string names;
        for (const fs::path& other : others)
            names += (names.empty() ? "" : ", ") + other.string();
        HV_LOG_WARN("Left out of the log copy, neither a folder nor a file: " << names);
    }
    return true;
}

// Opens the archive's name for writing so that nobody else can own or redirect
// it: made anew, or an earlier archive of this user (a regular file, not a
// link) replaced.
Descriptor openArchive(const fs::path& archive)
{
    struct stat status {};
    Descriptor fd = openNoFollow(AT_FDCWD, archive.c_str(), O_WRONLY | O_CREAT | O_EXCL, status, 0600);
    if (!fd.isValid() && errno == EEXIST)
        fd = openNoFollow(AT_FDCWD, archive.c_str(), O_WRONLY, status);
    if (!fd.isValid()) {
        HV_LOG_ERROR("Unable to create archive " << archive << ", error: " << std::strerror(errno));
        return {};
    }
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || ::ftruncate(fd.get(), 0) != 0) {
        HV_LOG_ERROR("Unable to create archive " << archive << ": the name is taken");
        return {};
    }
    return fd;
}

// Copies the packed archive, open as packed, to its final name, written
// through a descriptor this function made exclusively.
bool publishArchive(int packed, const fs::path& archive)
{
    Descriptor fd = openArchive(archive);
    if (!fd.isValid())
        return false;
    bool written = Compression::copyContent(packed, fd.get());
    written = ::close(fd.release()) == 0 && written;
    if (!written) {
        HV_LOG_ERROR("Unable to write archive " << archive);
        ::unlink(archive.c_str());
    }
    return written;
}

// A folder made (mode 0700) in the open folder parent and opened; invalid
// (logged) on failure.
Descriptor makeFolderIn(int parent, const char* name, const fs::path& shown)
{
    Descriptor made;
    if (::mkdirat(parent, name, 0700) == 0)
        made.reset(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made.isValid())
        HV_LOG_ERROR("Unable to create folder " << shown << ", error: " << std::strerror(errno));
    return made;
}

fs::path prepare()
{
    // Private, and worked in through its descriptor: the report's content
    // and the packed archive are reached by no path that another user could
    // turn.
    const TempFolder container;
    if (!container.isValid()) {
        HV_LOG_ERROR("Unable to create folder: " << container.error());
        return {};
    }
    HV_LOG_DEBUG("Temporary folder: " << container.shown());
    const Descriptor report = makeFolderIn(container.fd(), "report", container.shown() / "report");
    const fs::path logsFolder = container.shown() / "report" / "logs";
    const Descriptor logs =
        report.isValid() ? makeFolderIn(report.get(), "logs", logsFolder) : Descriptor();
    if (!logs.isValid())
        return {};
    HV_LOG_DEBUG("Creating netstat file");
    writeNetstatFile(report.get(), "nestat");
    HV_LOG_DEBUG("Creating tasklist file");
    writeTasklistFile(report.get(), "tasklist");
    HV_LOG_DEBUG("Copying softphoe logs to " << logsFolder);
    if (!copySoftphoneLogs(logs.get(), logsFolder))
        return {};

    HV_LOG_DEBUG("Compressing debug files");
    const fs::path archive = downloadsDir() / reportFileName(std::time(nullptr));
    if (!Compression::pack(container.fd(), container.shown(), "report", "report.zip"))
        return {};
    struct stat status {};
    const Descriptor packed = openNoFollow(container.fd(), "report.zip", O_RDONLY, status);
    if (!packed.isValid() || !S_ISREG(status.st_mode)) {
        HV_LOG_ERROR("Unable to read the packed report in " << container.shown());
        return {};
    }
    if (!publishArchive(packed.get(), archive))
        return {};
    return archive;
}

} // namespace

std::string reportFileName(std::time_t now)
{
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[64];
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%d_%H%M%S_UTC", &utc);
    return std::string("halvo-softphone-report-") + stamp + "-" + kProductVersion + ".zip";
}

fs::path prepareReport()
{
    HV_TRACE_ENTRY_FREE();
    try {
        return prepare();
    } catch (const std::exception& e) {
        HV_LOG_ERROR("Unable to prepare the report: " << e.what());
        return {};
    }
}

} // namespace IssueCollector
} // namespace HV
