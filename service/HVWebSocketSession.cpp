#include "HVWebSocketSession.h"

#include "HVSimpleLogger.h"

#include <utility>

namespace HV {

WebSocketSession::WebSocketSession(std::shared_ptr<WebSocket> socket, Duration inactivityTimeout)
    : WebSocketSessionBase(std::move(socket), inactivityTimeout)
{
    HV_TRACE_ENTRY(identifier());
}

WebSocketSession::~WebSocketSession()
{
    // Logs as the connection's handshake decided (WebSocket::handshakeLog).
    const Log::RecordHold::Scope held(socket()->handshakeLog());
    HV_TRACE_ENTRY(identifier());
}

void WebSocketSession::asyncAccept(AcceptCallback callback)
{
    HV_TRACE_ENTRY(identifier());
    if (isConnected()) {
        HV_LOG_WARN("Cannot accept already connected session");
        callback(true);
        return;
    }
    auto self = shared_from_this();
    socket()->asyncAccept([this, self, callback = std::move(callback)](bool isOpen) {
        HV_TRACE_ENTRY(identifier(), isOpen);
        if (isOpen)
            handleConnected();
        else
            HV_LOG_ERROR("Cannot accept incoming connection");
        callback(isConnected());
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
