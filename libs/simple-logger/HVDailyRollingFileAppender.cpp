#include "HVDailyRollingFileAppender.h"

#include <log4cplus/spi/loggingevent.h>

#include <boost/filesystem/path.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace HV {
namespace {

constexpr std::chrono::seconds kForcedRolloverInterval{3600};
constexpr std::size_t kBufferRoom = DailyRollingFileAppender::kMaxPending + DailyRollingFileAppender::kEarlyWrite;

// std::ofstream offers no close-on-exec: mark every descriptor of this
// process that refers to the file.
void setCloseOnExec(const std::string& filename)
{
    struct stat target {};
    if (::stat(filename.c_str(), &target) != 0)
        return;
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds)
        return;
    const int listing = ::dirfd(fds);
    while (const dirent* entry = ::readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == listing)
            continue;
        struct stat info {};
        if (::fstat(static_cast<int>(fd), &info) == 0 && info.st_dev == target.st_dev &&
            info.st_ino == target.st_ino) {
            const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
            if (flags >= 0)
                ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
        }
    }
    ::closedir(fds);
}

} // namespace

DailyRollingFileAppender::DailyRollingFileAppender(const log4cplus::tstring& filename,
                                                   std::function<void()> header, Clock clock,
                                                   std::chrono::milliseconds flushDelay, std::uint64_t maxFileBytes,
                                                   std::uint64_t maxFolderBytes, std::uint64_t maxPartBytes)
    : log4cplus::DailyRollingFileAppender(filename, log4cplus::DAILY, true, LogCompression::kRolledCopies)
    , m_header(header ? std::move(header) : [] {})
    , m_clock(std::move(clock))
    , m_flushDelay(flushDelay)
    , m_maxFileBytes(maxFileBytes)
    , m_maxFolderBytes(maxFolderBytes)
    , m_maxPartBytes(maxPartBytes)
    , m_folder(boost::filesystem::path(this->filename).parent_path())
    , m_slot(m_folder)
    , m_rollBytes(maxFileBytes)
{
    if (m_flushDelay > std::chrono::milliseconds::zero()) {
        immediateFlush = false;
        m_pending.reserve(kBufferRoom);
        m_writing.reserve(kBufferRoom);
        m_flusher = std::thread([this] { runFlusher(); });
    }
    setCloseOnExec(this->filename);
    struct stat opened {};
    if (::stat(this->filename.c_str(), &opened) == 0)
        m_written = static_cast<std::uint64_t>(opened.st_size);
    // The base computed its schedule from the system clock; take ours.
    const log4cplus::helpers::Time time = now();
    const log4cplus::helpers::Time start = log4cplus::helpers::truncate_fractions(time);
    scheduledFilename = getFilename(start);
    nextRolloverTime = calculateNextRolloverTime(start);
    m_nextForcedRollover = time + kForcedRolloverInterval;
    countPrograms();
}

void DailyRollingFileAppender::countPrograms()
{
    if (const std::optional<std::size_t> programs = m_slot.programs())
        m_rollBytes.store(liveFileBytes(m_maxFolderBytes, *programs, m_maxFileBytes), std::memory_order_relaxed);
}

DailyRollingFileAppender::~DailyRollingFileAppender()
{
    // The base destructor would reach only the base's close().
    destructorImpl();
    stopFlusher();
    stopCompressor();
}

void DailyRollingFileAppender::writeOut(TextBuffer& text)
{
    if (text.empty())
        return;
    if (!out.good() && !reopen()) {
        getErrorHandler()->error("file is not open: " + filename);
    } else {
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
        // Programs that start beside this one take their share of the folder
        // before this file has outgrown its own, whichever thread writes:
        // counted again at the first write, then each time the least share
        // has been written.
        m_writtenInAll += text.size();
        if (m_countedAt == 0 ||
            m_writtenInAll - m_countedAt >= std::max<std::uint64_t>(m_maxFileBytes / kLeastFileFraction, 1)) {
            m_countedAt = m_writtenInAll;
            countPrograms();
        }
    }
    // The two buffers keep their room (a pending batch stays below
    // kMaxPending but for its last record), not what a huge record needed.
    if (text.capacity() > 2 * kBufferRoom)
        text.clearTo(kBufferRoom);
    else
        text.clear();
}

void DailyRollingFileAppender::writePendingNow()
{
    m_written += m_pending.size();
    std::lock_guard<std::mutex> writing(m_writeMutex);
    writeOut(m_pending);
}

void DailyRollingFileAppender::flush()
{
    std::unique_lock<std::mutex> writing;
    {
        log4cplus::thread::MutexGuard guard(access_mutex);
        m_flushPending = false;
        m_flushSoon = false;
        if (closed)
            return;
        // The batch is taken in order under the appender's lock; records
        // appended meanwhile wait for the next one.
        writing = std::unique_lock<std::mutex>(m_writeMutex);
        m_written += m_pending.size();
        m_writing.swap(m_pending);
    }
    writeOut(m_writing);
}

