/*
 * Accepts page connections through a SocketListener, with PeerAdmission limiting the peers, and
 * keeps each session under its identifier. m_channels maps each channel to the session that holds
 * it and that channel's activity stamp, m_sessionChannels lists each session's channels, and
 * m_remoteSessions marks sessions whose admission has no owner. Incoming messages pass through
 * handleMessage, which claims the channel, while outgoing ones are routed by channel, or to every
 * session for the broadcast channel. m_generation, bumped by stop, makes handshakes that started
 * before the stop discard their session. Each status goes through reportStatus and is remembered
 * in m_lastStatus so that repeats can be suppressed.
 */
#include "HVWebSocketSessionManager.h"

#include "HVChannelMessageUtil.h"
#include "HVErrorMessage.h"
#include "HVLogHead.h"
#include "HVMemoryRelease.h"
#include "HVSimpleLogger.h"

#include <boost/asio/ip/address_v4.hpp>

#include <utility>
#include <vector>

namespace HV {

// The listener binds every IPv4 address on options.port and shares m_peers with this manager.
WebSocketSessionManager::WebSocketSessionManager(boost::asio::io_context& ioService, const Options& options)
    : m_options(options)
    , m_peers(std::make_shared<PeerAdmission>(ioService, options.connectionLimit))
    , m_listener(ioService, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), options.port),
                 options.acceptPause, m_peers)
{
    HV_TRACE_ENTRY(options.port, options.connectionLimit);
}

WebSocketSessionManager::~WebSocketSessionManager()
{
    HV_TRACE_ENTRY(m_sessions.size());
}

void WebSocketSessionManager::run()
{
    HV_TRACE_ENTRY(m_sessions.size());
    // The accept handler holds the manager weakly.
    std::weak_ptr<WebSocketSessionManager> weakManager = shared_from_this();
    auto acceptHandler = [weakManager](std::shared_ptr<WebSocket> webSocket, SocketListener::Admission admission) {
        if (auto manager = weakManager.lock())
            manager->acceptWebSocket(std::move(webSocket), std::move(admission));
    };
    m_listener.start();
    m_listener.listen(acceptHandler);
    // Existing sessions count as serving even when listening failed. Example: the port is held and
    // there are no sessions, so the status is Waiting/Socket, and a second run with the same
    // status reports nothing.
    const bool isServing = m_listener.isListening() || !m_sessions.empty();
    const ServiceStatus status(ServiceStatus::ConnectionState::Waiting,
                               isServing ? ServiceStatus::ErrorCode::Success : ServiceStatus::ErrorCode::Socket);
    // A retry that changes nothing (the port still held) tells nobody again.
    if (m_lastStatus && *m_lastStatus == status)
        return;
    reportStatus(status.connectionState(), status.error());
}

void WebSocketSessionManager::stop(std::function<void()> onStopped)
{
    HV_TRACE_ENTRY(m_sessions.size(), bool(m_onStopped));
    // A non-empty m_onStopped marks a stop in progress, so a second stop is ignored and its
    // callback never runs.
    if (m_onStopped)
        return;
    m_onStopped = onStopped ? std::move(onStopped) : [] {};
    // Handshakes still in flight carry the old generation and discard their session when they end.
    ++m_generation;
    m_listener.stop();
    for (const auto& entry : m_sessions)
        entry.second->closeSocket();
    // This call completes a stop at once when there are no sessions: it reports Waiting/Success
    // and calls back.
    onSessionRemoved();
}

void WebSocketSessionManager::onMessageFromWebSocket(MessageCallback callback)
{
    HV_TRACE_ENTRY();
    m_onMessageFromWebSocket = std::move(callback);
}

void WebSocketSessionManager::onServiceStatus(StatusCallback callback)
{
    HV_TRACE_ENTRY();
    m_onServiceStatus = std::move(callback);
}

void WebSocketSessionManager::onChannelReleased(ChannelCallback callback)
{
    HV_TRACE_ENTRY();
    m_onChannelReleased = std::move(callback);
}

void WebSocketSessionManager::sendMessageToWebSocket(std::shared_ptr<ChannelMessage> message)
{
    HV_TRACE_ENTRY(message);
    if (!message)
        return;
    // Not copied: a session removes the marker as it writes, after the lookup.
    const Channel& channel = message->channel();
    // What a channel's engine sends its page is activity of the channel.
    noteActivity(channel);
    // A message on a channel that no session holds is dropped without notice.
    forEachSessionInChannel(channel, [&message](SessionPtr session) { session->asyncWrite(message); });
}

