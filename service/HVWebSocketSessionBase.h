#pragma once

#include "HVChannelMessage.h"
#include "HVWebSocket.h"

#include <boost/asio/deadline_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace HV {

// A WebSocket connection seen as a conversation of channel messages: reads
// one message after another, writes in order, logs both (what it reads as
// what its source sends: a page's message on a page's connection, an engine's
// on the tunnel to the remote service), closes itself after an idle time, and
// reports its end once through the disconnected callback.
// Subclasses open the connection, then call handleConnected(), and mark the
// messages on their way in and out.
//
// Owned by std::shared_ptr before any read, write or timer starts. Runs on
// the thread of the WebSocket's I/O service.
class WebSocketSessionBase : public std::enable_shared_from_this<WebSocketSessionBase> {
public:
    using MessageCallback = std::function<void(std::shared_ptr<ChannelMessage>)>;
    using Duration = std::chrono::steady_clock::duration;

    static constexpr std::chrono::minutes kDefaultInactivityTimeout{5};

    explicit WebSocketSessionBase(std::shared_ptr<WebSocket> socket,
                                  Duration inactivityTimeout = kDefaultInactivityTimeout);
    virtual ~WebSocketSessionBase();

    WebSocketSessionBase(const WebSocketSessionBase&) = delete;
    WebSocketSessionBase& operator=(const WebSocketSessionBase&) = delete;

    const std::string& identifier() const { return m_socket->identifier(); }
    std::shared_ptr<WebSocket> socket() const { return m_socket; }
    bool isConnected() const { return m_isConnected; }

    // Ends a connected session at once: starts the WebSocket's closing
    // handshake, then handleDisconnected(). Nothing when not connected.
    void close();
    // Closes the WebSocket only; the failing read ends the session later.
    void closeSocket();
    // The callback for the end of a connected session; dropped when the
    // session is not connected.
    void onDisconnected(std::function<void()> callback);

    // Reads one message; callback gets it once it is logged and marked. A
    // read that brings no message closes the session instead.
    void asyncRead(MessageCallback callback);
    // Reads until a read brings no message; the next read starts after the
    // callback has returned.
    void asyncReadForever(MessageCallback callback);
    // Marks message and writes it; a failed write closes the session.
    void asyncWrite(std::shared_ptr<ChannelMessage> message);

    virtual void handleConnected();
    // Overrides end by calling this version.
    virtual void handleDisconnected();
    virtual void markIncomingMessage(std::shared_ptr<ChannelMessage> message) const = 0;
    virtual void markOutgoingMessage(std::shared_ptr<ChannelMessage> message) const = 0;

    void fireDisconnected();
    void restartInactivityTimer();
    void cancelInactivityTimer();

private:
    static boost::posix_time::time_duration timerDuration(Duration duration)
    {
        return boost::posix_time::microseconds(std::chrono::duration_cast<std::chrono::microseconds>(duration).count());
    }

    std::shared_ptr<WebSocket> m_socket;
    bool m_isConnected = false;
    std::function<void()> m_onDisconnected;
    // A deadline timer, in the timer queue of the service's other timers: a
    // re-arm that does not become the earliest wait does not reset the timerfd.
    boost::asio::deadline_timer m_inactivityTimer;
    boost::posix_time::time_duration m_inactivityTimeout;
};

// A weak pointer in trace entries: "(use_count=<count>, ptr=<pointer>)".
template <typename T>
std::ostream& operator<<(std::ostream& out, const std::weak_ptr<T>& pointer)
{
    const long count = pointer.use_count();
    return out << "(use_count=" << count << ", ptr=" << static_cast<const void*>(pointer.lock().get()) << ")";
}

} // namespace HV
