#pragma once

#include "Linux/HVDescriptor.h"

#include <boost/filesystem/path.hpp>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace HV {

// The live log file of one start of a program: "<UTC start time as
// %Y-%m-%d_%H%M%S>_UTC-<version>-<pid>", without extension.
std::string liveLogFileName(std::time_t start, pid_t pid);
// The process id in a live log file's name; none for any other name.
std::optional<pid_t> liveLogFilePid(const std::string& name);

// The folder, open for listing and for the calls relative to it; invalid
// when it cannot be opened.
Descriptor openLogFolder(const boost::filesystem::path& folder);
// The folder open as descriptor in this process, by name: what is reached
// through it is that folder, whatever its own name leads to now.
boost::filesystem::path descriptorPath(int folder);

// The cleanup functions below reach folder once, through a descriptor, and
// list, compress and remove regular files of it only, never following a link.
// They list the folder a step at a time (forEachEntry), and on a thread with a
// pace (FolderPace) keep to it, ending their work where the pace ends it.

// Compresses into the gzip parts of their day what programs that ended
// without closing their log left in folder: rolled files whose compression
// they had not begun, then the live file (its day that of its last write). A
// running program's files stay.
void compressLeftovers(const boost::filesystem::path& folder);

// What a listing of a folder held to its bound found there: the entries it
// read, what stayed once it held the bound, the part of it that was this
// process's live file, whether files had to go (the folder stood at its
// bound), and the files next in line to go, oldest first, as they were then.
struct LogFolderCount {
    struct File {
        std::string name;
        ino_t inode;
        std::uint64_t size;
        timespec written;
    };
    // The next in line kept: enough for the last compressions of a program.
    static constexpr std::size_t kNextToGo = 256;
    // A folder listed in about the time of a compression.
    static constexpr std::size_t kFewEntries = 1024;

    std::size_t entries = 0;
    std::uint64_t total = 0;
    std::uint64_t ownLive = 0;
    bool full = false;
    std::vector<File> nextToGo;
};

// Removes the oldest files of folder (by last write) until what stays there
// totals at most maxBytes: the gzip parts, live files and any other file,
// while rolled files, which wait for their compression, neither count nor go.
// The live file of a process that runs stays, and so do the newest gzip part
// and a gzip part with a compression under way or to be finished. Returns
// what it found; none when the folder cannot be opened, or when cancel was
// set before the listing's end (then nothing is removed).
std::optional<LogFolderCount> limitLogFolder(const boost::filesystem::path& folder, std::uint64_t maxBytes,
                                             const std::atomic<bool>* cancel = nullptr);

// Holds folder to maxBytes once this program's live file has gone into its
// gzip parts, which grew by `added` bytes since count was taken. A folder
// that count found with at most kFewEntries entries is listed again
// (limitLogFolder). A larger one is not listed: a folder that stood at its
// bound is taken to stand there still, and the files next in line make the
// room, oldest first: one still as count saw it goes, one gone counts as
// room made (programs that stop together take the oldest files once), one
// written since stays; nothing goes while the folder holds its bound by
// count. count is brought up to date.
void limitLogFolderAtClose(const boost::filesystem::path& folder, LogFolderCount& count, std::uint64_t added,
                           std::uint64_t maxBytes);

// The programs logging into one folder are counted through the folder's own
// locks, whatever it holds: each holds a shared lock on the byte of the
// folder numbered by its process id while it runs, which the system lets go
// however it ends. Counting probes the locks held, never the folder's
// listing, and nothing is written into the folder.
class ProgramSlot {
public:
    // Opens folder and takes this process's slot of it, for as long as the
    // object lives.
    explicit ProgramSlot(const boost::filesystem::path& folder);
    ProgramSlot(const ProgramSlot&) = delete;
    ProgramSlot& operator=(const ProgramSlot&) = delete;

    // The programs holding a slot now, this one counted whether its own lock
    // holds or not; none when the folder could not be opened (when it was
    // made) or probed.
    std::optional<std::size_t> programs() const;

private:
    Descriptor m_folder;
};

// The programs holding a slot of folder now; none when it cannot be opened
// or probed.
std::optional<std::size_t> loggingPrograms(const boost::filesystem::path& folder);

// Programs that share one folder (the engines) hold its bound together: their
// live files and the rolled files that wait for their compression take at
// most 1/kLiveFilesShare of it, each program rolling its live file at its
// share of that divided by the files it may have plain (the live file and
// LogCompression::kRolledCopies waiting), but never below
// 1/kLeastFileFraction of maxFileBytes (256 KiB for the programs' 64 MiB).
// A program alone rolls at maxFileBytes.
constexpr std::uint64_t kLiveFilesShare = 8;
constexpr std::uint64_t kLeastFileFraction = 256;
// The size at which each of `programs` programs logging into one folder of
// bound maxFolderBytes rolls its live file.
std::uint64_t liveFileBytes(std::uint64_t maxFolderBytes, std::size_t programs, std::uint64_t maxFileBytes);

// Removes the files of folder last written more than 4 days before now
// (seconds since 1970).
void removeOldLogFiles(const boost::filesystem::path& folder, std::time_t now);

// Runs clean-up passes over one folder on a thread of its own. Programs that
// log into one folder (the engines) share its clean-up, so that what it costs
// is paid once for the folder, not at each one's start: one of them at a time
// cleans (it holds an flock of the folder), passing at once when it finds no
// pass known and then every interval; a program that starts beside it makes
// no pass. The time of the last pass lives in the folder's locks while any of
// them runs (each holds a shared lock on the byte beyond the slots that the
// time numbers), so when the one that cleans ends, another takes the clean-up
// over within kTakeOverInterval and passes when the last pass is interval
// old. A folder that cannot be opened gets its passes from this thread alone:
// at once and then every interval. The thread runs at the program's own
// priority and takes a small share of the processor (FolderPace): its
// listings hold the folder's lock a step at a time, never while a busy
// machine keeps the thread waiting, so no program that makes or removes a
// file there, nor this program's exit, waits for a pass. stop() (or
// destruction) wakes the thread, which ends a pass under way at its next
// pause, and returns without waiting for it (the thread is detached), unless
// asked to join it; the thread does no further pass afterwards.
class LogCleanupThread {
public:
    using Pass = std::function<void(const boost::filesystem::path&)>;

    static constexpr std::chrono::seconds kInterval{86400};
    // How often a program that does not clean looks whether it may (at most
    // every interval).
    static constexpr std::chrono::seconds kTakeOverInterval{60};
    // What the logs of one program (its folder) may take.
    static constexpr std::uint64_t kMaxFolderBytes = std::uint64_t{1} << 30;

    // The default pass finishes the compressions that a process's end cut
    // short and compresses what it left (compressLeftovers), removes the
    // files older than 4 days (removeOldLogFiles) and then the oldest beyond
    // kMaxFolderBytes. The folder is opened once here and every pass is
    // given it through that descriptor (descriptorPath), or as given when it
    // cannot be opened.
    explicit LogCleanupThread(boost::filesystem::path folder,
                              std::chrono::milliseconds interval = kInterval, Pass pass = Pass());
    ~LogCleanupThread();
    LogCleanupThread(const LogCleanupThread&) = delete;
    LogCleanupThread& operator=(const LogCleanupThread&) = delete;

    void stop(bool join = false);

private:
    struct Shared;
    static void logCleanupLoop(const std::shared_ptr<Shared>& shared, const Descriptor& held,
                               const boost::filesystem::path& folder,
                               std::chrono::milliseconds interval, const Pass& pass);

    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
};

} // namespace HV