bool WebSocketSessionManager::isChannelConnected(const Channel& channel) const
{
    // The broadcast channel counts as connected whenever any session exists. Any other channel
    // needs a holder that is still in m_sessions.
    if (channel == broadcastChannel)
        return !m_sessions.empty();
    const auto holder = m_channels.find(channel);
    return holder != m_channels.end() && m_sessions.count(holder->second.session) != 0;
}

bool WebSocketSessionManager::isRunning() const
{
    return m_listener.isListening() || !m_sessions.empty();
}

bool WebSocketSessionManager::isStopped() const
{
    // Only sessions count here, so a manager that is listening with no sessions is both stopped
    // and running.
    return m_sessions.empty();
}

// No trace entries until the handshake has succeeded: these run for every
// connection a peer opens, refused ones too, whose log is bounded.
void WebSocketSessionManager::acceptWebSocket(std::shared_ptr<WebSocket> webSocket,
                                              SocketListener::Admission admission)
{
    // The options are applied to the socket before the session is made around it.
    webSocket->setHandshakeTimeout(m_options.handshakeTimeout);
    webSocket->setWriteQueueLimit(m_options.writeQueueLimit);
    releaseMemoryAfterLargeBacklog(webSocket->writeBudget());
    acceptSession(std::make_shared<WebSocketSession>(std::move(webSocket), m_options.inactivityTimeout),
                  std::move(admission));
}

void WebSocketSessionManager::acceptSession(SessionPtr session, SocketListener::Admission admission)
{
    std::weak_ptr<WebSocketSessionManager> weakManager = shared_from_this();
    // The generation is captured when the handshake starts. The handler holds the session
    // strongly, so it lives through the handshake, and holds the manager weakly.
    const unsigned generation = m_generation;
    // The places go with the handshake's end at the latest.
    session->asyncAccept([weakManager, session, generation,
                          admission = std::move(admission)](const HandshakeOutcome& outcome) mutable {
        if (auto manager = weakManager.lock())
            manager->handleAccepted(session, outcome, generation, std::move(admission));
    });
}

void WebSocketSessionManager::handleAccepted(const SessionPtr& session, const HandshakeOutcome& outcome,
                                             unsigned generation, SocketListener::Admission admission)
{
    admission.handshake.reset();
    if (!outcome.isOpen()) {
        // The refusal's one line, what it logs at all.
        m_peers->logRefusal(admission.peer(*session->socket()), outcome);
        // Refusals that end after a stop report nothing.
        if (generation != m_generation)
            return;
        // Reported once for a run of refused connections (a page that
        // retries), not once for each of them; nothing is made (and traced)
        // for the others.
        const bool isReported = m_lastStatus &&
                                m_lastStatus->connectionState() == ServiceStatus::ConnectionState::Waiting &&
                                m_lastStatus->error() == ServiceStatus::ErrorCode::Validation;
        // Example: three refusals in a row with no sessions report Validation once. An accepted
        // session in between reports Connected, so the next refusal with no sessions reports
        // Validation again.
        if (m_sessions.empty() && !isReported)
            reportStatus(ServiceStatus::ConnectionState::Waiting, ServiceStatus::ErrorCode::Validation);
        return;
    }
    HV_TRACE_ENTRY(session, generation);
    admission.logAccepted(*session->socket());
    if (outcome.origin)
        HV_LOG_INFO("Got HTTP request from \"" << LogHead(*outcome.origin, PeerAdmission::kOriginHead) << "\"");
    else
        HV_LOG_INFO("Got HTTP request from \"\"");
    // A session closed here never had onDisconnected registered and is in no map, so closing it
    // reaches nothing here.
    if (generation != m_generation) {
        // The handshake ended after a stop: the session is not kept.
        HV_LOG_DEBUG("Web socket session accepted after stop, closing " << session->identifier());
        session->close();
        return;
    }

    HV_LOG_DEBUG("Accepted web socket session " << session->identifier());
    m_sessions[session->identifier()] = session;
    // The admission's connection object is kept for as long as the session, and removeSession
    // erases it.
    m_connectionPlaces[session->identifier()] = std::move(admission.connection);
    // Sessions whose admission has no owner give up their quietest channel at the limit instead of
    // being refused a new one.
    if (admission.owner.empty())
        m_remoteSessions.insert(session->identifier());
    std::weak_ptr<WebSocketSession> weakSession = session;
    std::weak_ptr<WebSocketSessionManager> weakManager = shared_from_this();
    // This is registered after asyncAccept has marked the session connected, so the callback is
    // kept. Both handlers hold the manager and the session weakly.
    session->onDisconnected([weakManager, weakSession] {
        if (auto manager = weakManager.lock())
            manager->handleDisconnected(weakSession);
    });
    session->asyncReadForever([weakManager, weakSession](std::shared_ptr<ChannelMessage> message) {
        if (auto manager = weakManager.lock())
            manager->handleMessage(std::move(message), weakSession);
    });
    // Every accepted session reports Connected, even when others are already connected.
    reportStatus(ServiceStatus::ConnectionState::Connected, ServiceStatus::ErrorCode::Success);
}

