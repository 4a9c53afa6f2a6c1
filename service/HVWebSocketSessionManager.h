#pragma once

#include "HVChannelMessage.h"
#include "HVServiceStatus.h"
#include "HVSocketListener.h"
#include "HVWebSocketSession.h"

#include <boost/asio/io_context.hpp>
#include <boost/optional.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace HV {

struct WebSocketSessionManagerOptions {
    // The port, on every IPv4 address.
    unsigned short port = 8083;
    // A session without a message read or written for this long closes.
    std::chrono::steady_clock::duration inactivityTimeout = WebSocketSessionBase::kDefaultInactivityTimeout;
    // The wait of a listener after a failed accept before it accepts again.
    std::chrono::steady_clock::duration acceptPause = SocketListener::kDefaultAcceptPause;
    // The bound on every opening and closing handshake.
    std::chrono::steady_clock::duration handshakeTimeout = WebSocket::kDefaultHandshakeTimeout;
    // What a session holds for a page that does not read it.
    Async::Budget::Bound writeQueueLimit{WebSocket::kWriteQueueLimit, WebSocket::kWriteQueueCountLimit};
    // The channels one session holds. A local page's message on a further
    // channel is answered as one for which no engine starts; a remote peer
    // (the tunnel of a virtual desktop, which carries every page of the
    // desktop) gives up its quietest channel for it: the one whose last
    // message, from the page or to it, is the oldest. The channel given up
    // is told so before the channel-released callback runs.
    std::size_t channelLimit = WebSocketSession::kChannelLimit;
    // The connections the service holds open; a further one is closed at once.
    std::size_t connectionLimit = PeerAdmission::kConnectionLimit;
};

// The service's WebSocket endpoint: one listener on a port of every IPv4
// address (local pages and remote peers alike), one session per accepted
// connection, and the
// channels the sessions hold. Every message a session reads goes to the
// message callback, its channel already marked with the peer's address; the
// newest session to speak on a channel takes it from an older one, which is
// closed. At a session's channel bound a remote peer's quietest channel (its
// last message either way the oldest) gives way to its new one: that channel
// gets an error body on the session, then the channel-released callback
// tells. sendMessageToWebSocket writes to the session that holds the
// message's channel, or to every session for the channel "Broadcast".
// The service's connection status goes to the status callback.
//
// Owned by std::shared_ptr (made with std::make_shared); runs on the
// service's I/O thread.
class WebSocketSessionManager : public std::enable_shared_from_this<WebSocketSessionManager> {
public:
    using Options = WebSocketSessionManagerOptions;
    using MessageCallback = std::function<void(std::shared_ptr<ChannelMessage>)>;
    using StatusCallback = std::function<void(const ServiceStatus&)>;
    using ChannelCallback = std::function<void(const std::list<std::string>&)>;

    explicit WebSocketSessionManager(boost::asio::io_context& ioService, const Options& options = Options());
    ~WebSocketSessionManager();

    WebSocketSessionManager(const WebSocketSessionManager&) = delete;
    WebSocketSessionManager& operator=(const WebSocketSessionManager&) = delete;

    // Opens the listener and reports (Waiting, Success), or (Waiting, Socket)
    // when it does not listen (another program holds the port, another
    // service of this user too); not when the last report said the same,
    // so that retries while the port stays held report once.
    void run();
    // Stops listening and closes every session; onStopped (may be empty) runs
    // once no session is left. A stop while one is pending is ignored.
    void stop(std::function<void()> onStopped);

    void onMessageFromWebSocket(MessageCallback callback);
    void sendMessageToWebSocket(std::shared_ptr<ChannelMessage> message);
    // Receives every status report (the service core hands it to the status
    // tracker).
    void onServiceStatus(StatusCallback callback);
    // Receives each channel a session gave up at its bound for a new one.
    void onChannelReleased(ChannelCallback callback);

    // Whether an open session holds the channel (any session, for "Broadcast").
    bool isChannelConnected(const std::list<std::string>& channel) const;

    bool isRunning() const;
    bool isStopped() const;

private:
    using Channel = std::list<std::string>;
    using SessionPtr = std::shared_ptr<WebSocketSession>;

    void acceptWebSocket(std::shared_ptr<WebSocket> webSocket, SocketListener::Admission admission);
    void acceptSession(SessionPtr session, SocketListener::Admission admission);
    void handleAccepted(const SessionPtr& session, const HandshakeOutcome& outcome, unsigned generation,
                        SocketListener::Admission admission);
    void handleDisconnected(std::weak_ptr<WebSocketSession> weakSession);
    void handleMessage(std::shared_ptr<ChannelMessage> message, std::weak_ptr<WebSocketSession> weakSession);
    void refuseChannel(const SessionPtr& session, const Channel& channel);
    // The session's quietest channel goes.
    void releaseQuietestChannel(const SessionPtr& session);
    // A message went to or came from channel's page.
    void noteActivity(const Channel& channel);
    void closeDuplicatedSessions(const SessionPtr& session, const Channel& channel);
    void registerChannel(const SessionPtr& session, const Channel& channel);
    void removeSession(const SessionPtr& session);
    void removeChannels(const SessionPtr& session);
    void onSessionRemoved();
    void forEachSessionInChannel(const Channel& channel, const std::function<void(SessionPtr)>& function) const;
    void fireOnMessageFromWebSocket(std::shared_ptr<ChannelMessage> message);
    void fireOnStopped();
    void reportStatus(ServiceStatus::ConnectionState state, ServiceStatus::ErrorCode error);

    Options m_options;
    // Shared with the listener: before it.
    std::shared_ptr<PeerAdmission> m_peers;
    SocketListener m_listener;
    MessageCallback m_onMessageFromWebSocket;
    std::map<std::string, SessionPtr> m_sessions;
    // The place among the open connections that each session holds.
    std::map<std::string, Admissions::Ticket> m_connectionPlaces;
    // Who holds a channel, and when a message last went either way on it
    // (a count of them).
    struct Holder {
        std::string session;
        std::uint64_t lastActivity = 0;
    };
    std::map<Channel, Holder> m_channels;
    std::multimap<std::string, Channel> m_sessionChannels;
    std::uint64_t m_activityCount = 0;
    // The sessions of remote peers.
    std::set<std::string> m_remoteSessions;
    ChannelCallback m_onChannelReleased;
    std::function<void()> m_onStopped;
    StatusCallback m_onServiceStatus;
    boost::optional<ServiceStatus> m_lastStatus;
    // Counts the stops; a handshake that ends after a stop is not kept.
    unsigned m_generation = 0;
};

} // namespace HV
