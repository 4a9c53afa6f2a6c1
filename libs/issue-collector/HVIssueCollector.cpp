#include "HVIssueCollector.h"

#include "HVCompression.h"
#include "HVNoFollowCopy.h"
#include "HVLogCompression.h"
#include "HVNetwork.h"
#include "HVPlatform.h"
#include "HVProductVersion.h"
#include "HVSimpleLogger.h"
#include "HVTaskList.h"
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
#include <fstream>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace fs = boost::filesystem;

namespace HV {
namespace IssueCollector {

namespace {

// Writes one line per item that search hands to its predicate; a file that
// cannot be opened is left out.
template <typename Item, typename Search>
void writeItems(const fs::path& path, Search search)
{
    std::ofstream out(path.string(), std::ios::out | std::ios::trunc);
    if (!out)
        return;
    search([&out](const Item& item) {
        out << item << std::endl;
        return false;
    });
    out.close();
}

bool writeNetstatFile(const fs::path& path)
{
    HV_TRACE_ENTRY_FREE(path);
    writeItems<Network::TcpConnectionInfo>(path, [](std::function<bool(const Network::TcpConnectionInfo&)> visit) {
        return Network::searchInTcpTable(std::move(visit), Network::RowOwner::UserAndProcess);
    });
    return true;
}

bool writeTasklistFile(const fs::path& path)
{
    HV_TRACE_ENTRY_FREE(path);
    writeItems<TaskList::TaskInfo>(path, &TaskList::searchInTable);
    return true;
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
// folder refused, and any other failure, is logged and gives false.
bool copySoftphoneLogs(const fs::path& target)
{
    HV_TRACE_ENTRY_FREE(target);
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
    if (!Compression::copyFolderNoFollow(logs.get(), logDir(), target, how))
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

bool copyInto(const fs::path& source, int target)
{
    std::ifstream in(source.string(), std::ios::binary);
    char buffer[65536];
    while (in) {
        in.read(buffer, sizeof(buffer));
        if (!writeAll(target, buffer, static_cast<std::size_t>(in.gcount())))
            return false;
    }
    return in.eof();
}

// Moves the packed archive to its final name, written through a descriptor
// this function made exclusively.
bool publishArchive(const fs::path& packed, const fs::path& archive)
{
    Descriptor fd = openArchive(archive);
    if (!fd.isValid())
        return false;
    bool written = copyInto(packed, fd.get());
    written = ::close(fd.release()) == 0 && written;
    if (!written) {
        HV_LOG_ERROR("Unable to write archive " << archive);
        ::unlink(archive.c_str());
    }
    boost::system::error_code ignored;
    fs::remove(packed, ignored);
    return written;
}

fs::path prepare()
{
    const fs::path container = tempDir() / makeTempFolderName();
    const fs::path reportFolder = container / "report";
    const fs::path logsFolder = reportFolder / "logs";
    const fs::path netstatFile = reportFolder / "nestat";
    const fs::path tasklistFile = reportFolder / "tasklist";
    HV_LOG_DEBUG("Temporary folder: " << container);

    for (const fs::path& folder : {container, reportFolder, logsFolder}) {
        if (const FolderFault fault = Folders::make(folder, Folders::kPrivate)) {
            HV_LOG_ERROR("Unable to create folder " << fault);
            return {};
        }
    }
    HV_LOG_DEBUG("Creating netstat file");
    writeNetstatFile(netstatFile);
    HV_LOG_DEBUG("Creating tasklist file");
    writeTasklistFile(tasklistFile);
    HV_LOG_DEBUG("Copying softphoe logs to " << logsFolder);
    if (!copySoftphoneLogs(logsFolder))
        return {};

    HV_LOG_DEBUG("Compressing debug files");
    const fs::path archive = downloadsDir() / reportFileName(std::time(nullptr));
    const fs::path packed = container / "report.zip";
    if (!Compression::pack(reportFolder, packed))
        return {};
    if (!publishArchive(packed, archive))
        return {};

    boost::system::error_code error;
    fs::remove_all(reportFolder, error);
    if (error) {
        HV_LOG_ERROR("Unable to remove container folder " << reportFolder << ", error: " << error.message());
        return {};
    }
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
