/*
 * Wraps a WebSocket as a session of channel messages: reads and writes complete through handlers
 * that hold shared_from_this, so the session lives while an operation is in flight. m_isConnected
 * is set by handleConnected and cleared by handleDisconnected, and it gates close, onDisconnected
 * and asyncWrite. Every successful read or write re-arms the inactivity timer, whose expiry closes
 * the session. handleDisconnected cancels that timer and fires the disconnected callback once.
 */
#include "HVWebSocketSessionBase.h"

#include "HVChannelMessageUtil.h"
#include "HVLogHead.h"
#include "HVSimpleLogger.h"

#include <utility>

namespace HV {

// No trace entries while the session is not connected: a server session is
// made for every connection a peer opens, refused ones too, whose log is
// bounded.
WebSocketSessionBase::WebSocketSessionBase(std::shared_ptr<WebSocket> socket, Duration inactivityTimeout)
    : m_socket(std::move(socket))
    , m_inactivityTimer(m_socket->ioService())
    , m_inactivityTimeout(timerDuration(inactivityTimeout))
{
}

WebSocketSessionBase::~WebSocketSessionBase()
{
    // Inside the base destructor, virtual calls reach the base versions, so the handleDisconnected
    // that close() calls here is this class's own and not a subclass override.
    close();
}

void WebSocketSessionBase::close()
{
    // This guard makes close a no-op on a session that never connected or has already closed, so a
    // second call does nothing.
    if (!m_isConnected)
        return;
    HV_TRACE_ENTRY(identifier());
    HV_LOG_DEBUG("closing session " << identifier());
    closeSocket();
    handleDisconnected();
}

void WebSocketSessionBase::closeSocket()
{
    HV_TRACE_ENTRY(identifier());
    m_socket->close();
}

void WebSocketSessionBase::onDisconnected(std::function<void()> callback)
{
    HV_TRACE_ENTRY(identifier(), m_isConnected);
    // A callback given before handleConnected is lost. A later call replaces the earlier callback.
    if (m_isConnected)
        m_onDisconnected = std::move(callback);
}

void WebSocketSessionBase::asyncRead(MessageCallback callback)
{
    HV_TRACE_ENTRY(m_socket);
    auto self = shared_from_this();
    m_socket->asyncRead([this, self, callback = std::move(callback)](std::shared_ptr<ChannelMessage> message) {
        HV_TRACE_ENTRY(m_socket, message);
        // A null message ends the session, and the callback is not called. Otherwise the timer is
        // restarted and the message marked before the callback sees it.
        if (!message) {
            close();
            return;
        }
        HV_LOG_INFO("WEB SOCKET MESSAGE (" << message.get()
                                           << "): " << LogHead(message->message(), m_socket->peerSource())
                                           << " in channel " << Util::channelLogText(message->channel()) << " from "
                                           << identifier());
        restartInactivityTimer();
        markIncomingMessage(message);
        callback(std::move(message));
    });
}

void WebSocketSessionBase::asyncReadForever(MessageCallback callback)
{
    HV_TRACE_ENTRY(m_socket);
    // Capturing this without self is covered by asyncRead's own handler, which holds the session.
    // A null message closes the session inside asyncRead, so the chain stops there.
    asyncRead([this, callback = std::move(callback)](std::shared_ptr<ChannelMessage> message) {
        HV_TRACE_ENTRY(message);
        callback(std::move(message));
        asyncReadForever(callback);
    });
}

void WebSocketSessionBase::asyncWrite(std::shared_ptr<ChannelMessage> message)
{
    HV_TRACE_ENTRY(message);
    if (!m_isConnected) {
        HV_LOG_ERROR("Attempt to send message to disconnected session");
        return;
    }
    // Marking changes the message itself before it is queued.
    markOutgoingMessage(message);
    auto self = shared_from_this();
    m_socket->asyncWrite(message, [this, self, message](bool wasSent) {
        HV_TRACE_ENTRY(message, wasSent);
        // A failed write closes the session, and a sent one counts as activity.
        if (!wasSent) {
            close();
            return;
        }
        HV_LOG_DEBUG("Message (" << message.get() << ") in channel " << Util::channelLogText(message->channel())
                                 << " was sent to " << identifier());
        restartInactivityTimer();
    });
}

void WebSocketSessionBase::handleConnected()
{
    HV_TRACE_ENTRY(identifier());
    // The session is marked connected before the timer is armed.
    m_isConnected = true;
    restartInactivityTimer();
}

void WebSocketSessionBase::handleDisconnected()
{
    HV_TRACE_ENTRY(identifier());
    m_isConnected = false;
    cancelInactivityTimer();
    fireDisconnected();
}

void WebSocketSessionBase::fireDisconnected()
{
    HV_TRACE_ENTRY(identifier(), bool(m_onDisconnected));
    if (!m_onDisconnected)
        return;
    auto callback = std::move(m_onDisconnected);
    m_onDisconnected = nullptr;
    callback();
}

void WebSocketSessionBase::restartInactivityTimer()
{
    HV_TRACE_ENTRY(identifier());
    std::weak_ptr<WebSocketSessionBase> weakSession = shared_from_this();
    // Re-arming cancels the pending wait, whose handler then gets operation_aborted and returns.
    // The weak pointer keeps an idle timer from holding the session alive.
    m_inactivityTimer.expires_from_now(m_inactivityTimeout);
    m_inactivityTimer.async_wait([weakSession](const boost::system::error_code& error) {
        HV_TRACE_ENTRY_FREE(error, weakSession);
        if (error)
            return;
        if (auto session = weakSession.lock())
            session->close();
    });
}

void WebSocketSessionBase::cancelInactivityTimer()
{
    HV_TRACE_ENTRY(identifier());
    m_inactivityTimer.cancel();
}

} // namespace HV
