#pragma once

#include "HVChannelMessage.h"
#include "HVSoftphoneSession.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/optional.hpp>

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace HV {

struct SoftphoneSessionManagerOptions {
    // The engines the service runs, across all its connections: each is a
    // process with its threads, so pages together must not exhaust the
    // machine's processes.
    static constexpr std::size_t kEngineLimit = 256;

    // An engine that has been written nothing for this long is stopped.
    boost::posix_time::time_duration inactivityTimeout = SoftphoneSession::kDefaultInactivityTimeout;
    // At the bound a further channel stops the engine that no page connection
    // holds and that was written to longest ago; when every engine's channel is
    // held, its message gets the error of an engine that cannot start. Engines
    // so stopped count apart while they end, up to as many again; past that a
    // new channel's engine waits for one of them to end.
    std::size_t engineLimit = kEngineLimit;
    // What may wait for one engine before its channel is held.
    Async::Budget::Bound backlogLimit{SoftphoneSession::kBacklogLimit, SoftphoneSession::kBacklogCountLimit};
};

// The engine sessions of the service in local mode, one per channel (the
// whole channel, the peer's address included). A page message starts the
// engine of its channel when there is none, and the channel's messages wait
// for it while it starts; the engines' messages, an error body when an engine
// ends, and one for each waiting message when it cannot be started (also when
// the service runs as many engines as it may, every one's channel held), go to the message callback on
// the channel they belong to. An engine outlives the connection of its page
// until its inactivity time-out, except that at the engine bound a new
// channel takes the place of the engine whose channel no open connection
// holds (the connected-channel callback tells) and that got its last message
// longest ago: that engine is stopped without a word to its channel (whose
// next message starts a new one). While as many engines so stopped are still
// ending as the bound, a new channel's engine starts once one of them has
// ended, within the connect bound of a start; its messages wait for it. While
// what waits for the engine of a channel is past its bound, or while its
// engine is being stopped, each further message of that channel is dropped
// and answered at once with an error of its own. Nothing an engine writes
// once stopped reaches a page.
//
// Owned by std::shared_ptr (made with std::make_shared); runs on the
// service's I/O thread.
class SoftphoneSessionManager : public std::enable_shared_from_this<SoftphoneSessionManager> {
public:
    using Options = SoftphoneSessionManagerOptions;
    using Channel = std::list<std::string>;
    using MessageCallback = std::function<void(std::shared_ptr<ChannelMessage>)>;
    using ConnectedCallback = std::function<bool(const Channel&)>;

    explicit SoftphoneSessionManager(boost::asio::io_context& ioService, const Options& options = Options());
    ~SoftphoneSessionManager();

    SoftphoneSessionManager(const SoftphoneSessionManager&) = delete;
    SoftphoneSessionManager& operator=(const SoftphoneSessionManager&) = delete;

    void onMessageFromSoftphone(MessageCallback callback);
    void sendMessageToSoftphone(std::shared_ptr<ChannelMessage> message);
    // Whether an open connection holds a channel; without it every channel counts as held.
    void onIsChannelConnected(ConnectedCallback callback);
    // The connection that held the channel gave it up (and told its page):
    // its engine, if any, is stopped without a further word, as one that
    // makes room at the bound.
    void releaseChannel(const Channel& channel);
    // Asks every session to stop; each goes once its engine has ended.
    // onStopped (may be empty) is posted once no session is left, every
    // engine ended and reaped: by itself, else stopped by its forced close,
    // after forcedCloseDelay when that is given. A later message starts an
    // engine again.
    void stop(std::function<void()> onStopped = nullptr,
              boost::optional<boost::posix_time::time_duration> forcedCloseDelay = boost::none);
    bool isStopped() const { return m_sessions.empty() && m_endingSessions.empty(); }

    std::shared_ptr<SoftphoneSession> findSessionByChannel(const Channel& channel) const;
    // The engines of the channels, and those that make room for new channels still ending.
    std::size_t sessionCount() const { return m_sessions.size() + m_endingSessions.size(); }

private:
    std::shared_ptr<SoftphoneSession> findOrStartSessionForChannel(const Channel& channel);
    void registerSession(const std::shared_ptr<SoftphoneSession>& session);
    // False when the session is no longer the one of its channel.
    bool removeSession(const std::shared_ptr<SoftphoneSession>& session);
    void detachSession(const std::shared_ptr<SoftphoneSession>& session);
    // Stops the engine of an unconnected channel written to longest ago (or
    // calls off one that waits to start); false when there is none.
    bool makeRoom();
    // Stops session's engine apart from its channel, counted until it has ended.
    void letGo(const std::shared_ptr<SoftphoneSession>& session);
    // The engine processes: those of the channels and those still ending.
    std::size_t engineCount() const;
    // Starts the engines that wait while there is room for them.
    void startWaiting();
    void waitForStart();
    void handleWaitExpired();
    void onSessionStopped(const std::shared_ptr<SoftphoneSession>& session);
    void fireOnMessageFromSoftphone(std::shared_ptr<ChannelMessage> message);
    void fireOnStoppedWhenEmpty();

    boost::asio::io_context& m_ioService;
    Options m_options;
    MessageCallback m_onMessageFromSoftphone;
    ConnectedCallback m_isChannelConnected;
    std::function<void()> m_onStopped;
    std::map<Channel, std::shared_ptr<SoftphoneSession>> m_sessions;
    // Engines stopped to make room, until they have ended.
    std::set<std::shared_ptr<SoftphoneSession>> m_endingSessions;
    // Sessions waiting for room to start their engine, oldest first, with
    // the end of their wait.
    struct Waiting {
        std::shared_ptr<SoftphoneSession> session;
        boost::posix_time::ptime deadline;
    };
    std::list<Waiting> m_waiting;
    boost::asio::deadline_timer m_waitTimer;
};

} // namespace HV
