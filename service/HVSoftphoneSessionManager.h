#pragma once

#include "HVChannelMessage.h"
#include "HVSoftphoneSession.h"

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/optional.hpp>

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace HV {

struct SoftphoneSessionManagerOptions {
    // The engines the service runs, across all its connections: each is a
    // process with its threads, so pages together must not exhaust the
    // machine's processes.
    static constexpr std::size_t kEngineLimit = 256;

    // An engine that has been written nothing for this long is stopped.
    boost::posix_time::time_duration inactivityTimeout = SoftphoneSession::kDefaultInactivityTimeout;
    // A message on a further channel gets the error of an engine that cannot start.
    std::size_t engineLimit = kEngineLimit;
    // What may wait for one engine before its channel is held.
    Async::Budget::Bound backlogLimit{SoftphoneSession::kBacklogLimit, SoftphoneSession::kBacklogCountLimit};
};

// The engine sessions of the service in local mode, one per channel (the
// whole channel, the peer's address included). A page message starts the
// engine of its channel when there is none, and the channel's messages wait
// for it while it starts; the engines' messages, an error body when an engine
// ends, and one for each waiting message when it cannot be started (also when
// the service runs as many engines as it may), go to the message callback on
// the channel they belong to. While what waits for the engine of a channel is
// past its bound, each further message of that channel is dropped and
// answered at once with an error of its own.
//
// Owned by std::shared_ptr (made with std::make_shared); runs on the
// service's I/O thread.
class SoftphoneSessionManager : public std::enable_shared_from_this<SoftphoneSessionManager> {
public:
    using Options = SoftphoneSessionManagerOptions;
    using Channel = std::list<std::string>;
    using MessageCallback = std::function<void(std::shared_ptr<ChannelMessage>)>;

    explicit SoftphoneSessionManager(boost::asio::io_context& ioService, const Options& options = Options());
    ~SoftphoneSessionManager();

    SoftphoneSessionManager(const SoftphoneSessionManager&) = delete;
    SoftphoneSessionManager& operator=(const SoftphoneSessionManager&) = delete;

    void onMessageFromSoftphone(MessageCallback callback);
    void sendMessageToSoftphone(std::shared_ptr<ChannelMessage> message);
    // Asks every session to stop; each goes once its engine has ended.
    // onStopped (may be empty) is posted once no session is left, every
    // engine ended and reaped: by itself, else stopped by its forced close,
    // after forcedCloseDelay when that is given. A later message starts an
    // engine again.
    void stop(std::function<void()> onStopped = nullptr,
              boost::optional<boost::posix_time::time_duration> forcedCloseDelay = boost::none);
    bool isStopped() const { return m_sessions.empty(); }

    std::shared_ptr<SoftphoneSession> findSessionByChannel(const Channel& channel) const;
    std::size_t sessionCount() const { return m_sessions.size(); }

private:
    std::shared_ptr<SoftphoneSession> findOrStartSessionForChannel(const Channel& channel);
    void registerSession(const std::shared_ptr<SoftphoneSession>& session);
    void removeSession(const std::shared_ptr<SoftphoneSession>& session);
    void onSessionStopped(const std::shared_ptr<SoftphoneSession>& session);
    void fireOnMessageFromSoftphone(std::shared_ptr<ChannelMessage> message);
    void fireOnStoppedWhenEmpty();

    boost::asio::io_context& m_ioService;
    Options m_options;
    MessageCallback m_onMessageFromSoftphone;
    std::function<void()> m_onStopped;
    std::map<Channel, std::shared_ptr<SoftphoneSession>> m_sessions;
};

} // namespace HV
