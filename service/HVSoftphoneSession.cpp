/*
 * Runs and feeds one engine process per channel. launch() picks a version folder (the newest by
 * last-write time when none is given), puts the version and channel in the environment and opens
 * the process pipe; handleOpened() then marks that folder, turns a pipe error into a stop, watches
 * the error pipe for restart requests, starts the inactivity timer and the read loop, and
 * fireStarted() flushes what was written meanwhile. Writes take a backlog ticket and wait in
 * m_pendingMessages while an engine starts or restarts, otherwise they go straight out as frames
 * on the input pipe. Each completion holds only a weak_ptr, so one that arrives after the session
 * is gone does nothing.
 */
#include "HVSoftphoneSession.h"

#include "HVAsyncAppStreamNotice.h"
#include "HVAutoUpdate.h"
#include "HVChannelMessageUtil.h"
#include "HVLogDuration.h"
#include "HVLogHead.h"
#include "HVPlatform.h"
#include "HVSimpleLogger.h"
#include "HVSoftphoneMessage.h"
#include "HVUtf8.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/filesystem/operations.hpp>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <utility>

namespace HV {

const char* const SoftphoneSession::kApplicationName = "HalvoSoftphone";
const boost::posix_time::time_duration SoftphoneSession::kDefaultInactivityTimeout = boost::posix_time::minutes(5);

namespace {

// Process-wide variables: each launch overwrites both with its own values just before it opens the
// pipe.
const char* const kExpectedVersionVariable = "__HV_EXPECTED_SOFTPHONE_VERSION";
const char* const kIdentifierVariable = "__HV_SOFTPHONE_IDENTIFIER";

// A frame for the engine that counts in the backlog for as long as it is
// kept: queued, in flight, or dropped with its queue.
class CountedFrame : public SoftphoneMessage {
public:
    CountedFrame(std::shared_ptr<ChannelMessage> message, Async::Budget::Ticket ticket)
        : SoftphoneMessage(std::move(message))
        , m_ticket(std::move(ticket))
    {
    }

private:
    Async::Budget::Ticket m_ticket;
};

} // namespace

// Folders whose write time cannot be read are skipped with a warning, not listed. Example: a
// written at t=100 and b at t=50 give [b, a], so launch() takes a as the newest.
std::list<std::string> installedApplicationsByLastWrite(const boost::filesystem::path& binDir)
{
    HV_TRACE_ENTRY_FREE(binDir);
    // A multimap keeps equal keys in insertion order, so equal times stay in
    // listing order.
    std::multimap<std::time_t, std::string> byLastWrite;
    for (const std::string& name : AutoUpdate::findInstalledApplications(binDir.string())) {
        boost::system::error_code error;
        const std::time_t lastWrite = boost::filesystem::last_write_time(binDir / name, error);
        if (error) {
            HV_LOG_WARN("Cannot read the last write time of " << binDir / name << ", error: " << error.message());
            continue;
        }
        byLastWrite.emplace(lastWrite, name);
    }
    std::list<std::string> names;
    for (const auto& entry : byLastWrite)
        names.push_back(entry.second);
    return names;
}

// The pipe starts with empty paths; the real application and folder are given at each asyncOpen()
// in launch().
SoftphoneSession::SoftphoneSession(boost::asio::io_context& ioService, const std::list<std::string>& channel,
                                   boost::posix_time::time_duration inactivityTimeout,
                                   Async::Budget::Bound backlogLimit)
    : m_ioService(ioService)
    , m_channel(channel)
    , m_processPipe(ioService, boost::filesystem::path(), boost::filesystem::path(), std::string())
    , m_inactivityTimer(ioService)
    , m_inactivityTimeout(inactivityTimeout)
    , m_backlog(ioService.get_executor(), backlogLimit)
{
    HV_TRACE_ENTRY(Util::channelLogText(m_channel), m_inactivityTimeout, backlogLimit.bytes, backlogLimit.count);
    // The engine runs from what was checked, never by a path that may lead elsewhere since.
    m_processPipe.setCheckedStart(true);
    // The backlog dies with the session, and tells nothing after it.
    m_backlog.onChange([this](bool isHeld) { handleBacklog(isHeld); });
}

SoftphoneSession::~SoftphoneSession()
{
    HV_TRACE_ENTRY(Util::channelLogText(m_channel), isRunning());
    // A pending wait then completes with an error, and its weak_ptr has expired anyway, so no stop
    // runs on a destroyed session.
    cancelInactivityTimer();
}

void SoftphoneSession::start(std::string version, StartCallback onStarted)
{
    HV_TRACE_ENTRY(version, isRunning(), isStarting());
    // Already running: the caller is told true on a later turn of the I/O loop, never from inside
    // start(), with nothing unsent.
    if (isRunning()) {
        if (onStarted)
            boost::asio::post(m_ioService, std::bind(std::move(onStarted), true, Messages()));
        return;
    }
    if (isStarting()) {
        // One start: both callers hear how it ends.
        if (onStarted) {
            // Chains the callbacks so both hear the same outcome; only the first gets the unsent
            // messages and the second an empty list, so no message is handed back twice.
            m_onStarted = [first = std::move(m_onStarted), second = std::move(onStarted)](bool started,
                                                                                          Messages unsent) {
                first(started, std::move(unsent));
                second(started, Messages());
            };
        }
        // A start already launched serves this caller too, and its version argument is ignored;
        // only a start waited for by awaitStart() launches here.
        if (!m_isAwaitingStart)
            return;
        m_isAwaitingStart = false;
    } else {
        m_onStarted = std::move(onStarted);
    }
    launch(std::move(version));
}

void SoftphoneSession::awaitStart(StartCallback onStarted)
{
    HV_TRACE_ENTRY(isRunning(), isStarting());
    // Joins the start under way, or is answered true when an engine already runs.
    if (isRunning() || isStarting())
        return start(std::string(), std::move(onStarted));
    // Setting m_onStarted makes isStarting() true, so write() queues what comes until a start()
    // launches the engine.
    m_onStarted = std::move(onStarted);
    m_isAwaitingStart = true;
}

void SoftphoneSession::launch(std::string version)
{
    HV_LOG_DEBUG("starting softphone " << version << " for " << Util::channelLogText(m_channel));
    // Taken before any early return, so the posted failure below also does nothing once the
    // session is gone.
    const std::weak_ptr<SoftphoneSession> weakSession = shared_from_this();

    const boost::filesystem::path& binDir = productBinDir();
    if (version.empty()) {
        const std::list<std::string> installed = installedApplicationsByLastWrite(binDir);
        if (installed.empty()) {
            HV_LOG_ERROR("unable to find installed applications in " << binDir);
            boost::asio::post(m_ioService, [weakSession]() {
                if (const auto session = weakSession.lock())
                    session->fireStarted(false);
            });
            return;
        }
        // The list is oldest first, so its back is the folder written last, which handleOpened()
        // makes the one started most recently.
        version = installed.back();
    }

    const boost::filesystem::path folder = binDir / version;
    const boost::filesystem::path application = folder / kApplicationName;
    ::setenv(kExpectedVersionVariable, version.c_str(), 1);
    ::setenv(kIdentifierVariable, Util::serializeChannel(m_channel).c_str(), 1);
    m_processPipe.asyncOpen(application, folder, std::string(),
                            [weakSession, folder](const boost::system::error_code& error) {
                                if (const auto session = weakSession.lock())
                                    session->handleOpened(error, folder);
                            });
}

void SoftphoneSession::handleOpened(const boost::system::error_code& error, const boost::filesystem::path& folder)
{
    HV_TRACE_ENTRY(error, folder);
    const boost::filesystem::path application = folder / kApplicationName;
    if (error) {
        // operation_aborted is the open being called off (a stop during the start), so only other
        // errors are logged; either way the start ends false.
        if (error != boost::asio::error::operation_aborted)
            HV_LOG_ERROR("Failed start of " << application);
        fireStarted(false);
        return;
    }
    HV_LOG_INFO("Started " << application);
    // The version started last is the one chosen next time; one that failed
    // to start is not marked, so the next start goes back to a working one.
    boost::system::error_code ignored;
    boost::filesystem::last_write_time(folder, std::time(nullptr), ignored);
    const std::weak_ptr<SoftphoneSession> weakSession = shared_from_this();
    m_processPipe.onAppStreamError([weakSession]() {
        if (const auto session = weakSession.lock())
            session->stop();
    });
    // The order matters: reading and the timer are set up before fireStarted(), so the queued
    // messages it writes find a running engine and restart the timer.
    trackServiceChannel();
    restartInactivityTimer();
    // A read callback given by asyncReadForever() while the engine was starting is only stored;
    // this is where its read begins.
    if (m_onMessage)
        readForever(m_onMessage);
    fireStarted(true);
}

void SoftphoneSession::fireStarted(bool started)
{
    HV_TRACE_ENTRY(started, m_pendingMessages.size());
    // Moving the callback out first makes isStarting() false, so write() below sends each pending
    // message to the pipe instead of queueing it again.
    StartCallback callback = std::move(m_onStarted);
    m_onStarted = nullptr;
    // Taking the list before the callback runs means anything the callback writes goes out on its
    // own and is not mixed into this batch.
    std::list<Pending> pending = std::move(m_pendingMessages);
    m_pendingMessages.clear();
    if (started) {
        // On success the messages go out in the order they were written; on failure they stay in
        // pending and are returned as unsent.
        for (auto& message : pending)
            write(std::move(message));
        pending.clear();
    }
    if (callback)
        callback(started, messagesOf(pending));
}

// Strips the backlog tickets: the callers get the bare messages, and clearing the list releases
// what they held in the backlog.
SoftphoneSession::Messages SoftphoneSession::messagesOf(std::list<Pending>& pending)
{
    Messages messages;
    for (Pending& entry : pending)
        messages.push_back(std::move(entry.message));
    // Their tickets go with them: nothing waits for the engine any more.
    pending.clear();
    return messages;
}

void SoftphoneSession::stop(boost::optional<boost::posix_time::time_duration> forcedCloseDelay)
{
    HV_LOG_TRACE(Log::traceItems(this, "isRunning(), isStarting(), m_isRestarting", isRunning(), isStarting(),
                                 m_isRestarting));
    // Nothing runs, starts or restarts: a repeated stop is a no-op and its callback is not fired
    // again.
    if (!isRunning() && !isStarting() && !m_isRestarting)
        return;
    // From here asyncWrite() drops what it is given, and readForever() counts what the engine
    // still writes instead of handing it on.
    m_isLetGo = true;
    const std::weak_ptr<SoftphoneSession> weakSession = shared_from_this();
    // An awaited start has no pipe to close, so both callbacks are posted here: the start first
    // (returning what was written as unsent), then the stop.
    if (m_isAwaitingStart) {
        // No engine yet: the start ends unstarted, then the session as stopped.
        m_isAwaitingStart = false;
        m_onMessage = nullptr;
        boost::asio::post(m_ioService, [weakSession]() {
            if (const auto session = weakSession.lock()) {
                session->fireStarted(false);
                session->fireStopped();
            }
        });
        return;
    }
    if (forcedCloseDelay)
        m_processPipe.setForcedCloseDelay(*forcedCloseDelay);
    cancelInactivityTimer();
    m_onMessage = nullptr;
    // A restart is called off, also once the old engine has ended and the new
    // one's start is still queued. A start is called off too: what was written
    // for it goes back to its caller as unsent.
    if (m_isRestarting)
        m_pendingMessages.clear();
    m_isRestarting = false;
    // fireStopped(), and with it the end's log line, waits for the engine to have ended.
    m_processPipe.close([weakSession]() {
        const auto session = weakSession.lock();
        if (!session)
            return;
        HV_LOG_DEBUG("stopped softphone for " << Util::channelLogText(session->m_channel));
        session->fireStopped();
    });
}

void SoftphoneSession::restart(std::string version)
{
    HV_TRACE_ENTRY(version);
    HV_LOG_DEBUG("restarting softphone for " << Util::channelLogText(m_channel) << " to version: " << version);
    // isClosing() covers a stop or restart under way whose pipe close has not finished.
    if (!isRunning() || m_processPipe.isClosing()) {
        // A stop or another restart is on its way; it must not be replaced.
        HV_LOG_WARN("Restart of softphone for " << Util::channelLogText(m_channel) << " ignored: it is closing");
        return;
    }
    // The version text comes from the engine, on behalf of a page: only a
    // valid installed version may replace a running engine.
    if (!AutoUpdate::isValidApplication(version)) {
        HV_LOG_ERROR("Restart of softphone for " << Util::channelLogText(m_channel)
                                                 << " refused: no valid installed version " << version);
        // Re-arms the error-pipe read, which ended with this request, so the engine can ask again.
        trackServiceChannel();
        return;
    }
    // Set before the close so that write() queues everything written until the new engine has
    // connected.
    m_isRestarting = true;
    const std::weak_ptr<SoftphoneSession> weakSession = shared_from_this();
    m_processPipe.close([weakSession, version]() {
        if (const auto session = weakSession.lock())
            session->handleRestartClosed(version);
    });
}

void SoftphoneSession::handleRestartClosed(const std::string& version)
{
    HV_TRACE_ENTRY(version, m_isRestarting, m_pendingMessages.size());
    // A stop came after the old engine had ended: nothing starts.
    if (!m_isRestarting)
        return;
    m_isRestarting = false;
    // What was written meanwhile stays queued for the new engine.
    const std::weak_ptr<SoftphoneSession> weakSession = shared_from_this();
    // The version is not empty here, so this start launches exactly the requested folder. On
    // failure the unsent messages are discarded with the unnamed argument, which releases their
    // backlog.
    start(version, [weakSession, version](bool started, Messages) {
        const auto session = weakSession.lock();
        if (!session || started)
            return;
        HV_LOG_ERROR("Failed restart of softphone for " << Util::channelLogText(session->m_channel)
                                                        << " to version " << version);
        // The session has no engine left: it ends, and its pages are told.
        session->cancelInactivityTimer();
        session->m_onMessage = nullptr;
        session->fireStopped();
    });
}

void SoftphoneSession::asyncRead(MessageCallback callback)
{
    HV_TRACE_ENTRY();
    const std::shared_ptr<Async::AppStream::Out> out = m_processPipe.out();
    // With no output pipe (no engine) nothing is read and callback is never called, so a read loop
    // ends here.
    if (!out)
        return;
    const auto frame = std::make_shared<SoftphoneMessage>();
    const std::weak_ptr<SoftphoneSession> weakSession = shared_from_this();
    out->asyncRead(frame, [weakSession, frame, callback = std::move(callback)]() {
        HV_LOG_TRACE(Log::traceItems(nullptr, "softphoneMessage", frame.get()));
        const auto session = weakSession.lock();
        if (!session)
            return;
        // Null when the frame's length is out of range or its body incomplete; returning without
        // calling callback ends the read loop.
        std::shared_ptr<ChannelMessage> message = frame->channelMessage(session->m_channel);
        if (!message) {
            HV_LOG_ERROR("Got empty message?! (should be never seen in log)");
            return;
        }
        if (!isValidUtf8(message->message()))
            message = session->repairedMessage(*message);
        HV_LOG_INFO("SOFTPHONE MESSAGE (" << message.get()
                                          << "): " << LogHead(message->message(), LogHead::Kind::Engine)
                                          << " for " << Util::channelLogText(session->m_channel));
        callback(std::move(message));
    });
}

std::shared_ptr<ChannelMessage> SoftphoneSession::repairedMessage(const ChannelMessage& message)
{
    HV_TRACE_ENTRY(&message);
    // Works on a copy: the message read is left as it was, and the repaired body goes into a new
    // message on the same channel.
    std::string body = message.message();
    repairUtf8(body);
    // The flag is never reset in this file, so one session logs the repair at most once.
    if (!m_isRepairLogged) {
        m_isRepairLogged = true;
        HV_LOG_WARN("Softphone for " << Util::channelLogText(m_channel)
                                     << " wrote text that is not UTF-8: its pages get it with U+FFFD in place of "
                                        "the invalid bytes (told once for this engine)");
    }
    return std::make_shared<ChannelMessage>(message.channel(), std::move(body));
}

void SoftphoneSession::asyncReadForever(MessageCallback callback)
{
    HV_TRACE_ENTRY();
    // Stored even when the read starts now, so handleOpened() resumes reading for a later engine.
    m_onMessage = callback;
    // A starting engine is read once it has connected.
    if (!isStarting())
        readForever(std::move(callback));
}

void SoftphoneSession::readForever(MessageCallback callback)
{
    const std::weak_ptr<SoftphoneSession> weakSession = shared_from_this();
    // Only one read is pending at a time; the next is issued from inside the previous one's
    // completion.
    asyncRead([weakSession, callback = std::move(callback)](std::shared_ptr<ChannelMessage> message) {
        HV_LOG_TRACE(Log::traceItems(nullptr, "message", message.get()));
        const auto session = weakSession.lock();
        if (!session)
            return;
        // Read on to its end, so that it is not held up writing, but handed
        // on no more: the channel may be another engine's by now.
        if (session->m_isLetGo)
            ++session->m_unrelayedCount;
        else
            callback(std::move(message));
        // Chosen after the message is handled, so reading goes on even while the engine is let go.
        session->readForever(callback);
    });
}

SoftphoneSession::Write SoftphoneSession::asyncWrite(std::shared_ptr<ChannelMessage> message)
{
    HV_TRACE_ENTRY(message.get(), m_backlog.bytes(), m_backlog.count());
    // A null message is reported as queued without taking any backlog.
    if (!message)
        return Write::Queued;
    if (m_isLetGo || m_backlog.isHigh()) {
        ++m_droppedCount;
        return m_isLetGo ? Write::LetGo : Write::Held;
    }
    // The ticket is sized by the body's bytes alone; the 4-byte length field is not counted.
    Async::Budget::Ticket ticket = m_backlog.take(message->message().size());
    write(Pending{std::move(message), std::move(ticket)});
    return Write::Queued;
}

void SoftphoneSession::write(Pending pending)
{
    // Queued while an engine starts or restarts, behind earlier messages, so the order written is
    // the order the engine gets.
    if (m_isRestarting || isStarting()) {
        m_pendingMessages.push_back(std::move(pending));
        return;
    }
    writeFrame(std::move(pending));
    // Inactivity counts from the last message written, not from anything the engine writes back.
    restartInactivityTimer();
}

void SoftphoneSession::writeFrame(Pending pending)
{
    const std::shared_ptr<Async::AppStream::In> in = m_processPipe.in();
    // Without an input pipe the message is discarded here and its ticket released with it.
    if (!in)
        return;
    const auto frame = std::make_shared<CountedFrame>(std::move(pending.message), std::move(pending.ticket));
    // The completion keeps the frame alive, and with it the ticket, so the message counts in the
    // backlog until its write has finished.
    in->asyncWrite(frame, [frame]() { HV_LOG_TRACE(Log::traceItems(nullptr, "softphoneMessage", frame.get())); });
}

void SoftphoneSession::handleBacklog(bool isHeld)
{
    HV_TRACE_ENTRY(isHeld, m_droppedCount);
    if (isHeld) {
        // Marks the hold, so that logRelease() or logEnd() later reports it even when nothing was
        // dropped.
        m_isHoldLogged = true;
        HV_LOG_WARN("Softphone for " << Util::channelLogText(m_channel) << " has " << m_backlog.count()
                                     << " messages of " << m_backlog.bytes() << " bytes waiting, over the bound of "
                                     << m_backlog.limit().count << " messages or " << m_backlog.limit().bytes
                                     << " bytes: its channel's further messages are answered with an error and "
                                        "dropped until it has taken half");
        return;
    }
    // The backlog also goes as an ending engine's pipe is closed: the
    // channel is relayed again only once that engine has ended.
    if (isRunning() && !m_processPipe.isClosing() && !m_isLetGo)
        logRelease();
}

void SoftphoneSession::logRelease()
{
    // A backlog that never held and dropped nothing gets no release line.
    if (!m_isHoldLogged && m_droppedCount == 0)
        return;
    m_isHoldLogged = false;
    HV_LOG_INFO("Softphone for " << Util::channelLogText(m_channel)
                                 << " has taken half of its backlog: its channel is relayed again, " << m_droppedCount
                                 << " messages were dropped meanwhile");
    m_droppedCount = 0;
}

void SoftphoneSession::logEnd()
{
    // The counts are reset after the line, so the next engine of this session starts from zero.
    // Example: 3 dropped while held and 5 read after the stop give one line with both counts.
    const bool wasHeld = m_isHoldLogged || m_droppedCount != 0;
    m_isHoldLogged = false;
    HV_LOG_INFO("Softphone for " << Util::channelLogText(m_channel) << " has ended"
                                 << (wasHeld ? ": its channel is relayed again, " + std::to_string(m_droppedCount) +
                                                   " messages were dropped meanwhile"
                                             : std::string())
                                 << "; " << m_unrelayedCount
                                 << " messages it wrote once the service had let it go were dropped");
    m_droppedCount = 0;
    m_unrelayedCount = 0;
}

void SoftphoneSession::onStopped(std::function<void()> callback)
{
    HV_TRACE_ENTRY();
    m_onStopped = std::move(callback);
}

void SoftphoneSession::fireStopped()
{
    HV_TRACE_ENTRY(static_cast<bool>(m_onStopped));
    // What waited goes with the engine: the channel is free.
    logEnd();
    if (!m_onStopped)
        return;
    // Moved out before the call, so the callback runs once even if it stops again or installs a
    // new one.
    std::function<void()> callback = std::move(m_onStopped);
    m_onStopped = nullptr;
    callback();
}

void SoftphoneSession::trackServiceChannel()
{
    HV_TRACE_ENTRY();
    const std::shared_ptr<Async::AppStream::Out> error = m_processPipe.error();
    if (!error)
        return;
    const auto frame = std::make_shared<SoftphoneMessage>();
    const std::weak_ptr<SoftphoneSession> weakSession = shared_from_this();
    // Reads one frame of the error pipe: a notice re-arms the read, an empty text ends the watch,
    // and any other text is taken as the version to restart to.
    error->asyncRead(frame, [weakSession, frame]() {
        HV_LOG_TRACE(Log::traceItems(nullptr, "softphoneMessage", frame.get()));
        const auto session = weakSession.lock();
        if (!session)
            return;
        const std::string version = frame->toString();
        if (const boost::optional<std::string> notice = Async::AppStream::noticeText(version)) {
            // Told, not asked: the engine goes on, and may still ask for a version.
            HV_LOG_WARN("Softphone for " << Util::channelLogText(session->m_channel) << " notes: " << *notice);
            session->trackServiceChannel();
            return;
        }
        if (version.empty()) {
            HV_LOG_ERROR("Version should not be empty");
            return;
        }
        session->restart(version);
    });
}

void SoftphoneSession::restartInactivityTimer()
{
    HV_LOG_TRACE(Log::traceItems(this, "m_inactivityTimeout", Log::Duration{m_inactivityTimeout}));
    m_lastMessageTime = std::chrono::steady_clock::now();
    boost::system::error_code ignored;
    // Setting a new expiry cancels the wait still pending, whose completion then sees an error and
    // returns, so only the latest wait can stop the engine.
    m_inactivityTimer.expires_from_now(m_inactivityTimeout, ignored);
    const std::weak_ptr<SoftphoneSession> weakSession = shared_from_this();
    m_inactivityTimer.async_wait([weakSession](const boost::system::error_code& error) {
        HV_LOG_TRACE(Log::traceItems(nullptr, "error, weakSession", error, weakSession.lock().get()));
        if (error)
            return;
        if (const auto session = weakSession.lock()) {
            HV_LOG_INFO("No message for softphone of " << Util::channelLogText(session->m_channel) << " in "
                                                       << session->m_inactivityTimeout << ", stopping it");
            // A stop, not a restart: the session ends, and its stopped callback runs once the
            // engine has gone.
            session->stop();
        }
    });
}

void SoftphoneSession::cancelInactivityTimer()
{
    HV_TRACE_ENTRY();
    boost::system::error_code ignored;
    m_inactivityTimer.cancel(ignored);
}

} // namespace HV
