/*
 * Keeps one SoftphoneSession per channel in m_sessions, starts it on the channel's first message
 * and passes its output and errors on through the message callback. At engineLimit, makeRoom lets
 * go of the unconnected engine that was written to longest ago. That engine moves to
 * m_endingSessions until its stopped hook fires. engineCount adds both sets, and a new engine that
 * would bring it to twice the limit waits in m_waiting. startWaiting starts waiting engines as
 * room frees, and the wait timer stops those whose connect deadline passes. stop() stops every
 * session and posts onStopped once both sets are empty.
 */
#include "HVSoftphoneSessionManager.h"

#include "HVAsyncProcessPipe.h"
#include "HVChannelMessageUtil.h"
#include "HVErrorMessage.h"
#include "HVPlatform.h"
#include "HVSimpleLogger.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <utility>
#include <vector>

namespace HV {

SoftphoneSessionManager::SoftphoneSessionManager(boost::asio::io_context& ioService, const Options& options)
    : m_ioService(ioService)
    , m_options(options)
    , m_waitTimer(ioService)
{
    HV_TRACE_ENTRY(m_options.inactivityTimeout);
    HV_LOG_INFO("Bin dir " << productBinDir());
}

SoftphoneSessionManager::~SoftphoneSessionManager()
{
    HV_TRACE_ENTRY(m_sessions.size());
    // A session's stopped hook holds the session itself: let it go.
    for (const auto& entry : m_sessions)
        entry.second->onStopped(nullptr);
    for (const auto& session : m_endingSessions)
        session->onStopped(nullptr);
    boost::system::error_code ignored;
    // A pending wait then completes with an error, and its handler returns without acting.
    m_waitTimer.cancel(ignored);
}

void SoftphoneSessionManager::onMessageFromSoftphone(MessageCallback callback)
{
    HV_TRACE_ENTRY();
    m_onMessageFromSoftphone = std::move(callback);
}

void SoftphoneSessionManager::sendMessageToSoftphone(std::shared_ptr<ChannelMessage> message)
{
    HV_TRACE_ENTRY(message.get());
    if (!message)
        return;
    // May register and start a new session, or return null when the bound leaves no room.
    const auto session = findOrStartSessionForChannel(message->channel());
    if (!session)
        return fireOnMessageFromSoftphone(ErrorMessage::unableToStartSoftphone(message->channel()));
    // Queued needs no answer; each other outcome answers the message at once with an error body on
    // its own channel.
    switch (session->asyncWrite(message)) {
    case SoftphoneSession::Write::Queued:
        break;
    case SoftphoneSession::Write::Held:
        fireOnMessageFromSoftphone(ErrorMessage::softphoneBusy(message->channel()));
        break;
    case SoftphoneSession::Write::LetGo:
        fireOnMessageFromSoftphone(ErrorMessage::softphoneEnding(message->channel()));
        break;
    }
}

void SoftphoneSessionManager::onIsChannelConnected(ConnectedCallback callback)
{
    HV_TRACE_ENTRY();
    m_isChannelConnected = std::move(callback);
}

void SoftphoneSessionManager::releaseChannel(const Channel& channel)
{
    HV_TRACE_ENTRY(Util::channelLogText(channel));
    const auto session = findSessionByChannel(channel);
    if (!session)
        return;
    HV_LOG_INFO("Stopping the softphone of " << Util::channelLogText(channel) << ", whose channel was given up");
    letGo(session);
}

void SoftphoneSessionManager::stop(std::function<void()> onStopped,
                                   boost::optional<boost::posix_time::time_duration> forcedCloseDelay)
{
    HV_TRACE_ENTRY(m_sessions.size());
    m_onStopped = std::move(onStopped);
    // A copy: a session may report that it stopped while others still stop.
    std::vector<std::shared_ptr<SoftphoneSession>> sessions(m_endingSessions.begin(), m_endingSessions.end());
    for (const auto& entry : m_sessions)
        sessions.push_back(entry.second);
    for (const auto& session : sessions)
        session->stop(forcedCloseDelay);
    // With no sessions at all, onStopped is posted right away.
    fireOnStoppedWhenEmpty();
}

void SoftphoneSessionManager::fireOnStoppedWhenEmpty()
{
    HV_TRACE_ENTRY(m_sessions.size(), static_cast<bool>(m_onStopped));
    // Every removal path calls this, so whichever session goes last is the one that posts
    // onStopped.
    if (isStopped())
        Async::postOnce(m_ioService, m_onStopped);
}

std::shared_ptr<SoftphoneSession> SoftphoneSessionManager::findSessionByChannel(const Channel& channel) const
{
    HV_TRACE_ENTRY(Util::channelLogText(channel));
    const auto entry = m_sessions.find(channel);
    return entry == m_sessions.end() ? nullptr : entry->second;
}

std::shared_ptr<SoftphoneSession> SoftphoneSessionManager::findOrStartSessionForChannel(const Channel& channel)
{
    HV_TRACE_ENTRY(Util::channelLogText(channel));
    if (std::shared_ptr<SoftphoneSession> session = findSessionByChannel(channel))
        return session;
    // makeRoom detaches the session it lets go, so with a limit of 256 and 256 sessions, a success
    // leaves 255 and this channel takes the freed place.
    if (m_sessions.size() >= m_options.engineLimit && !makeRoom()) {
        HV_LOG_WARN("No engine started for channel " << Util::channelLogText(channel) << ": the service runs "
                                                     << m_sessions.size() << " engines, its bound");
        return nullptr;
    }
    // Those that wait already go first.
    startWaiting();
    // Sessions awaiting start are not counted. With a limit of 256, 255 channel engines plus 257
    // ending ones make 512, which is not below 512, so this engine waits. It also waits whenever
    // others still wait, which keeps the order first come, first started.
    const bool hasRoom = m_waiting.empty() && engineCount() < 2 * m_options.engineLimit;

    HV_LOG_DEBUG("starting softphone session for channel " << Util::channelLogText(channel));
    // Known at once, so that the channel's next messages wait for this engine.
    auto session =
        std::make_shared<SoftphoneSession>(m_ioService, channel, m_options.inactivityTimeout, m_options.backlogLimit);
    registerSession(session);
    const std::weak_ptr<SoftphoneSessionManager> weakManager = shared_from_this();
    // The hook holds the session strongly; removeSession, letGo and the destructor break that
    // cycle by clearing the hook.
    session->onStopped([weakManager, session]() {
        if (const auto manager = weakManager.lock())
            manager->onSessionStopped(session);
    });
    // Holds the manager only weakly, so a manager that has gone drops the engine's messages.
    session->asyncReadForever([weakManager](std::shared_ptr<ChannelMessage> message) {
        if (const auto manager = weakManager.lock())
            manager->fireOnMessageFromSoftphone(std::move(message));
    });
    const std::weak_ptr<SoftphoneSession> weakSession = session;
    auto onStarted = [weakManager, weakSession](bool started, SoftphoneSession::Messages unsent) {
        const auto manager = weakManager.lock();
        const auto session = weakSession.lock();
        // An engine stopped to make room has no page left to tell.
        if (started || !manager || !session || !manager->removeSession(session))
            return;
        // Each page hears why its message goes unanswered; its next one tries again.
        for (const auto& message : unsent)
            manager->fireOnMessageFromSoftphone(ErrorMessage::unableToStartSoftphone(message->channel()));
    };
    if (hasRoom) {
        session->start(std::string(), std::move(onStarted));
        return session;
    }
    HV_LOG_INFO("The softphone of " << Util::channelLogText(channel) << " starts once one of the "
                                    << m_endingSessions.size() << " engines stopped to make room has ended");
    session->awaitStart(std::move(onStarted));
    const auto deadline =
        boost::posix_time::microsec_clock::universal_time() + session->processPipe().connectTimeout();
    // The wait ends at now plus the engine's connect timeout.
    m_waiting.push_back({session, deadline});
    // The timer follows the front of the queue, so only the first entry arms it here.
    if (m_waiting.size() == 1)
        waitForStart();
    return session;
}

std::size_t SoftphoneSessionManager::engineCount() const
{
    // Ending engines all count, being live processes; sessions still awaiting start do not.
    std::size_t count = m_endingSessions.size();
    for (const auto& entry : m_sessions)
        if (!entry.second->isAwaitingStart())
            ++count;
    return count;
}

void SoftphoneSessionManager::startWaiting()
{
    HV_TRACE_ENTRY(m_waiting.size(), m_endingSessions.size());
    const std::size_t waiting = m_waiting.size();
    while (!m_waiting.empty()) {
        const std::shared_ptr<SoftphoneSession> session = m_waiting.front().session;
        // One stopped or let go meanwhile waits no more.
        if (session->isAwaitingStart() && engineCount() >= 2 * m_options.engineLimit)
            break;
        m_waiting.pop_front();
        if (session->isAwaitingStart())
            session->start(std::string(), nullptr);
    }
    // The front changed, so the timer is rearmed for the new front or cancelled when none is left.
    if (m_waiting.size() != waiting)
        waitForStart();
}

void SoftphoneSessionManager::waitForStart()
{
    boost::system::error_code ignored;
    if (m_waiting.empty()) {
        m_waitTimer.cancel(ignored);
        return;
    }
    // Setting a new expiry cancels the previous wait, whose handler sees an error and does
    // nothing.
    m_waitTimer.expires_at(m_waiting.front().deadline, ignored);
    const std::weak_ptr<SoftphoneSessionManager> weakManager = shared_from_this();
    m_waitTimer.async_wait([weakManager](const boost::system::error_code& error) {
        if (error)
            return;
        if (const auto manager = weakManager.lock())
            manager->handleWaitExpired();
    });
}

void SoftphoneSessionManager::handleWaitExpired()
{
    HV_TRACE_ENTRY(m_waiting.size());
    const auto now = boost::posix_time::microsec_clock::universal_time();
    // Pops every entry whose deadline has passed, including those already started or stopped
    // meanwhile.
    while (!m_waiting.empty() && m_waiting.front().deadline <= now) {
        const std::shared_ptr<SoftphoneSession> session = m_waiting.front().session;
        m_waiting.pop_front();
        if (!session->isAwaitingStart())
            continue;
        HV_LOG_WARN("No engine started for channel " << Util::channelLogText(session->channel())
                                                     << " within its connect bound: " << m_endingSessions.size()
                                                     << " engines stopped to make room are still ending");
        // Its start ends unstarted: its pages hear it.
        session->stop();
    }
    waitForStart();
}

void SoftphoneSessionManager::registerSession(const std::shared_ptr<SoftphoneSession>& session)
{
    HV_TRACE_ENTRY(session.get());
    m_sessions[session->channel()] = session;
}

bool SoftphoneSessionManager::removeSession(const std::shared_ptr<SoftphoneSession>& session)
{
    HV_TRACE_ENTRY(session.get());
    // The channel may have a newer session by now.
    const auto entry = m_sessions.find(session->channel());
    if (entry == m_sessions.end() || entry->second != session)
        return false;
    detachSession(session);
    // Dropping the hook releases the session it captured.
    session->onStopped(nullptr);
    // A removed engine may free room for those that wait.
    startWaiting();
    fireOnStoppedWhenEmpty();
    return true;
}

void SoftphoneSessionManager::detachSession(const std::shared_ptr<SoftphoneSession>& session)
{
    HV_TRACE_ENTRY(session.get());
    m_sessions.erase(session->channel());
}

bool SoftphoneSessionManager::makeRoom()
{
    HV_TRACE_ENTRY(m_sessions.size(), m_endingSessions.size());
    if (!m_isChannelConnected)
        return false;
    std::shared_ptr<SoftphoneSession> idlest;
    for (const auto& entry : m_sessions) {
        const bool hasEngine = entry.second->isRunning() || entry.second->isStarting();
        // Skips sessions with no engine started and channels an open connection holds. Among ties
        // in last message time, the first in map order is kept.
        if (!hasEngine || m_isChannelConnected(entry.first))
            continue;
        if (!idlest || entry.second->lastMessageTime() < idlest->lastMessageTime())
            idlest = entry.second;
    }
    if (!idlest)
        return false;
    HV_LOG_INFO("Stopping the softphone of " << Util::channelLogText(idlest->channel())
                                             << ", which no page holds, for a new channel: the service runs "
                                             << m_sessions.size() << " engines, its bound");
    letGo(idlest);
    return true;
}

void SoftphoneSessionManager::letGo(const std::shared_ptr<SoftphoneSession>& session)
{
    HV_TRACE_ENTRY(session.get());
    detachSession(session);
    // No process is running yet, so the session is not counted as ending.
    if (session->isAwaitingStart()) {
        // No engine to wait for: its start is called off, unheard.
        session->onStopped(nullptr);
        session->stop();
        return;
    }
    // It stays counted by engineCount until its stopped hook removes it.
    m_endingSessions.insert(session);
    const std::weak_ptr<SoftphoneSessionManager> weakManager = shared_from_this();
    const std::weak_ptr<SoftphoneSession> weakSession = session;
    // The ending set keeps the session alive, so the hook can capture it weakly.
    session->onStopped([weakManager, weakSession]() {
        const auto manager = weakManager.lock();
        const auto session = weakSession.lock();
        if (!manager || !session)
            return;
        manager->m_endingSessions.erase(session);
        manager->startWaiting();
        manager->fireOnStoppedWhenEmpty();
    });
    session->stop();
}

void SoftphoneSessionManager::onSessionStopped(const std::shared_ptr<SoftphoneSession>& session)
{
    HV_TRACE_ENTRY(session.get());
    removeSession(session);
    // The error is sent even when the channel now belongs to a newer session.
    fireOnMessageFromSoftphone(ErrorMessage::nativeAppDisconnected(session->channel()));
}

void SoftphoneSessionManager::fireOnMessageFromSoftphone(std::shared_ptr<ChannelMessage> message)
{
    HV_TRACE_ENTRY(message.get());
    if (m_onMessageFromSoftphone)
        m_onMessageFromSoftphone(std::move(message));
}

} // namespace HV
