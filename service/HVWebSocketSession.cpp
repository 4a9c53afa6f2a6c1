#include "HVWebSocketSession.h"

#include "HVSimpleLogger.h"

#include <utility>

namespace HV {

// No trace entries until the handshake has succeeded: a session is made for
// every connection a peer opens, refused ones too, whose log is bounded.
WebSocketSession::WebSocketSession(std::shared_ptr<WebSocket> socket, Duration inactivityTimeout)
    : WebSocketSessionBase(std::move(socket), inactivityTimeout)
{
}

WebSocketSession::~WebSocketSession() = default;

void WebSocketSession::asyncAccept(AcceptCallback callback)
{
    if (isConnected()) {
        HV_LOG_WARN("Cannot accept already connected session");
        callback(HandshakeOutcome());
        return;
    }
    auto self = shared_from_this();
    socket()->asyncAccept([this, self, callback = std::move(callback)](const HandshakeOutcome& outcome) {
        if (outcome.isOpen())
            handleConnected();
        callback(outcome);
    });
}

void WebSocketSession::markIncomingMessage(std::shared_ptr<ChannelMessage> message) const
{
    HV_TRACE_ENTRY(message);
    message->pushMarker(socket()->remoteAddress());
}

void WebSocketSession::markOutgoingMessage(std::shared_ptr<ChannelMessage> message) const
{
    HV_TRACE_ENTRY(message);
    message->popMarker();
}

} // namespace HV
