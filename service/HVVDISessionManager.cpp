/*
 * Relays page messages to the remote service over one VDISession, which it makes on demand. At
 * most one of m_session (open tunnel) and m_connecting (attempt in flight, with m_pending holding
 * messages that wait for it) is set, because an attempt starts only when both are empty and
 * onConnectResult clears m_connecting before it sets m_session. Failures set m_lastError and
 * m_lastFailure, which drive the retry pause. stop() sets m_onStopped, and fireOnStopped runs it
 * once, either when a stopped attempt reports its result or when the open tunnel's disconnect
 * arrives.
 */
#include "HVVDISessionManager.h"

#include "HVChannelMessageUtil.h"
#include "HVErrorMessage.h"
#include "HVPlatform.h"
#include "HVSimpleLogger.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace HV {

VDISessionManager::VDISessionManager(boost::asio::io_context& ioService)
    : m_ioService(ioService)
{
    HV_TRACE_ENTRY();
}

// m_onStopped is cleared first so that no stop callback runs from destruction.
// onDisconnected(nullptr) drops the tunnel's handler, so closing it reports nothing back to this
// manager.
VDISessionManager::~VDISessionManager()
{
    HV_TRACE_ENTRY();
    m_onStopped = nullptr;
    if (m_connecting)
        m_connecting->cancelConnect();
    if (m_session) {
        m_session->onDisconnected(nullptr);
        m_session->close();
    }
    m_onMessage = nullptr;
}

// VDI mode is on when vdiRemoteIp() returns a non-empty string.
bool VDISessionManager::isEnabled()
{
    return !vdiRemoteIp().empty();
}

// Example: the predefined source is invalid and the ICA one is valid, so ICA is returned and
// VMware is never built. With no factories the result is null, and if the last factory returns
// null, null is returned too.
std::shared_ptr<VDIClient> VDISessionManager::findVDIClient()
{
    HV_TRACE_ENTRY_FREE();
    std::shared_ptr<VDIClient> result;
    for (const ClientFactory& factory : clientsFactory()) {
        result = factory();
        if (result && result->isValid())
            break;
    }
    return result;
}

void VDISessionManager::onMessageFromRemoteService(MessageCallback callback)
{
    HV_TRACE_ENTRY();
    m_onMessage = std::move(callback);
}

void VDISessionManager::sendMessageToRemoteService(std::shared_ptr<ChannelMessage> message)
{
    HV_TRACE_ENTRY(message);
    // Null messages are ignored. Both bound checks apply to every message, including those that
    // would only wait for an attempt.
    if (!message)
        return;
    if (!Util::isChannelWithinBound(message->channel())) {
        // The remote service would refuse it and close the tunnel of every page.
        HV_LOG_WARN("Message dropped: its channel " << Util::channelLogText(message->channel())
                                                    << " with the page's address is over the bound");
        return;
    }
    if (byteSize(*message) > WebSocket::kPageMessageLimit) {
        // Likewise: with the page's address it is more than the remote service reads.
        HV_LOG_WARN("Message dropped: with the page's address its " << byteSize(*message)
                                                                    << " bytes are over the bound of "
                                                                    << WebSocket::kPageMessageLimit);
        return;
    }
    // Routing order: an open tunnel, then an attempt in flight, then the retry pause, and only
    // then a new attempt.
    if (m_session) {
        m_session->asyncWrite(message);
        return;
    }
    if (m_connecting) {
        holdPending(std::move(message));
        return;
    }
    // m_lastError is non-null only after a failure that had an error message, and success resets
    // it. Example: an attempt fails at time t. A message at t+0.4 s is dropped and the same error
    // is sent again, while a message at t+1.2 s starts a new attempt.
    if (m_lastError && Clock::now() - m_lastFailure < kRetryPause) {
        // A page that sends fast must not make the service hammer the
        // registry, the TCP table and the client machine.
        HV_LOG_DEBUG("Message dropped: the last attempt to reach the remote service failed just now");
        fireOnMessageFromRemoteService(m_lastError);
        return;
    }
    startConnecting(std::move(message));
}

void VDISessionManager::startConnecting(std::shared_ptr<ChannelMessage> message)
{
    HV_TRACE_ENTRY(message);
    // The client machine first: without one, the installation's TLS files
    // are not what the pages need to hear of.
    std::shared_ptr<VDIClient> client = findVDIClient();
    // The message that asked for the tunnel is dropped here, and the pages hear why.
    if (!client || !client->isValid()) {
        HV_LOG_WARN("Remote service ip was not determined");
        return onAttemptFailed(ErrorMessage::icaConnectionNotFound(broadcastChannel));
    }
    std::shared_ptr<VDISession> session;
    try {
        session = std::make_shared<VDISession>(m_ioService);
    } catch (const std::exception& e) {
        HV_LOG_ERROR("Cannot connect to remote service: " << e.what());
        return onAttemptFailed(ErrorMessage::unableToConnectToVDIClient(broadcastChannel));
    }
    // m_pending is empty at this point, because onConnectResult swaps it out and stop() clears it.
    // That is why the byte count is assigned rather than added, and why the first message skips
    // the limits of holdPending.
    m_connecting = session;
    m_pendingBytes = byteSize(*message);
    m_pending.push_back(std::move(message));
    std::weak_ptr<VDISessionManager> weakManager = shared_from_this();
    // The callback holds the session strongly and the manager weakly. onConnectResult compares the
    // session with m_connecting, so a result from an attempt that is no longer current is ignored.
    session->connect(std::move(client), [weakManager, session](bool isConnected) {
        if (auto manager = weakManager.lock())
            manager->onConnectResult(session, isConnected);
    });
}