void WebSocketSessionManager::handleDisconnected(std::weak_ptr<WebSocketSession> weakSession)
{
    HV_TRACE_ENTRY(weakSession);
    const auto session = weakSession.lock();
    if (!session)
        return;
    HV_LOG_DEBUG("Web socket session disconnected " << session->identifier());
    removeSession(session);
}

void WebSocketSessionManager::handleMessage(std::shared_ptr<ChannelMessage> message,
                                            std::weak_ptr<WebSocketSession> weakSession)
{
    HV_TRACE_ENTRY(message, weakSession);
    const auto session = weakSession.lock();
    if (!session)
        return;
    const Channel& channel = message->channel();
    const auto holder = m_channels.find(channel);
    // A channel this session already holds skips registration. Example: with a limit of 64 and 64
    // channels held, a local session's message is refused and not forwarded, while a remote
    // session first releases its quietest channel.
    if (holder == m_channels.end() || holder->second.session != session->identifier()) {
        // A channel new to the session, checked before it closes any other.
        if (m_sessionChannels.count(session->identifier()) >= m_options.channelLimit) {
            if (m_remoteSessions.count(session->identifier()) == 0) {
                refuseChannel(session, channel);
                return;
            }
            releaseQuietestChannel(session);
        }
        // Closing the other holder runs its disconnect handler synchronously, which removes that
        // session and its channels, so registerChannel can then claim the channel.
        closeDuplicatedSessions(session, channel);
        registerChannel(session, channel);
    }
    // The stamp is taken after registration, so a new channel gets one at once.
    noteActivity(channel);
    fireOnMessageFromWebSocket(std::move(message));
}

void WebSocketSessionManager::noteActivity(const Channel& channel)
{
    const auto holder = m_channels.find(channel);
    // A counter serves as the stamp, so a higher value means more recent activity. Channels that
    // no session holds are ignored.
    if (holder != m_channels.end())
        holder->second.lastActivity = ++m_activityCount;
}

void WebSocketSessionManager::refuseChannel(const SessionPtr& session, const Channel& channel)
{
    HV_TRACE_ENTRY(session, Util::channelLogText(channel));
    HV_LOG_WARN("Channel " << Util::channelLogText(channel) << " refused to web socket session "
                           << session->identifier() << ": it holds " << m_options.channelLimit << " channels");
    session->asyncWrite(ErrorMessage::unableToStartSoftphone(channel));
}

void WebSocketSessionManager::releaseQuietestChannel(const SessionPtr& session)
{
    HV_TRACE_ENTRY(session);
    const auto range = m_sessionChannels.equal_range(session->identifier());
    auto quietest = m_sessionChannels.end();
    std::uint64_t quietestActivity = 0;
    // Example: stamps 5, 2 and 9 release the channel stamped 2. A channel without a holder counts
    // as 0, and on a tie the first one found is kept because the comparison is strict.
    for (auto entry = range.first; entry != range.second; ++entry) {
        const auto holder = m_channels.find(entry->second);
        const std::uint64_t lastActivity = holder == m_channels.end() ? 0 : holder->second.lastActivity;
        if (quietest == m_sessionChannels.end() || lastActivity < quietestActivity) {
            quietest = entry;
            quietestActivity = lastActivity;
        }
    }
    if (quietest == m_sessionChannels.end())
        return;
    // The channel is copied because erasing the entry it comes from would leave a reference
    // dangling.
    const Channel channel = quietest->second;
    HV_LOG_INFO("Channel " << Util::channelLogText(channel) << " of web socket session " << session->identifier()
                           << " gives way to a new one: the session holds " << m_options.channelLimit
                           << " channels, and it was the quietest");
    m_channels.erase(channel);
    m_sessionChannels.erase(quietest);
    // Its page hears it before its engine is stopped, and makes its phone again.
    session->asyncWrite(ErrorMessage::softphoneGivenUp(channel));
    if (m_onChannelReleased)
        m_onChannelReleased(channel);
}

