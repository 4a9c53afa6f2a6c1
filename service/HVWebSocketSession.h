#pragma once

#include "HVWebSocketSessionBase.h"

#include <cstddef>
#include <functional>
#include <memory>

namespace HV {

// The server side of a connection that a socket listener accepted: opens it
// with the WebSocket's handshake, and appends the peer's address as the last
// name of the channel of every incoming message, removing it again from every
// outgoing one (the broadcast channel stays as it is).
class WebSocketSession : public WebSocketSessionBase {
public:
    using AcceptCallback = WebSocket::AcceptCallback;

    // The channels one session may hold. Each channel a page speaks on has an
    // engine of its own (with its descriptors), so one page must not take them
    // all; its session manager refuses a further one, or, on a remote peer's
    // connection (which carries many pages), gives up the quietest for it.
    static constexpr std::size_t kChannelLimit = 64;

    explicit WebSocketSession(std::shared_ptr<WebSocket> socket,
                              Duration inactivityTimeout = kDefaultInactivityTimeout);
    ~WebSocketSession() override;

    // Runs the WebSocket's server-side opening (TLS, upgrade request with its
    // Origin check, handshake) without blocking; callback gets its outcome
    // (open when the session is connected afterwards), for the caller to log.
    void asyncAccept(AcceptCallback callback);

    void markIncomingMessage(std::shared_ptr<ChannelMessage> message) const override;
    void markOutgoingMessage(std::shared_ptr<ChannelMessage> message) const override;
};

} // namespace HV
