/*
 * Connects a secure WebSocket to the address of a VDI client and, once it is open, checks that
 * client every kValidationInterval, closing the session at the first check that finds it invalid.
 * connect reports its result through a callback and keeps an error message that describes the last
 * failed attempt. handleDisconnected stops the checks before the base class ends the session.
 * Messages are not marked in either direction, so their channel crosses unchanged.
 */
#include "HVVDISession.h"

#include "HVErrorMessage.h"
#include "HVSecureWebSocket.h"
#include "HVSimpleLogger.h"

#include <boost/asio/post.hpp>

#include <exception>
#include <utility>

namespace HV {

// The SecureWebSocket and the validation timer both run on the same io_context, so every handler
// here runs on its thread.
VDISession::VDISession(boost::asio::io_context& ioService)
    : WebSocketSessionBase(std::make_shared<SecureWebSocket>(ioService))
    , m_validationTimer(ioService)
{
    HV_TRACE_ENTRY();
}

VDISession::~VDISession()
{
    HV_TRACE_ENTRY();
}

// The static cast holds because the object is a VDISession. shared_from_this throws
// std::bad_weak_ptr unless a shared_ptr already owns the session, so connect and
// startValidationTimer need that ownership.
std::shared_ptr<VDISession> VDISession::self()
{
    return std::static_pointer_cast<VDISession>(shared_from_this());
}

void VDISession::connect(std::shared_ptr<VDIClient> client, ConnectCallback callback)
{
    HV_TRACE_ENTRY(client);
    auto& ioService = socket()->ioService();
    // The early results are posted rather than called, so the callback never runs inside connect
    // on these paths.
    if (!client || !client->isValid()) {
        HV_LOG_WARN("Remote service ip was not determined");
        m_errorMessage = ErrorMessage::icaConnectionNotFound(broadcastChannel);
        boost::asio::post(ioService, [callback = std::move(callback)] { callback(false); });
        return;
    }
    // A session that is already open answers true without a second attempt.
    if (isConnected()) {
        HV_LOG_WARN("Cannot connect already connected session");
        boost::asio::post(ioService, [callback = std::move(callback)] { callback(true); });
        return;
    }
    // Capturing session = self() keeps the object alive until the attempt ends, even if its owner
    // drops it, which makes the use of this inside safe. The error message is set on failure and
    // reset on success, so errorMessage() describes only a failed last attempt.
    auto onConnected = [this, session = self(), client, callback](bool isOpen) {
        HV_TRACE_ENTRY(isOpen);
        if (!isOpen) {
            HV_LOG_ERROR("Cannot connect to remote service");
            m_errorMessage = ErrorMessage::unableToConnectToVDIClient(broadcastChannel);
            return callback(false);
        }
        m_errorMessage.reset();
        // The session is marked connected before the callback runs, so the callback sees
        // isConnected() true and can register onDisconnected, which the base class drops while not
        // connected.
        handleConnected();
        startValidationTimer(client);
        callback(true);
    };
    try {
        // A throw here goes through the same onConnected(false) path, posted so that it comes
        // later, and so sets unableToConnectToVDIClient.
        socket()->asyncConnect(client->ipAddress(), kPort, "/", onConnected);
    } catch (const std::exception& e) {
        // An address from the registry store that is no IP address.
        HV_LOG_ERROR("unable to connect to endpoint: " << client->ipAddress() << ", error: " << e.what());
        boost::asio::post(ioService, [onConnected] { onConnected(false); });
    }
}

// Only an attempt in flight is aborted. An open session must be ended with close() instead.
void VDISession::cancelConnect()
{
    HV_TRACE_ENTRY();
    if (!isConnected())
        socket()->abort();
}

// Each wait holds the session weakly, so a pending check does not keep it alive. It holds the
// client strongly. A cancelled wait returns with an error and does not re-arm, and a valid client
// re-arms the timer for another kValidationInterval.
void VDISession::startValidationTimer(std::shared_ptr<VDIClient> client)
{
    HV_TRACE_ENTRY(client);
    std::weak_ptr<VDISession> weakSession = self();
    m_validationTimer.expires_after(kValidationInterval);
    m_validationTimer.async_wait([weakSession, client](const boost::system::error_code& error) {
        HV_TRACE_ENTRY_FREE(error, weakSession);
        if (error)
            return;
        auto session = weakSession.lock();
        if (!session)
            return;
        if (client->isValid()) {
            session->startValidationTimer(client);
            return;
        }
        HV_LOG_DEBUG("VDI Client is invalid now, closing web socket session: " << session->identifier());
        session->close();
    });
}

void VDISession::cancelValidationTimer()
{
    HV_TRACE_ENTRY();
    m_validationTimer.cancel();
}

// The timer is cancelled before the base class fires the disconnected callback, so no check
// follows the end of the session.
void VDISession::handleDisconnected()
{
    HV_TRACE_ENTRY(identifier());
    cancelValidationTimer();
    WebSocketSessionBase::handleDisconnected();
}

// Both markers are deliberately empty: the channel of a tunnel message is not changed in either
// direction.
void VDISession::markIncomingMessage(std::shared_ptr<ChannelMessage> message) const
{
    HV_TRACE_ENTRY(message);
}

void VDISession::markOutgoingMessage(std::shared_ptr<ChannelMessage> message) const
{
    HV_TRACE_ENTRY(message);
}

} // namespace HV