void WebSocketSessionManager::closeDuplicatedSessions(const SessionPtr& session, const Channel& channel)
{
    HV_TRACE_ENTRY(session, Util::channelLogText(channel));
    const auto holder = m_channels.find(channel);
    // Nothing is done when the channel is free or already held by this session.
    if (holder == m_channels.end() || holder->second.session == session->identifier())
        return;
    // Copied: closing the old session removes the entry.
    const std::string oldIdentifier = holder->second.session;
    HV_LOG_DEBUG("Found duplicated session for channel " << Util::channelLogText(channel) << ": old session "
                                                         << oldIdentifier << ", new session "
                                                         << session->identifier());
    const auto old = m_sessions.find(oldIdentifier);
    // A holder that is missing from m_sessions is left as it is.
    if (old == m_sessions.end())
        return;
    // The local copy keeps the old session alive while its close removes it from every map.
    const SessionPtr oldSession = old->second;
    oldSession->close();
}

void WebSocketSessionManager::registerChannel(const SessionPtr& session, const Channel& channel)
{
    HV_TRACE_ENTRY(session, Util::channelLogText(channel));
    // A channel that another session still holds is not taken. That holder keeps it, while the
    // message is still forwarded.
    if (m_channels.count(channel) != 0 || !m_channels.emplace(channel, Holder{session->identifier()}).second)
        return;
    HV_LOG_DEBUG("Register new channel " << Util::channelLogText(channel) << " for web socket session "
                                         << session->identifier());
    m_sessionChannels.emplace(session->identifier(), channel);
}

void WebSocketSessionManager::removeSession(const SessionPtr& session)
{
    HV_TRACE_ENTRY(session);
    // Channels are removed first because removeChannels reads m_sessionChannels, which is erased
    // afterwards.
    removeChannels(session);
    m_sessions.erase(session->identifier());
    m_connectionPlaces.erase(session->identifier());
    m_remoteSessions.erase(session->identifier());
    m_sessionChannels.erase(session->identifier());
    onSessionRemoved();
}

void WebSocketSessionManager::removeChannels(const SessionPtr& session)
{
    HV_TRACE_ENTRY(session);
    const auto range = m_sessionChannels.equal_range(session->identifier());
    for (auto entry = range.first; entry != range.second; ++entry)
        m_channels.erase(entry->second);
}

void WebSocketSessionManager::onSessionRemoved()
{
    HV_TRACE_ENTRY(m_sessions.size());
    // Only the last session's removal reports Waiting/Success and completes a pending stop.
    if (!m_sessions.empty())
        return;
    reportStatus(ServiceStatus::ConnectionState::Waiting, ServiceStatus::ErrorCode::Success);
    fireOnStopped();
}

void WebSocketSessionManager::forEachSessionInChannel(const Channel& channel,
                                                      const std::function<void(SessionPtr)>& function) const
{
    HV_TRACE_ENTRY(Util::channelLogText(channel));
    if (channel == broadcastChannel) {
        // The sessions are copied first, so the loop stays valid if a call removes one from
        // m_sessions.
        std::vector<SessionPtr> sessions;
        for (const auto& entry : m_sessions)
            sessions.push_back(entry.second);
        for (const auto& session : sessions)
            function(session);
        return;
    }
    const auto holder = m_channels.find(channel);
    if (holder == m_channels.end())
        return;
    const auto session = m_sessions.find(holder->second.session);
    // A holder whose session is gone receives nothing.
    if (session != m_sessions.end())
        function(session->second);
}

void WebSocketSessionManager::fireOnMessageFromWebSocket(std::shared_ptr<ChannelMessage> message)
{
    HV_TRACE_ENTRY(message);
    if (m_onMessageFromWebSocket)
        m_onMessageFromWebSocket(std::move(message));
}

void WebSocketSessionManager::fireOnStopped()
{
    HV_TRACE_ENTRY(bool(m_onStopped));
    if (!m_onStopped)
        return;
    // The callback is moved out and cleared before it runs, so it runs once.
    auto callback = std::move(m_onStopped);
    m_onStopped = nullptr;
    callback();
}

void WebSocketSessionManager::reportStatus(ServiceStatus::ConnectionState state, ServiceStatus::ErrorCode error)
{
    const ServiceStatus status(state, error);
    HV_TRACE_ENTRY(status.toString());
    // The status is remembered even when no status callback is set, because run and handleAccepted
    // compare against it to suppress repeats.
    m_lastStatus = status;
    if (m_onServiceStatus)
        m_onServiceStatus(status);
}

} // namespace HV
