#include "HVSoftphoneSessionManager.h"

#include "HVAsyncProcessPipe.h"
#include "HVChannelMessageUtil.h"
#include "HVErrorMessage.h"
#include "HVPlatform.h"
#include "HVSimpleLogger.h"

#include <utility>
#include <vector>

namespace HV {

SoftphoneSessionManager::SoftphoneSessionManager(boost::asio::io_context& ioService, const Options& options)
    : m_ioService(ioService)
    , m_options(options)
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
    const auto session = findOrStartSessionForChannel(message->channel());
    if (!session)
        return fireOnMessageFromSoftphone(ErrorMessage::unableToStartSoftphone(message->channel()));
    if (!session->asyncWrite(message))
        fireOnMessageFromSoftphone(ErrorMessage::softphoneBusy(message->channel()));
}

void SoftphoneSessionManager::onIsChannelConnected(ConnectedCallback callback)
{
    HV_TRACE_ENTRY();
    m_isChannelConnected = std::move(callback);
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
    fireOnStoppedWhenEmpty();
}

void SoftphoneSessionManager::fireOnStoppedWhenEmpty()
{
    HV_TRACE_ENTRY(m_sessions.size(), static_cast<bool>(m_onStopped));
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
    if (m_sessions.size() >= m_options.engineLimit && !makeRoom()) {
        HV_LOG_WARN("No engine started for channel " << Util::channelLogText(channel) << ": the service runs "
                                                     << m_sessions.size() << " engines, its bound");
        return nullptr;
    }

    HV_LOG_DEBUG("starting softphone session for channel " << Util::channelLogText(channel));
    // Known at once, so that the channel's next messages wait for this engine.
    auto session =
        std::make_shared<SoftphoneSession>(m_ioService, channel, m_options.inactivityTimeout, m_options.backlogLimit);
    registerSession(session);
    const std::weak_ptr<SoftphoneSessionManager> weakManager = shared_from_this();
    session->onStopped([weakManager, session]() {
        if (const auto manager = weakManager.lock())
            manager->onSessionStopped(session);
    });
    session->asyncReadForever([weakManager](std::shared_ptr<ChannelMessage> message) {
        if (const auto manager = weakManager.lock())
            manager->fireOnMessageFromSoftphone(std::move(message));
    });
    const std::weak_ptr<SoftphoneSession> weakSession = session;
    session->start(std::string(), [weakManager, weakSession](bool started, SoftphoneSession::Messages unsent) {
        const auto manager = weakManager.lock();
        const auto session = weakSession.lock();
        // An engine stopped to make room has no page left to tell.
        if (started || !manager || !session || !manager->removeSession(session))
            return;
        // Each page hears why its message goes unanswered; its next one tries again.
        for (const auto& message : unsent)
            manager->fireOnMessageFromSoftphone(ErrorMessage::unableToStartSoftphone(message->channel()));
    });
    return session;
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
    session->onStopped(nullptr);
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
    // Engines that made room and still end count too: the machine's processes stay bounded.
    if (m_endingSessions.size() >= m_options.engineLimit || !m_isChannelConnected)
        return false;
    std::shared_ptr<SoftphoneSession> idlest;
    for (const auto& entry : m_sessions) {
        const bool hasEngine = entry.second->isRunning() || entry.second->isStarting();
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
    detachSession(idlest);
    m_endingSessions.insert(idlest);
    const std::weak_ptr<SoftphoneSessionManager> weakManager = shared_from_this();
    const std::weak_ptr<SoftphoneSession> weakSession = idlest;
    idlest->onStopped([weakManager, weakSession]() {
        const auto manager = weakManager.lock();
        const auto session = weakSession.lock();
        if (!manager || !session)
            return;
        manager->m_endingSessions.erase(session);
        manager->fireOnStoppedWhenEmpty();
    });
    idlest->stop();
    return true;
}

void SoftphoneSessionManager::onSessionStopped(const std::shared_ptr<SoftphoneSession>& session)
{
    HV_TRACE_ENTRY(session.get());
    removeSession(session);
    fireOnMessageFromSoftphone(ErrorMessage::nativeAppDisconnected(session->channel()));
}

void SoftphoneSessionManager::fireOnMessageFromSoftphone(std::shared_ptr<ChannelMessage> message)
{
    HV_TRACE_ENTRY(message.get());
    if (m_onMessageFromSoftphone)
        m_onMessageFromSoftphone(std::move(message));
}

} // namespace HV
