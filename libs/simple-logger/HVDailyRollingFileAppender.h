#pragma once

#include "HVLogCleanup.h"
#include "HVLogCompression.h"
#include "HVLogLayout.h"
#include "HVTextBuffer.h"

#include <log4cplus/fileappender.h>
#include <log4cplus/helpers/timehelper.h>

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace HV {

// The file appender of every program. On top of the library's daily appender:
// - a roll-over at the first record an hour or more after the previous one
//   (or after construction), or once the file holds maxFileBytes, besides the
//   one at each local midnight; when other programs log into the same folder,
//   once it holds its share of the folder's bound (liveFileBytes; the
//   programs, each holding its slot of the folder's locks (ProgramSlot), are
//   counted at the start, after each compression and, while records are
//   written out, at the first write and each time the file has grown by the
//   least share since the last count; a count that fails keeps the last
//   share);
// - after each roll-over the rolled file (and older numbered copies of it)
//   are appended to the day's gzip file "<live>.<YYYY-MM-DD>.gz" (a new part
//   "<live>.<YYYY-MM-DD>.<n>.gz" once the last holds maxPartBytes) and
//   deleted, by a thread of the appender, so that no record waits for a
//   compression; a flood's roll-overs (for the file's size) at a faster
//   level. While every numbered copy waits for it, the next roll-over waits
//   (none is pushed out of the numbered copies);
// - a header callback before the first record after construction and after
//   each roll-over that began a new day;
// - after each rolled file compressed the oldest files of the folder go until
//   what stays there (gzip parts and live files; not the rolled files that
//   wait for their compression) holds at most maxFolderBytes (limitLogFolder);
//   the appender's own gzip parts are found by their names, never by a
//   listing of the folder;
// - close() does a last roll-over, waits for the compressions and deletes the
//   live file, so only gzip files remain; it lists no folder of many
//   entries: what its last compressions add is made room for by the files
//   that the last count of the folder found next in line
//   (limitLogFolderAtClose), and by nothing when the appender never counted
//   the folder;
// - with a flush delay, records are formatted into a memory buffer and
//   written out by a thread of the appender at most that long after the first
//   record of a burst (sooner once the buffer holds kEarlyWrite bytes; by the
//   logging thread itself beyond kMaxPending), and by flush() and close(), in
//   the order they were appended, instead of one write per record.
class DailyRollingFileAppender : public log4cplus::DailyRollingFileAppender {
public:
    using Clock = std::function<log4cplus::helpers::Time()>;

    // clock gives "now" for the roll-over schedule (the system clock when
    // empty); records are tested against their own time stamps.
    // flushDelay zero: every record is written out at once.
    DailyRollingFileAppender(const log4cplus::tstring& filename, std::function<void()> header,
                             Clock clock = Clock(),
                             std::chrono::milliseconds flushDelay = std::chrono::milliseconds::zero(),
                             std::uint64_t maxFileBytes = kMaxFileBytes,
                             std::uint64_t maxFolderBytes = LogCleanupThread::kMaxFolderBytes,
                             std::uint64_t maxPartBytes = LogCompression::kMaxPartBytes);
    ~DailyRollingFileAppender() override;

    void close() override;
    // Waits until the compressions handed to the appender's thread are done.
    void waitForCompression();
    void setLayout(std::unique_ptr<log4cplus::Layout> layout) override;
    // Writes out every record appended so far.
    void flush();
    // The size at which the live file rolls now.
    std::uint64_t rollBytes() const { return m_rollBytes.load(std::memory_order_relaxed); }
    // Appends a record as doAppend() would append its event, straight into
    // what is pending, when nothing stands between the record and the
    // appender's own layout (no filter, lock file or asynchronous append; no
    // header or roll-over due). Returns false, having done nothing, otherwise.
    bool appendDirect(const LogLayout::Record& record);

    static constexpr std::size_t kEarlyWrite = 128 * 1024;
    static constexpr std::size_t kMaxPending = 512 * 1024;
    // The size at which a file rolls over.
    static constexpr std::uint64_t kMaxFileBytes = std::uint64_t{64} << 20;

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override;
    void open(std::ios_base::openmode mode) override;

    // Roll-over; its compression goes to the appender's thread, at the fast
    // level when forSize. The appender's lock is held.
    void rollover(bool forSize = false);

private:
    // Writes text to the file and empties it; m_writeMutex is held.
    void writeOut(TextBuffer& text);
    // Writes out what is pending; the appender's lock is held.
    void writePendingNow();
    // Whether the file, with what is pending, has reached maxFileBytes; the
    // appender's lock is held.
    bool full() const { return m_written + m_pending.size() >= m_rollBytes.load(std::memory_order_relaxed); }
    // Counts the programs logging into the folder and sets the size at which
    // the file rolls from their number; a failed count changes nothing.
    void countPrograms();
    // Formats event into what is pending.
    void format(const log4cplus::spi::InternalLoggingEvent& event);
    // Writes out or schedules what is pending after a record.
    void pendingGrew();
    log4cplus::helpers::Time now() const;
    void flushLater(std::size_t pending);
    void runFlusher();
    void stopFlusher();
    // Hands rolledFile to the compressing thread (started on first use); waits
    // while all numbered copies of it wait for the thread.
    void compressLater(const std::string& rolledFile, int level);
    void runCompressor();
    // Ends the compressing thread once it has compressed what it was handed.
    void stopCompressor();
    // Holds the folder to its bound once a compression added bytes to it; on
    // the compressing thread.
    void holdFolderBound(const boost::filesystem::path& folder, std::uint64_t added);

    // The layout when it is the programs' own, which appends to a string.
    LogLayout* m_logLayout = nullptr;
    log4cplus::helpers::Time m_nextForcedRollover;
    bool m_headerPending = true;
    std::function<void()> m_header;
    Clock m_clock;

    const std::chrono::milliseconds m_flushDelay;
    const std::uint64_t m_maxFileBytes;
    const std::uint64_t m_maxFolderBytes;
    const std::uint64_t m_maxPartBytes;
    const boost::filesystem::path m_folder;
    const ProgramSlot m_slot;
    // The size at which the file rolls now: maxFileBytes, or the file's share
    // of the folder.
    std::atomic<std::uint64_t> m_rollBytes;
    // Bytes written out in all, and where the programs of the folder were
    // last counted for a write (both under m_writeMutex).
    std::uint64_t m_writtenInAll = 0;
    std::uint64_t m_countedAt = 0;
    // Bytes of the live file, but what is pending: those written and those
    // taken for writing (under the appender's lock).
    std::uint64_t m_written = 0;
    // Formatted records not yet written (under the appender's lock), and the
    // batch being written (under m_writeMutex, which also guards the file).
    TextBuffer m_pending;
    std::ostream m_pendingStream{&m_pending};
    TextBuffer m_writing;
    std::mutex m_writeMutex;
    std::atomic<bool> m_flushPending{false};
    std::atomic<bool> m_flushSoon{false};
    std::mutex m_flushMutex;
    std::condition_variable m_flushWake;
    bool m_flusherStopping = false;
    std::thread m_flusher;

    // The rolled files' names: held while a roll-over renames them and while
    // a compression opens or removes them.
    std::mutex m_namesMutex;
    // Rolled files for the compressing thread, with their level (the first
    // leaves once its files are open), and whether it compresses now (under
    // m_compressMutex).
    struct Waiting {
        std::string rolledFile;
        int level;
    };
    std::mutex m_compressMutex;
    std::condition_variable m_compressWake;
    std::vector<Waiting> m_toCompress;
    bool m_compressing = false;
    bool m_compressorStopping = false;
    std::thread m_compressor;
    // Set by close(): no listing of the folder from then on.
    std::atomic<bool> m_closing{false};
    // The compressing thread's: the last part of each rolled file, the last
    // count of the folder and what the compressions added since.
    std::map<std::string, unsigned long> m_lastParts;
    std::optional<LogFolderCount> m_count;
    std::uint64_t m_addedSinceCount = 0;
};

} // namespace HV