void DailyRollingFileAppender::flushLater(std::size_t pending)
{
    // Plain loads first: the flags are set once a burst, read once a record.
    if (immediateFlush || (m_flushPending.load(std::memory_order_relaxed) &&
                           (pending < kEarlyWrite || m_flushSoon.load(std::memory_order_relaxed))))
        return;
    if (m_flushPending.exchange(true) && (pending < kEarlyWrite || m_flushSoon.exchange(true)))
        return;
    std::lock_guard<std::mutex> lock(m_flushMutex);
    m_flushWake.notify_one();
}

void DailyRollingFileAppender::runFlusher()
{
    std::unique_lock<std::mutex> lock(m_flushMutex);
    for (;;) {
        m_flushWake.wait(lock, [this] { return m_flusherStopping || m_flushPending.load(); });
        if (m_flusherStopping)
            return;
        // The rest of the burst goes out with the first record, or at once
        // when much is pending.
        m_flushWake.wait_for(lock, m_flushDelay, [this] { return m_flusherStopping || m_flushSoon.load(); });
        lock.unlock();
        flush();
        lock.lock();
    }
}

void DailyRollingFileAppender::stopFlusher()
{
    if (!m_flusher.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(m_flushMutex);
        m_flusherStopping = true;
    }
    m_flushWake.notify_one();
    m_flusher.join();
}

log4cplus::helpers::Time DailyRollingFileAppender::now() const
{
    return m_clock ? m_clock() : log4cplus::helpers::now();
}

void DailyRollingFileAppender::compressLater(const std::string& rolledFile, int level)
{
    std::unique_lock<std::mutex> lock(m_compressMutex);
    const auto files = std::find_if(m_toCompress.begin(), m_toCompress.end(),
                                    [&rolledFile](const Waiting& waiting) { return waiting.rolledFile == rolledFile; });
    if (files == m_toCompress.end())
        m_toCompress.push_back({rolledFile, level});
    else
        files->level = std::min(files->level, level);
    if (!m_compressor.joinable())
        m_compressor = std::thread([this] { runCompressor(); });
    m_compressWake.notify_all();
    // The next roll-over would push the last numbered copy out: while the
    // thread compresses, it goes first. (A compression that fails leaves the
    // copies to the next roll-over, which pushes the oldest out.)
    const std::string lastCopy = rolledFile + "." + std::to_string(LogCompression::kRolledCopies);
    m_compressWake.wait(lock, [&] {
        struct stat info {};
        return (!m_compressing && m_toCompress.empty()) || ::stat(lastCopy.c_str(), &info) != 0;
    });
}

void DailyRollingFileAppender::runCompressor()
{
    std::unique_lock<std::mutex> lock(m_compressMutex);
    for (;;) {
        m_compressWake.wait(lock, [this] { return m_compressorStopping || !m_toCompress.empty(); });
        if (m_toCompress.empty())
            return;
        // Every copy of the file there is once they are open is compressed in
        // this pass, the oldest first; roll-overs from then on wait for the
        // next.
        const Waiting files = m_toCompress.front();
        m_compressing = true;
        lock.unlock();
        LogCompression::Options options;
        options.names = &m_namesMutex;
        options.level = files.level;
        options.maxPartBytes = m_maxPartBytes;
        options.opened = [this] {
            std::lock_guard<std::mutex> taken(m_compressMutex);
            m_toCompress.erase(m_toCompress.begin());
        };
        // This program's own parts are found by their names.
        unsigned long& lastPart = m_lastParts[files.rolledFile];
        lastPart = std::max(lastPart, 1ul);
        options.lastPart = &lastPart;
        options.compressed = [this, &files](std::uint64_t added) {
            holdFolderBound(boost::filesystem::path(files.rolledFile).parent_path(), added);
            countPrograms();
            std::lock_guard<std::mutex> done(m_compressMutex);
            m_compressWake.notify_all();
        };
        LogCompression::compressRolled(files.rolledFile, options);
        lock.lock();
        m_compressing = false;
        m_compressWake.notify_all();
    }
}

void DailyRollingFileAppender::holdFolderBound(const boost::filesystem::path& folder, std::uint64_t added)
{
    m_addedSinceCount += added;
    // A listing under way when the close begins ends there.
    if (!m_closing.load()) {
        if (std::optional<LogFolderCount> count = limitLogFolder(folder, m_maxFolderBytes, &m_closing)) {
            m_count = std::move(count);
            m_addedSinceCount = 0;
        }
    }
    // A closing program's last compressions list nothing: the files that
    // its last count found next in line make room for them.
    if (m_closing.load() && m_count) {
        limitLogFolderAtClose(folder, *m_count, m_addedSinceCount, m_maxFolderBytes);
        m_addedSinceCount = 0;
    }
}

