#pragma once

#include "HVChannelMessage.h"
#include "HVVDIClient.h"
#include "HVVDISession.h"
#include "HVWebSocket.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace HV {

// The service's relay in VDI mode: one tunnel (a VDISession) to the service
// on the client machine carries the messages of every channel. It connects
// when a page message must go out and no tunnel is held, tells every page on
// the broadcast channel when the tunnel cannot be made or has ended, and
// after a stop request reports once that its tunnel is gone.
//
// A connection attempt runs in the background: page messages that arrive
// meanwhile wait for it and go out once it succeeds; they are dropped with
// the pages told when it fails. After a failed attempt the next one waits
// kRetryPause: messages in that pause are dropped and the pages told the
// same error again.
//
// Owned by std::shared_ptr; the tunnel's handlers refer to it weakly. Runs on
// the service's I/O thread and takes no lock.
class VDISessionManager : public std::enable_shared_from_this<VDISessionManager> {
public:
    using MessageCallback = std::function<void(std::shared_ptr<ChannelMessage>)>;
    using ClientFactory = std::function<std::shared_ptr<VDIClient>()>;
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::seconds kRetryPause{1};
    // Messages held while an attempt runs, the one that started it included:
    // at most kPendingLimit of them and kPendingByteLimit bytes in all
    // (bodies and channels), the size of the largest message a page may send.
    // The one that started the attempt is always held; a later one that does
    // not fit is dropped.
    static constexpr std::size_t kPendingLimit = 1024;
    static constexpr std::size_t kPendingByteLimit = WebSocket::kPageMessageLimit;
    // Once open, the tunnel takes at once what was held for it meanwhile.
    static_assert(kPendingLimit <= WebSocket::kWriteQueueCountLimit &&
                      kPendingByteLimit <= WebSocket::kWriteQueueLimit,
                  "what waits for the tunnel fits its write queue");

    explicit VDISessionManager(boost::asio::io_context& ioService);
    ~VDISessionManager();

    VDISessionManager(const VDISessionManager&) = delete;
    VDISessionManager& operator=(const VDISessionManager&) = delete;

    // Whether the service runs in VDI mode: the VDI mode setting is not empty.
    static bool isEnabled();
    // The client-address sources in the order they are tried: predefined,
    // Citrix ICA, VMware.
    static std::vector<ClientFactory> clientsFactory();
    // Builds sources in that order until one is valid; the last one built
    // (invalid) when none is.
    static std::shared_ptr<VDIClient> findVDIClient();

    void onMessageFromRemoteService(MessageCallback callback);
    void sendMessageToRemoteService(std::shared_ptr<ChannelMessage> message);
    // Closes the tunnel (or ends the attempt in flight); callback runs once
    // the tunnel is gone. Does nothing, and never calls back, when idle.
    void stop(std::function<void()> callback);
    // True while no tunnel is held or being made.
    bool isStopped() const { return !m_session && !m_connecting; }

private:
    void startConnecting(std::shared_ptr<ChannelMessage> message);
    // Tells the pages why the attempt failed and starts the retry pause.
    void onAttemptFailed(std::shared_ptr<ChannelMessage> error);
    static std::size_t byteSize(const ChannelMessage& message);
    void holdPending(std::shared_ptr<ChannelMessage> message);
    void onConnectResult(const std::shared_ptr<VDISession>& session, bool isConnected);
    void onSessionDisconnected();
    void fireOnMessageFromRemoteService(std::shared_ptr<ChannelMessage> message);
    void fireOnStopped();

    boost::asio::io_context& m_ioService;
    MessageCallback m_onMessage;
    std::shared_ptr<VDISession> m_session;
    std::function<void()> m_onStopped;
    // The attempt in flight and the messages that wait for it.
    std::shared_ptr<VDISession> m_connecting;
    std::deque<std::shared_ptr<ChannelMessage>> m_pending;
    std::size_t m_pendingBytes = 0;
    // The last failed attempt: when it ended and what the pages were told.
    Clock::time_point m_lastFailure;
    std::shared_ptr<ChannelMessage> m_lastError;
};

} // namespace HV
