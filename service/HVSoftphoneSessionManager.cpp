#include "HVSoftphoneSessionManager.h"

#include "HVAsyncProcessPipe.h"
#include "HVChannelMessageUtil.h"
#include "HVErrorMessage.h"
#include "HVPlatform.h"
#include "HVSimpleLogger.h"

#include <utility>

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

void SoftphoneSessionManager::stop(std::function<void()> onStopped,
                                   boost::optional<boost::posix_time::time_duration> forcedCloseDelay)
{
    HV_TRACE_ENTRY(m_sessions.size());
    m_onStopped = std::move(onStopped);
    // A copy: a session may report that it stopped while others still stop.
    const auto sessions = m_sessions;
    for (const auto& entry : sessions)
        entry.second->stop(forcedCloseDelay);
    fireOnStoppedWhenEmpty();
}

void SoftphoneSessionManager::fireOnStoppedWhenEmpty()
{
    HV_TRACE_ENTRY(m_sessions.size(), static_cast<bool>(m_onStopped));
    if (m_sessions.empty())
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
    if (m_sessions.size() >= m_options.engineLimit) {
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
        if (started || !manager || !session)
            return;
        manager->removeSession(session);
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

void SoftphoneSessionManager::removeSession(const std::shared_ptr<SoftphoneSession>& session)
{
    HV_TRACE_ENTRY(session.get());
    // The channel may have a newer session by now.
    const auto entry = m_sessions.find(session->channel());
    if (entry != m_sessions.end() && entry->second == session) {
        entry->second->onStopped(nullptr);
        m_sessions.erase(entry);
        fireOnStoppedWhenEmpty();
    }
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