void VDISessionManager::onAttemptFailed(std::shared_ptr<ChannelMessage> error)
{
    HV_TRACE_ENTRY(error);
    // The time is recorded even for a null error, but then m_lastError is null and no pause
    // follows.
    m_lastFailure = Clock::now();
    m_lastError = std::move(error);
    if (m_lastError)
        fireOnMessageFromRemoteService(m_lastError);
}

// The body size plus one extra byte for each channel name. Example: a 10-byte body on channel
// {"ab","cde"} gives 10 + 3 + 4 = 17.
std::size_t VDISessionManager::byteSize(const ChannelMessage& message)
{
    std::size_t size = message.message().size();
    for (const std::string& part : message.channel())
        size += part.size() + 1;
    return size;
}

void VDISessionManager::holdPending(std::shared_ptr<ChannelMessage> message)
{
    const std::size_t size = byteSize(*message);
    // A message that does not fit is only logged. The pages are not told.
    if (m_pending.size() >= kPendingLimit || m_pendingBytes + size > kPendingByteLimit) {
        HV_LOG_WARN("Message dropped: too many messages or bytes wait for the remote service");
        return;
    }
    m_pendingBytes += size;
    m_pending.push_back(std::move(message));
}

void VDISessionManager::onConnectResult(const std::shared_ptr<VDISession>& session, bool isConnected)
{
    HV_TRACE_ENTRY(session, isConnected, m_session);
    // The pending messages are taken out before any branch, so a stopped or failed attempt
    // discards them.
    if (session != m_connecting)
        return;
    m_connecting.reset();
    std::deque<std::shared_ptr<ChannelMessage>> pending;
    pending.swap(m_pending);
    m_pendingBytes = 0;

    // m_onStopped is set only by stop(), so an attempt that succeeds after a stop is closed at
    // once.
    if (m_onStopped) {
        // Stopped while connecting: the attempt ends here.
        session->close();
        fireOnStopped();
        return;
    }
    if (!isConnected)
        return onAttemptFailed(session->errorMessage());
    // Success ends the retry pause.
    m_lastError.reset();
    m_session = session;
    HV_LOG_DEBUG("Connected to remote service, web socket session: " << session->identifier());
    std::weak_ptr<VDISessionManager> weakManager = shared_from_this();
    // This is registered once the session is connected, because the base class drops the callback
    // otherwise.
    session->onDisconnected([weakManager]() {
        if (auto manager = weakManager.lock())
            manager->onSessionDisconnected();
    });
    session->asyncReadForever([weakManager](std::shared_ptr<ChannelMessage> message) {
        if (auto manager = weakManager.lock())
            manager->fireOnMessageFromRemoteService(std::move(message));
    });
    // The held messages go out in arrival order, after reading has started. The static_assert in
    // the header makes them fit the write queue.
    for (auto& message : pending)
        session->asyncWrite(std::move(message));
}

void VDISessionManager::onSessionDisconnected()
{
    HV_TRACE_ENTRY(m_session);
    // The null check makes a second disconnect report a no-op. Pages on the broadcast channel hear
    // nativeAppDisconnected before any stop callback runs.
    if (!m_session)
        return;
    HV_LOG_DEBUG("Disconnected from remote service, web socket session: " << m_session->identifier());
    m_session.reset();
    fireOnMessageFromRemoteService(ErrorMessage::nativeAppDisconnected(broadcastChannel));
    fireOnStopped();
}

void VDISessionManager::fireOnMessageFromRemoteService(std::shared_ptr<ChannelMessage> message)
{
    HV_TRACE_ENTRY(message);
    if (m_onMessage)
        m_onMessage(std::move(message));
}

void VDISessionManager::stop(std::function<void()> callback)
{
    HV_TRACE_ENTRY(m_session, bool(m_connecting));
    // When idle, stop returns at once, and its callback never runs.
    if (isStopped())
        return;
    // An empty callback becomes a no-op so that a non-empty m_onStopped marks a stop in progress
    // for onConnectResult.
    m_onStopped = callback ? std::move(callback) : [] {};
    if (m_session) {
        // Only the socket is closed here. The failing read then closes the session, whose
        // disconnect handler reaches onSessionDisconnected and fireOnStopped.
        m_session->closeSocket();
        return;
    }
    m_pending.clear();
    m_pendingBytes = 0;
    // The cancelled attempt's callback reaches onConnectResult, which sees m_onStopped and fires
    // it.
    m_connecting->cancelConnect();
}

void VDISessionManager::fireOnStopped()
{
    HV_TRACE_ENTRY(bool(m_onStopped));
    if (!m_onStopped)
        return;
    // The callback is moved out and cleared before it runs, so it runs once, and a stop() inside
    // it starts afresh.
    auto callback = std::move(m_onStopped);
    m_onStopped = nullptr;
    callback();
}

} // namespace HV