void DailyRollingFileAppender::waitForCompression()
{
    std::unique_lock<std::mutex> lock(m_compressMutex);
    m_compressWake.wait(lock, [this] { return m_toCompress.empty() && !m_compressing; });
}

void DailyRollingFileAppender::stopCompressor()
{
    {
        std::lock_guard<std::mutex> lock(m_compressMutex);
        if (!m_compressor.joinable())
            return;
        m_compressorStopping = true;
    }
    m_compressWake.notify_all();
    m_compressor.join();
    std::lock_guard<std::mutex> lock(m_compressMutex);
    m_compressor = std::thread();
    m_compressorStopping = false;
}

void DailyRollingFileAppender::append(const log4cplus::spi::InternalLoggingEvent& event)
{
    const log4cplus::helpers::Time time = event.getTimestamp();
    const bool due = time >= m_nextForcedRollover || time >= nextRolloverTime;
    if (due || full())
        rollover(!due);

    if (m_headerPending) {
        m_headerPending = false;
        // The header's own log call reuses the per-thread event buffer.
        const log4cplus::spi::InternalLoggingEvent copy(event);
        m_header();
        format(copy);
    } else {
        format(event);
    }
    pendingGrew();
}

bool DailyRollingFileAppender::appendDirect(const LogLayout::Record& record)
{
    log4cplus::thread::MutexGuard guard(access_mutex);
    if (closed || async || useLockFile || filter.get() || !m_logLayout || m_logLayout != layout.get() ||
        m_headerPending || record.time >= m_nextForcedRollover || record.time >= nextRolloverTime || full())
        return false;
    if (isAsSevereAsThreshold(record.level)) {
        m_logLayout->append(m_pending, record);
        pendingGrew();
    }
    return true;
}

void DailyRollingFileAppender::pendingGrew()
{
    if (immediateFlush || m_pending.size() >= kMaxPending)
        writePendingNow();
    else
        flushLater(m_pending.size());
}

void DailyRollingFileAppender::setLayout(std::unique_ptr<log4cplus::Layout> newLayout)
{
    LogLayout* const logLayout = dynamic_cast<LogLayout*>(newLayout.get());
    log4cplus::DailyRollingFileAppender::setLayout(std::move(newLayout));
    m_logLayout = logLayout;
}

void DailyRollingFileAppender::format(const log4cplus::spi::InternalLoggingEvent& event)
{
    if (m_logLayout && m_logLayout == layout.get())
        m_logLayout->append(m_pending, event);
    else
        layout->formatAndAppend(m_pendingStream, event);
}

void DailyRollingFileAppender::open(std::ios_base::openmode mode)
{
    log4cplus::FileAppender::open(mode);
    setCloseOnExec(filename);
}

void DailyRollingFileAppender::rollover(bool forSize)
{
    const log4cplus::helpers::Time time = now();
    m_nextForcedRollover = time + kForcedRolloverInterval;
    const log4cplus::tstring rolledFile = scheduledFilename;
    // What is pending belongs to the file about to be rolled.
    std::lock_guard<std::mutex> writing(m_writeMutex);
    writeOut(m_pending);

    // The library renames and reopens the files; the schedule is ours, so it
    // must not see a due time of its own clock.
    const log4cplus::helpers::Time scheduled = nextRolloverTime;
    nextRolloverTime = log4cplus::helpers::Time::max();
    {
        std::lock_guard<std::mutex> names(m_namesMutex);
        log4cplus::DailyRollingFileAppender::rollover(true);
    }
    nextRolloverTime = scheduled;
    if (time >= nextRolloverTime) {
        scheduledFilename = getFilename(time);
        nextRolloverTime = calculateNextRolloverTime(time);
    }
    m_headerPending = m_headerPending || scheduledFilename != rolledFile;
    // The library opened the live file anew, empty.
    m_written = 0;

    compressLater(rolledFile, forSize ? LogCompression::kFastLevel : LogCompression::kUsualLevel);
}

void DailyRollingFileAppender::close()
{
    // The flusher takes the lock below: it ends first.
    stopFlusher();
    log4cplus::thread::MutexGuard guard(access_mutex);
    // Every logger holding the appender closes it at shutdown; once is enough.
    if (closed)
        return;
    m_closing = true;
    rollover();
    // What was handed on is compressed before the close returns.
    stopCompressor();
    log4cplus::FileAppender::close();
    std::remove(filename.c_str());
}

} // namespace HV
