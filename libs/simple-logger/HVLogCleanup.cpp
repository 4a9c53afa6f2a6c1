#include "HVLogCleanup.h"

#include "HVLogCompression.h"
#include "HVLogFolderListing.h"
#include "HVProductVersion.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <thread>
#include <vector>

namespace HV {
namespace {

constexpr std::string_view kUtcEnd = "_UTC-";
// A rolled file's name: its live file's, "." and the day (YYYY-MM-DD).
constexpr std::size_t kDayEnd = 11;
constexpr std::time_t kLogRetentionSeconds = 345600;

// The library's daily roll-over names a rolled file after its local day so.
constexpr const char* kDayFormat = "%Y-%m-%d";

bool isRunning(pid_t pid)
{
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// A file of a program's log: its live file, or a rolled file or a numbered
// copy of one (rolled: "<live>.<day>").
struct LogFile {
    pid_t pid;
    std::string rolled;
};

bool isDay(std::string_view text)
{
    return text.size() == 10 && text[4] == '-' && text[7] == '-' &&
           std::all_of(text.begin(), text.end(), [](char c) { return c == '-' || (c >= '0' && c <= '9'); });
}

std::optional<LogFile> logFile(const std::string& name)
{
    const std::size_t utc = name.find(kUtcEnd);
    const std::size_t dash = utc == std::string::npos ? utc : name.find('-', utc + kUtcEnd.size());
    if (dash == std::string::npos)
        return std::nullopt;
    const std::size_t end = std::min(name.find_first_not_of("0123456789", dash + 1), name.size());
    const std::optional<pid_t> pid = liveLogFilePid(name.substr(0, end));
    if (!pid)
        return std::nullopt;
    if (end == name.size())
        return LogFile{*pid, std::string()};
    const std::string_view rest = std::string_view(name).substr(end);
    if (rest.size() < kDayEnd || rest[0] != '.' || !isDay(rest.substr(1, 10)))
        return std::nullopt;
    const std::string_view copy = rest.substr(kDayEnd);
    if (!copy.empty() && (copy.size() > 3 || copy[0] != '.' || copy.size() < 2 ||
                          copy.find_first_not_of("0123456789", 1) != std::string_view::npos))
        return std::nullopt;
    return LogFile{*pid, name.substr(0, end + kDayEnd)};
}

// The local day of a file's last write, as its rolled file names it.
std::string dayOf(std::time_t written)
{
    std::tm parts{};
    ::localtime_r(&written, &parts);
    char day[16];
    const std::size_t length = std::strftime(day, sizeof(day), kDayFormat, &parts);
    return std::string(day, length);
}

// Removes name from the open folder when it is still a regular file; true when
// it is gone (removed here or by another process).
bool removeRegularFile(int folder, const std::string& name)
{
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISREG(status.st_mode))
        return false;
    return ::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT;
}

} // namespace

Descriptor openLogFolder(const boost::filesystem::path& folder)
{
    return Descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

boost::filesystem::path descriptorPath(int folder)
{
    return "/proc/self/fd/" + std::to_string(folder);
}

std::string liveLogFileName(std::time_t start, pid_t pid)
{
    std::tm parts{};
    ::gmtime_r(&start, &parts);
    char time[32];
    const std::size_t length = std::strftime(time, sizeof(time), "%Y-%m-%d_%H%M%S", &parts);
    return std::string(time, length) + std::string(kUtcEnd) + kProductVersion + "-" + std::to_string(pid);
}

std::optional<pid_t> liveLogFilePid(const std::string& name)
{
    const std::size_t utc = name.find(kUtcEnd);
    if (utc == std::string::npos)
        return std::nullopt;
    const std::size_t dash = name.find('-', utc + kUtcEnd.size());
    // A rolled file's name goes on with ".<day>" after the process id.
    if (dash == std::string::npos || dash + 1 == name.size() || name.size() - dash > 10 ||
        name.find_first_not_of("0123456789", dash + 1) != std::string::npos)
        return std::nullopt;
    return static_cast<pid_t>(std::stol(name.substr(dash + 1)));
}

void compressLeftovers(const boost::filesystem::path& folder)
{
    const Descriptor opened = openLogFolder(folder);
    if (!opened.isValid())
        return;
    std::set<std::string> rolledFiles;
    std::vector<std::string> liveFiles;
    std::vector<std::string> gzipFiles;
    const bool listed = forEachRegularFile(opened.get(), [&](const std::string& name, const struct stat&) {
        if (LogCompression::partOf(name) != 0) {
            gzipFiles.push_back(name);
            return;
        }
        const std::optional<LogFile> file = logFile(name);
        if (!file || isRunning(file->pid))
            return;
        if (file->rolled.empty())
            liveFiles.push_back(name);
        else
            rolledFiles.insert(file->rolled);
    });
    if (!listed || (rolledFiles.empty() && liveFiles.empty()))
        return;
    // The last gzip part of each file left ("<live>.<day>", also for a live
    // file): its next members go there or after.
    const std::set<std::string> leftLive(liveFiles.begin(), liveFiles.end());
    std::map<std::string, unsigned long> lastParts;
    for (const std::string& name : gzipFiles) {
        const std::string rolled = LogCompression::rolledFileOf(name);
        const std::optional<LogFile> file = logFile(rolled);
        if (file && !file->rolled.empty() &&
            (rolledFiles.count(rolled) || leftLive.count(rolled.substr(0, rolled.size() - kDayEnd)))) {
            unsigned long& last = lastParts[rolled];
            last = std::max(last, LogCompression::partOf(name));
        }
    }
    const auto compress = [&](const std::string& rolled) {
        LogCompression::Options options;
        options.keepTimes = true;
        unsigned long lastPart = std::max(lastParts[rolled], 1ul);
        options.lastPart = &lastPart;
        LogCompression::compressRolled((folder / rolled).string(), options);
        lastParts[rolled] = lastPart;
        return FolderPace::step();
    };
    for (const std::string& rolledFile : rolledFiles) {
        if (!compress(rolledFile))
            return;
    }
    for (const std::string& live : liveFiles) {
        struct stat info {};
        if (::fstatat(opened.get(), live.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            continue;
        if (info.st_size == 0) {
            removeRegularFile(opened.get(), live);
            continue;
        }
        // Renamed to the rolled file of its day, unless one stayed there:
        // a rename that a process's end cuts short leaves a rolled file for
        // the next pass.
        const std::string rolled = live + "." + dayOf(info.st_mtime);
        if (::renameat2(opened.get(), live.c_str(), opened.get(), rolled.c_str(), RENAME_NOREPLACE) == 0 &&
            !compress(rolled))
            return;
    }
}

std::optional<LogFolderCount> limitLogFolder(const boost::filesystem::path& folder, std::uint64_t maxBytes,
                                             const std::atomic<bool>* cancel)
{
    const Descriptor opened = openLogFolder(folder);
    if (!opened.isValid())
        return std::nullopt;
    struct File {
        LogFolderCount::File file;
        // Last write, then the parts of one day in their order: a flood
        // writes several within the file system's time granularity.
        std::tuple<std::time_t, long, std::string, unsigned long> age;
        bool part;
    };
    std::vector<File> removable;
    std::set<std::string> guarded;
    LogFolderCount count;
    const pid_t self = ::getpid();
    const bool listed = forEachRegularFile(
        opened.get(),
        [&](const std::string& name, const struct stat& info) {
            const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
            std::string gzipName;
            if (LogCompression::isMarker(name, &gzipName)) {
                guarded.insert(gzipName);
                return;
            }
            const std::optional<LogFile> file = logFile(name);
            // Rolled files wait for their compression, which makes them parts:
            // they stay, and count once they are.
            if (file && !file->rolled.empty())
                return;
            count.total += size;
            // A running program's live file stays.
            if (file && file->pid == self)
                count.ownLive += size;
            if (file && isRunning(file->pid))
                return;
            const std::string rolled = LogCompression::rolledFileOf(name);
            removable.push_back({{name, info.st_ino, size, info.st_mtim},
                                 {info.st_mtim.tv_sec, info.st_mtim.tv_nsec, rolled, LogCompression::partOf(name)},
                                 !rolled.empty()});
        },
        cancel, &count.entries);
    if (!listed)
        return std::nullopt;
    count.full = count.total > maxBytes;
    std::sort(removable.begin(), removable.end(), [](const File& a, const File& b) {
        return a.age != b.age ? a.age < b.age : a.file.name < b.file.name;
    });
    // The newest part stays, whatever the bound.
    const auto newest = std::find_if(removable.rbegin(), removable.rend(), [](const File& file) { return file.part; });
    if (newest != removable.rend())
        guarded.insert(newest->file.name);
    for (const File& file : removable) {
        if (guarded.count(file.file.name))
            continue;
        if (count.total <= maxBytes) {
            // What may go next, for a limit without a listing.
            if (count.nextToGo.size() == LogFolderCount::kNextToGo)
                break;
            count.nextToGo.push_back(file.file);
            continue;
        }
        // Removed here or by another process: either way it takes no room.
        if (removeRegularFile(opened.get(), file.file.name))
            count.total -= file.file.size;
        if (!FolderPace::step())
            break;
    }
    return count;
}

void limitLogFolderAtClose(const boost::filesystem::path& folder, LogFolderCount& count, std::uint64_t added,
                           std::uint64_t maxBytes)
{
    // A listing of few entries costs about what a compression does: such a
    // folder is counted again, which holds its bound exactly, whichever
    // programs stop beside this one.
    if (count.entries <= LogFolderCount::kFewEntries) {
        if (std::optional<LogFolderCount> fresh = limitLogFolder(folder, maxBytes))
            count = std::move(*fresh);
        return;
    }
    // A folder that stood at its bound stays there: the counts of the
    // programs beside this one keep it so.
    if (count.full)
        count.total = std::max(count.total, maxBytes);
    count.full = false;
    // This program's live file at the count has gone into the parts since:
    // what its compressions added stands for it.
    count.total = count.total - std::min(count.total, count.ownLive) + added;
    count.ownLive = 0;
    if (count.total <= maxBytes)
        return;
    const Descriptor opened = openLogFolder(folder);
    auto next = count.nextToGo.begin();
    for (; next != count.nextToGo.end() && count.total > maxBytes; ++next) {
        struct stat info {};
        if (::fstatat(opened.get(), next->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            // Gone: room made, by another program's stop or count as by this
            // one, so that programs that stop together take the oldest
            // files once, not one each.
            if (errno == ENOENT)
                count.total -= std::min(count.total, next->size);
            continue;
        }
        // Written since: no longer among the oldest.
        if (!S_ISREG(info.st_mode) || info.st_ino != next->inode ||
            static_cast<std::uint64_t>(info.st_size) != next->size ||
            info.st_mtim.tv_sec != next->written.tv_sec || info.st_mtim.tv_nsec != next->written.tv_nsec)
            continue;
        if (removeRegularFile(opened.get(), next->name))
            count.total -= std::min(count.total, next->size);
    }
    count.nextToGo.erase(count.nextToGo.begin(), next);
}

namespace {

// The slots: a byte each, numbered by process id (at most PID_MAX_LIMIT).
constexpr off_t kSlotsEnd = (off_t{1} << 22) + 1;

struct flock slotLock(short type, off_t from, off_t length)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = from;
    lock.l_len = length;
    return lock;
}

// The locks that other open files of the folder hold in [from, to) (open
// file description locks: held by an open file, not by a process), one a
// program; none when a probe fails. A probe reports one lock of the range,
// not the first: the parts before and after it are probed on their own.
std::optional<std::size_t> heldSlots(int folder, off_t from, off_t to)
{
    if (from >= to)
        return 0;
    struct flock probe = slotLock(F_WRLCK, from, to - from);
    if (::fcntl(folder, F_OFD_GETLK, &probe) != 0)
        return std::nullopt;
    if (probe.l_type == F_UNLCK)
        return 0;
    const off_t start = std::max(probe.l_start, from);
    const off_t end = probe.l_len == 0 ? to : std::min(probe.l_start + probe.l_len, to);
    const std::optional<std::size_t> before = heldSlots(folder, from, start);
    const std::optional<std::size_t> after = heldSlots(folder, end, to);
    if (!before || !after)
        return std::nullopt;
    return *before + 1 + *after;
}

} // namespace

ProgramSlot::ProgramSlot(const boost::filesystem::path& folder) : m_folder(openLogFolder(folder))
{
    // Shared: other open files of this process may hold the same slot.
    struct flock lock = slotLock(F_RDLCK, ::getpid(), 1);
    if (m_folder.isValid())
        ::fcntl(m_folder.get(), F_OFD_SETLK, &lock);
}

std::optional<std::size_t> ProgramSlot::programs() const
{
    if (!m_folder.isValid())
        return std::nullopt;
    // This process counts once, whatever else of it holds its slot.
    const off_t own = ::getpid();
    const std::optional<std::size_t> before = heldSlots(m_folder.get(), 0, own);
    const std::optional<std::size_t> after = heldSlots(m_folder.get(), own + 1, kSlotsEnd);
    if (!before || !after)
        return std::nullopt;
    return *before + *after + 1;
}

std::optional<std::size_t> loggingPrograms(const boost::filesystem::path& folder)
{
    const Descriptor opened = openLogFolder(folder);
    if (!opened.isValid())
        return std::nullopt;
    return heldSlots(opened.get(), 0, kSlotsEnd);
}

std::uint64_t liveFileBytes(std::uint64_t maxFolderBytes, std::size_t programs, std::uint64_t maxFileBytes)
{
    if (programs <= 1)
        return maxFileBytes;
    // A program's live file and the rolled files that wait for its
    // compression: at most kRolledCopies + 1 of them.
    const std::uint64_t share =
        maxFolderBytes / kLiveFilesShare / programs / static_cast<std::uint64_t>(LogCompression::kRolledCopies + 1);
    return std::clamp(share, maxFileBytes / kLeastFileFraction, maxFileBytes);
}

void removeOldLogFiles(const boost::filesystem::path& folder, std::time_t now)
{
    const Descriptor opened = openLogFolder(folder);
    if (!opened.isValid())
        return;
    const std::time_t limit = now - kLogRetentionSeconds;
    std::vector<std::string> old;
    const bool listed = forEachRegularFile(opened.get(), [&](const std::string& name, const struct stat& info) {
        if (info.st_mtime < limit)
            old.push_back(name);
    });
    if (!listed)
        return;
    for (const std::string& name : old) {
        removeRegularFile(opened.get(), name);
        if (!FolderPace::step())
            return;
    }
}

namespace {

// Beyond the slots: the time (seconds since 1970) of the folder's last
// clean-up pass as the programs logging there know it, each program holding a
// shared lock on the byte numbered by that time.
constexpr off_t kPassTimes = off_t{1} << 40;
constexpr off_t kPassTimesEnd = kPassTimes + (off_t{1} << 40);

// The newest pass time that other open files of the folder hold.
std::optional<std::time_t> newestPassTime(int folder)
{
    std::optional<std::time_t> newest;
    // A probe reports one lock of the range, not the last: on past it.
    for (off_t from = kPassTimes; from < kPassTimesEnd;) {
        struct flock probe = slotLock(F_WRLCK, from, kPassTimesEnd - from);
        if (::fcntl(folder, F_OFD_GETLK, &probe) != 0 || probe.l_type == F_UNLCK)
            break;
        newest = static_cast<std::time_t>(probe.l_start - kPassTimes);
        from = probe.l_start + 1;
    }
    return newest;
}

// Makes time the pass time this open file of the folder holds, in place of
// held.
void holdPassTime(int folder, std::optional<std::time_t>& held, std::time_t time)
{
    if (held == time || time < 0 || time >= kPassTimesEnd - kPassTimes)
        return;
    struct flock lock = slotLock(F_RDLCK, kPassTimes + time, 1);
    if (::fcntl(folder, F_OFD_SETLK, &lock) != 0)
        return;
    if (held) {
        struct flock previous = slotLock(F_UNLCK, kPassTimes + *held, 1);
        ::fcntl(folder, F_OFD_SETLK, &previous);
    }
    held = time;
}

} // namespace

// Whose turn it is to clean a folder that programs share, and when the next
// pass falls due, as one program knows it (see LogCleanupThread).
class CleanupTurn {
public:
    using SystemClock = std::chrono::system_clock;

    // folder: the open folder (the thread's); -1 for one that could not be
    // opened, which is cleaned here alone.
    explicit CleanupTurn(int folder)
        : m_folder(folder)
        , m_cleaner(folder < 0)
    {
    }

    // Takes the clean-up when no other program holds it (that of a program
    // that ended is taken over), learns the newest pass time the others
    // hold, and holds the one known here for them.
    void look()
    {
        if (m_folder < 0)
            return;
        // A file system without the lock: cleaned here, as alone.
        m_cleaner = m_cleaner || ::flock(m_folder, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
        if (const std::optional<std::time_t> known = newestPassTime(m_folder)) {
            const SystemClock::time_point time = SystemClock::from_time_t(*known);
            if (!m_lastPass || time > *m_lastPass)
                m_lastPass = time;
        }
        if (m_lastPass)
            holdPassTime(m_folder, m_heldTime, SystemClock::to_time_t(*m_lastPass));
    }

    // How long until a pass is due here: zero when it is; none while another
    // program cleans.
    std::optional<std::chrono::milliseconds> dueIn(std::chrono::milliseconds interval) const
    {
        if (!m_cleaner)
            return std::nullopt;
        const SystemClock::time_point now = SystemClock::now();
        // A clock set back does not put the next pass off.
        if (!m_lastPass || now >= *m_lastPass + interval || now < *m_lastPass)
            return std::chrono::milliseconds::zero();
        return std::chrono::ceil<std::chrono::milliseconds>(*m_lastPass + interval - now);
    }

    // A pass begins now: its time is held for the others before it runs.
    void passing()
    {
        m_lastPass = SystemClock::now();
        if (m_folder >= 0)
            holdPassTime(m_folder, m_heldTime, SystemClock::to_time_t(*m_lastPass));
    }

private:
    const int m_folder;
    bool m_cleaner;
    std::optional<SystemClock::time_point> m_lastPass;
    std::optional<std::time_t> m_heldTime;
};

struct LogCleanupThread::Shared {
    explicit Shared(int folder)
        : turn(folder)
    {
    }

    std::mutex mutex;
    std::condition_variable wake;
    bool stopped = false;
    // The thread's, once it runs.
    CleanupTurn turn;
};

LogCleanupThread::LogCleanupThread(boost::filesystem::path folder, std::chrono::milliseconds interval,
                                   Pass pass)
{
    if (!pass) {
        pass = [](const boost::filesystem::path& path) {
            LogCompression::finishCutShort(path);
            compressLeftovers(path);
            removeOldLogFiles(path, std::time(nullptr));
            limitLogFolder(path, kMaxFolderBytes);
        };
    }
    // The folder is held open for the thread's passes: they reach the folder
    // that was opened, whatever its name leads to later.
    Descriptor held = openLogFolder(folder);
    if (held.isValid())
        folder = descriptorPath(held.get());
    m_shared = std::make_shared<Shared>(held.get());
    // Whether another program cleans, and the last pass it knows, before this
    // one's start returns: a program that ends at once still passes the time on.
    m_shared->turn.look();
    // The thread owns its share of the state, so that it may outlive this object.
    m_thread = std::thread(logCleanupLoop, m_shared, std::move(held), std::move(folder), interval, std::move(pass));
}

LogCleanupThread::~LogCleanupThread()
{
    stop();
}

void LogCleanupThread::stop(bool join)
{
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->stopped = true;
    }
    m_shared->wake.notify_all();
    if (!m_thread.joinable())
        return;
    if (join)
        m_thread.join();
    else
        m_thread.detach();
}

void LogCleanupThread::logCleanupLoop(const std::shared_ptr<Shared>& shared, const Descriptor&,
                                      const boost::filesystem::path& folder,
                                      std::chrono::milliseconds interval, const Pass& pass)
{
    // The passes take a small share of the processor at the program's own
    // priority; stop() ends a pass at its next pause.
    const FolderPace pace([&shared](std::chrono::nanoseconds pause) {
        std::unique_lock<std::mutex> lock(shared->mutex);
        return !shared->wake.wait_for(lock, pause, [&] { return shared->stopped; });
    });
    CleanupTurn& turn = shared->turn;
    std::unique_lock<std::mutex> lock(shared->mutex);
    while (!shared->stopped) {
        lock.unlock();
        turn.look();
        std::optional<std::chrono::milliseconds> wait = turn.dueIn(interval);
        if (wait == std::chrono::milliseconds::zero()) {
            turn.passing();
            try {
                pass(folder);
            } catch (const std::exception&) {
                // A failing folder listing ends this pass only.
            }
            wait = interval;
        }
        lock.lock();
        shared->wake.wait_for(lock, wait.value_or(std::min<std::chrono::milliseconds>(interval, kTakeOverInterval)),
                              [&] { return shared->stopped; });
    }
}

} // namespace HV
