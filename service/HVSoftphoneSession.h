#pragma once

#include "HVAsyncBudget.h"
#include "HVAsyncProcessPipe.h"
#include "HVChannelMessage.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/date_time/posix_time/posix_time_io.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace HV {

// One engine process (HalvoSoftphone) for one channel: started from an
// installed version folder with its expected version and its channel in the
// environment, fed the channel's message bodies in engine-pipe frames, read
// back with the channel attached. The engine may ask for a restart in another
// installed version on its error pipe. An engine that has been written
// nothing for the inactivity time-out is stopped.
//
// What waits for the engine (kept while it starts, queued for its input
// pipe) is counted against a bound in bytes and in messages: once past
// either, the channel is held and asyncWrite() drops what it is given (its
// caller answers the page) until the engine has taken half of both. A
// warning tells when the channel is held, a line when it is released, with
// the count of the messages dropped meanwhile.
//
// Once stopped, the engine is let go: asyncWrite() drops what it is given,
// and what the engine still writes until it has ended is read and dropped,
// never handed on. One line tells the engine's end, with the counts of both.
//
// Owned by std::shared_ptr; runs on the service's I/O thread, which never
// waits for an engine to start: what is written meanwhile is kept in order.
class SoftphoneSession : public std::enable_shared_from_this<SoftphoneSession> {
public:
    using MessageCallback = std::function<void(std::shared_ptr<ChannelMessage>)>;
    using Messages = std::list<std::shared_ptr<ChannelMessage>>;
    // true once the engine runs, false when it cannot be started (or a stop
    // came first); unsent holds what was written for it meanwhile.
    using StartCallback = std::function<void(bool started, Messages unsent)>;

    static const char* const kApplicationName;
    static const boost::posix_time::time_duration kDefaultInactivityTimeout;
    // What may wait for one engine, the bytes of the messages' bodies and
    // their number, before its channel is held (until it has taken half of
    // both). A page's burst is a few KiB in a few messages. Each waiting
    // message also holds its bookkeeping (under 1.5 KiB): one backlog stays
    // below 8 MiB in all (docs/limits.md).
    static constexpr std::size_t kBacklogLimit = 4 * 1024 * 1024;
    static constexpr std::size_t kBacklogCountLimit = 2048;
    // What became of a message given to asyncWrite().
    enum class Write {
        Queued,
        Held,  // the channel is held: dropped
        LetGo, // the engine is being stopped: dropped
    };

    SoftphoneSession(boost::asio::io_context& ioService, const std::list<std::string>& channel,
                     boost::posix_time::time_duration inactivityTimeout = kDefaultInactivityTimeout,
                     Async::Budget::Bound backlogLimit = {kBacklogLimit, kBacklogCountLimit});
    ~SoftphoneSession();

    SoftphoneSession(const SoftphoneSession&) = delete;
    SoftphoneSession& operator=(const SoftphoneSession&) = delete;

    // Starts the engine of version, or of the installed version written last
    // when version is empty; onStarted is posted once. Messages written until
    // the engine has connected its pipes go to it then, in order, and the
    // read of asyncReadForever() begins. An engine that runs or starts
    // already is kept.
    void start(std::string version, StartCallback onStarted);
    // Counts as starting, so that what is written waits, without starting an
    // engine yet: the next start() starts it, and onStarted hears how that
    // ends. A stop first ends it with false (posted), then as stopped.
    void awaitStart(StartCallback onStarted);
    // Ends the engine; the stopped callback runs once it has ended. An engine
    // still starting is stopped at once: its start ends with false first. A
    // restart under way is called off. Nothing when no engine runs or starts
    // and no restart is under way. forcedCloseDelay, when given, replaces the
    // wait before an engine that does not end is killed.
    void stop(boost::optional<boost::posix_time::time_duration> forcedCloseDelay = boost::none);
    // Ends the engine and starts version in its place; messages written
    // meanwhile go to the new engine. A version that is not a valid installed
    // one is refused and the engine keeps running; a new engine that does not
    // start ends the session as a stop does.
    void restart(std::string version);

