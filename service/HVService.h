#pragma once

#include "HVAsyncParentProcessPipe.h"
#include "HVSoftphoneSessionManager.h"
#include "HVStopSignals.h"
#include "HVVDISessionManager.h"
#include "HVWebSocketSessionManager.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>

#include <memory>

namespace HV {

// The service program's core: opens the WebSocket endpoint, relays every
// page message to the engine of its channel and every engine message back to
// the page (in VDI mode, over one tunnel to the service on the client
// machine instead), reports the service's status, follows the user's session, and
// stops in order when its parent goes (or on SIGTERM, SIGINT or SIGHUP): it
// ends once its pages are gone and its engines have ended and been reaped
// (an engine that does not end by itself is stopped first), 5 s at the most,
// so that nothing it started outlives it. From the stop on its endpoint stays
// closed: a page that connects meanwhile is refused at once. The tray's end
// is no fault once a stop is due, whichever of the two this loop hears first.
//
// One per process, on the stack of main. Everything runs on the thread that
// calls start(), inside the process's single io_context.
class Service {
public:
    explicit Service(WebSocketSessionManagerOptions webSocketOptions = {});

    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Runs until the parent has gone and the managers have stopped.
    void start();
    // The orderly shutdown; the parent pipe's error callback and the stop
    // signals call it, once.
    void stop();

private:
    bool runVDITunnel();
    bool runSoftphoneTunnel();
    void runEventLoop();
    void stopEventLoop();
    void stopSessionManagers();
    void onSessionManagerStopped();
    void scheduleStopTimeout();
    void trackStopSignals();
    void onStopped();
    void destroySessionManagers();
    void trackParentProcess();
    void trackUserSession();
    void scheduleTrackUserSessionTimer();

    std::shared_ptr<WebSocketSessionManager> webSocketSessionManager();
    std::shared_ptr<SoftphoneSessionManager> softphoneSessionManager();
    std::shared_ptr<VDISessionManager> vdiSessionManager();

    boost::asio::io_context& m_ioService;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    boost::asio::deadline_timer m_stopTimer;
    boost::asio::deadline_timer m_trackUserSessionTimer;
    StopSignals m_stopSignals;
    bool m_isStopping = false;
    WebSocketSessionManagerOptions m_webSocketOptions;
    std::shared_ptr<WebSocketSessionManager> m_webSocketSessionManager;
    std::shared_ptr<SoftphoneSessionManager> m_softphoneSessionManager;
    std::shared_ptr<VDISessionManager> m_vdiSessionManager;
};

// Whether a stop of the service is on its way that its loop has not taken
// yet: a stop signal pending, or its parent's end of the pipes closed.
bool isServiceStopDue();

// The whole program: logging, the service until it has stopped, the end of
// logging. Returns the exit code, 0. The WebSocket endpoint's settings are
// the defaults unless given.
int runServiceProgram(const WebSocketSessionManagerOptions& webSocketOptions = {});

// The process's io_context, made before main runs and never destroyed.
boost::asio::io_context& serviceIoService();

// The pipes to the process that started this one, opened on the first call.
boost::shared_ptr<Async::ParentProcessPipe> parentProcessPipe(boost::asio::io_context& ioService);
// The same; empty before the call above.
boost::shared_ptr<Async::ParentProcessPipe> parentProcessPipe();

// The engine-session settings of this process: the inactivity time-out is
// HV_SOFTPHONE_ENGINE_IDLE_TIMEOUT seconds when that holds a positive number,
// else 5 minutes; HV_SOFTPHONE_SERVICE_ENGINES lowers the engines the service
// runs (at least 1).
SoftphoneSessionManager::Options softphoneSessionOptionsFromEnvironment();

// options with the bounds that tests lower: the write-queue limit to
// HV_SOFTPHONE_WRITE_QUEUE_LIMIT bytes (at least 64 KiB), the channels a
// session holds to HV_SOFTPHONE_CONNECTION_CHANNELS (at least 1), the
// connections the service holds to HV_SOFTPHONE_SERVICE_CONNECTIONS (at least
// 1); a value that would raise a bound is ignored.
WebSocketSessionManagerOptions webSocketOptionsFromEnvironment(WebSocketSessionManagerOptions options);

} // namespace HV