    // Reads one message of the engine. Text that is not UTF-8 is repaired
    // (U+FFFD in place of the invalid bytes), so that no page's WebSocket
    // gets a text frame it must refuse; a warning tells the first time.
    void asyncRead(MessageCallback callback);
    void asyncReadForever(MessageCallback callback);
    // Queues message for the engine, or drops it when the channel is held
    // (the backlog is past its bound) or the engine has been let go.
    Write asyncWrite(std::shared_ptr<ChannelMessage> message);
    void onStopped(std::function<void()> callback);
    bool isHeld() const { return m_backlog.isHigh(); }
    std::size_t backlogBytes() const { return m_backlog.bytes(); }
    std::size_t backlogCount() const { return m_backlog.count(); }

    const std::list<std::string>& channel() const { return m_channel; }
    bool isRunning() const { return m_processPipe.isRunning(); }
    bool isStarting() const { return static_cast<bool>(m_onStarted); }
    // Waits for start() (awaitStart).
    bool isAwaitingStart() const { return m_isAwaitingStart; }
    // Stopped: nothing the engine writes is handed on any more.
    bool isLetGo() const { return m_isLetGo; }
    // When the engine was last written a message, or started: what its
    // inactivity time-out counts from.
    std::chrono::steady_clock::time_point lastMessageTime() const { return m_lastMessageTime; }
    // The engine's process pipe (its settings, such as the forced-close delay).
    Async::ProcessPipe& processPipe() { return m_processPipe; }

private:
    void handleOpened(const boost::system::error_code& error, const boost::filesystem::path& folder);
    void fireStarted(bool started);
    void fireStopped();
    void launch(std::string version);
    // Reads message after message until a read fails.
    void readForever(MessageCallback callback);
    void trackServiceChannel();
    void restartInactivityTimer();
    void cancelInactivityTimer();
    void handleRestartClosed(const std::string& version);
    // A message on its way to the engine, counted in the backlog while it is kept.
    struct Pending {
        std::shared_ptr<ChannelMessage> message;
        Async::Budget::Ticket ticket;
    };
    void handleBacklog(bool isHeld);
    std::shared_ptr<ChannelMessage> repairedMessage(const ChannelMessage& message);
    // The channel's release, with the count of what was dropped while it was held.
    void logRelease();
    // The engine's end, with the counts of what was dropped.
    void logEnd();

    void write(Pending pending);
    void writeFrame(Pending pending);
    static Messages messagesOf(std::list<Pending>& pending);

    boost::asio::io_context& m_ioService;
    std::list<std::string> m_channel;
    Async::ProcessPipe m_processPipe;
    MessageCallback m_onMessage;
    std::function<void()> m_onStopped;
    StartCallback m_onStarted;
    boost::asio::deadline_timer m_inactivityTimer;
    boost::posix_time::time_duration m_inactivityTimeout;
    std::chrono::steady_clock::time_point m_lastMessageTime = std::chrono::steady_clock::now();
    // While a restart waits for the old engine to end or an engine starts:
    // what to write to the new one.
    bool m_isRestarting = false;
    std::list<Pending> m_pendingMessages;
    Async::Budget m_backlog;
    // The messages dropped since the channel was last held, and whether its
    // hold was told.
    std::size_t m_droppedCount = 0;
    bool m_isHoldLogged = false;
    bool m_isAwaitingStart = false;
    bool m_isLetGo = false;
    // What the engine wrote once let go, read and dropped.
    std::size_t m_unrelayedCount = 0;
    // Whether a repair of the engine's text was told.
    bool m_isRepairLogged = false;
};

// The names of the valid version folders in binDir, oldest last-write time
// first (equal times in listing order). Invalid folders are removed when
// binDir is the bin folder handed down to this process.
std::list<std::string> installedApplicationsByLastWrite(const boost::filesystem::path& binDir);

} // namespace HV
