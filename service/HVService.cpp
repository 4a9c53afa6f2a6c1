/*
 * Runs the service process: runServiceProgram() blocks stop signals, starts the log and runs a
 * Service built from options that environment variables may lower. The Service shares one
 * io_context with the parent pipe, lazily makes three session managers on it, wires pages either
 * to the VDI tunnel or to local engines, and runs the loop until it is stopped. A signal or the
 * parent's end calls stop(), which cancels the trackers, asks each manager to stop and ends the
 * loop once all three report stopped or the stop time-out fires; the managers are reset only after
 * the loop returns.
 */
#include "HVService.h"

#include "HVAsyncAppStreamBuffer.h"
#include "HVPlatform.h"
#include "HVServiceStatusTracker.h"
#include "HVSimpleLogger.h"
#include "Linux/HVPlatformImpl.h"

#include <boost/asio/error.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <utility>

namespace HV {

namespace {

// Made once and never deleted; serviceIoService() hands it to the Service, and the parent pipe is
// made on it.
boost::asio::io_context* const g_ioService = new boost::asio::io_context();

// The longest the stop waits for the pages, the VDI tunnel and the engines.
const boost::posix_time::time_duration kStopTimeout = boost::posix_time::seconds(5);
// The engines' forced close at the stop, within the time-out, so that they
// have ended and been reaped before it (and the service well within its own
// parent's forced close).
const boost::posix_time::time_duration kEngineForcedCloseDelay = boost::posix_time::seconds(4);
// Period of the poll in trackUserSession() that runs or stops the WebSocket endpoint as the user
// session comes and goes.
const boost::posix_time::time_duration kTrackUserSessionInterval = boost::posix_time::seconds(1);

// Seconds, accepted from 1 to 86400 (24 * 3600).
const char* const kEngineIdleTimeoutVariable = "HV_SOFTPHONE_ENGINE_IDLE_TIMEOUT";
// Tests only: each lowers a bound of what one page can make the service hold,
// never below a floor.
const char* const kWriteQueueLimitVariable = "HV_SOFTPHONE_WRITE_QUEUE_LIMIT";
const char* const kConnectionChannelsVariable = "HV_SOFTPHONE_CONNECTION_CHANNELS";
const char* const kServiceConnectionsVariable = "HV_SOFTPHONE_SERVICE_CONNECTIONS";
const char* const kServiceEnginesVariable = "HV_SOFTPHONE_SERVICE_ENGINES";
// Floor of HV_SOFTPHONE_WRITE_QUEUE_LIMIT: 64 * 1024 = 65536 bytes.
const unsigned long kLeastWriteQueueLimit = 64 * 1024;
const unsigned long kLeastConnectionChannels = 1;
const unsigned long kLeastServiceConnections = 1;
const unsigned long kLeastServiceEngines = 1;

// The number variable holds when it is one from least to most; none otherwise
// (with a warning when the variable is set).
boost::optional<unsigned long> numberFromEnvironment(const char* variable, unsigned long least, unsigned long most,
                                                     const char* unit)
{
    // Unset or empty: no value and no warning.
    const char* value = std::getenv(variable);
    if (!value || !*value)
        return boost::none;
    char* end = nullptr;
    const unsigned long number = std::strtoul(value, &end, 10);
    // Rejected: trailing characters ("12x"), a leading '-' that strtoul would wrap to a huge
    // number, and anything outside least to most. Example: channels "0" with least 1 gives the
    // warning and none.
    if (*end || value[0] == '-' || number < least || number > most) {
        HV_LOG_WARN(variable << " ignored: \"" << value << "\" is no number of " << unit << " from " << least
                             << " to " << most);
        return boost::none;
    }
    return number;
}

boost::shared_ptr<Async::ParentProcessPipe>& parentProcessPipeInstance()
{
    // Empty until parentProcessPipe(ioService) first runs; the Service's constructor does that.
    static boost::shared_ptr<Async::ParentProcessPipe> pipe;
    return pipe;
}

} // namespace

int runServiceProgram(const WebSocketSessionManagerOptions& webSocketOptions)
{
    // Before the logger starts its threads, which take the mask.
    StopSignals::block();
    try {
        SimpleLogger::initialize("HalvoSoftphoneService");
    } catch (const std::exception& e) {
        // The service works without its log.
        std::cerr << "HalvoSoftphoneService: no log: " << e.what() << std::endl;
    }
    {
        // start() blocks until the loop ends; leaving the block destroys the Service after the
        // logger's shutdown, before 0 is returned.
        Service service(webSocketOptionsFromEnvironment(webSocketOptions));
        service.start();
        HV_LOG_INFO("service has been stopped");
        SimpleLogger::shutdown();
    }
    return 0;
}

bool isServiceStopDue()
{
    HV_TRACE_ENTRY_FREE();
    // Stop is due on a pending stop signal or when the parent's end of the pipe is closed; before
    // the pipe exists, only the signal counts.
    if (StopSignals::isPending())
        return true;
    const boost::shared_ptr<Async::ParentProcessPipe> parent = parentProcessPipe();
    return parent && parent->in() && parent->in()->isPeerClosed();
}

boost::asio::io_context& serviceIoService()
{
    return *g_ioService;
}

boost::shared_ptr<Async::ParentProcessPipe> parentProcessPipe(boost::asio::io_context& ioService)
{
    boost::shared_ptr<Async::ParentProcessPipe>& pipe = parentProcessPipeInstance();
    // Created on the first call only; later calls return it and ignore ioService.
    if (!pipe)
        pipe = boost::make_shared<Async::ParentProcessPipe>(ioService);
    return pipe;
}

boost::shared_ptr<Async::ParentProcessPipe> parentProcessPipe()
{
    return parentProcessPipeInstance();
}

SoftphoneSessionManager::Options softphoneSessionOptionsFromEnvironment()
{
    SoftphoneSessionManager::Options options;
    if (const auto seconds = numberFromEnvironment(kEngineIdleTimeoutVariable, 1, 24UL * 3600UL, "seconds")) {
        options.inactivityTimeout = boost::posix_time::seconds(static_cast<long>(*seconds));
        HV_LOG_INFO("Engine idle time-out " << options.inactivityTimeout);
    }
    // The current engineLimit is the upper end, so the variable can only lower it.
    if (const auto engines =
            numberFromEnvironment(kServiceEnginesVariable, kLeastServiceEngines, options.engineLimit, "engines")) {
        options.engineLimit = *engines;
        HV_LOG_INFO("Engines the service runs: " << options.engineLimit);
    }
    return options;
}

WebSocketSessionManagerOptions webSocketOptionsFromEnvironment(WebSocketSessionManagerOptions options)
{
    // Bounded by the configured limit, so it can only be lowered. Example: with 1048576
    // configured, "131072" is taken and "32768" is refused as below 65536.
    if (const auto bytes = numberFromEnvironment(kWriteQueueLimitVariable, kLeastWriteQueueLimit,
                                                 options.writeQueueLimit.bytes, "bytes")) {
        options.writeQueueLimit.bytes = *bytes;
        HV_LOG_INFO("Write queue limit " << options.writeQueueLimit.bytes << " bytes");
    }
    if (const auto channels =
            numberFromEnvironment(kConnectionChannelsVariable, kLeastConnectionChannels, options.channelLimit, "channels")) {
        options.channelLimit = *channels;
        HV_LOG_INFO("Channels a connection holds: " << options.channelLimit);
    }
    if (const auto connections = numberFromEnvironment(kServiceConnectionsVariable, kLeastServiceConnections,
                                                       options.connectionLimit, "connections")) {
        options.connectionLimit = *connections;
        HV_LOG_INFO("Connections the service holds: " << options.connectionLimit);
    }
    return options;
}

// m_work keeps run() from returning when no handlers are pending, so the loop runs until the
// io_context is stopped.
Service::Service(WebSocketSessionManagerOptions webSocketOptions)
    : m_ioService(serviceIoService())
    , m_work(m_ioService.get_executor())
    , m_stopTimer(m_ioService)
    , m_trackUserSessionTimer(m_ioService)
    , m_stopSignals(m_ioService)
    , m_webSocketOptions(std::move(webSocketOptions))
{
    HV_TRACE_ENTRY();
    // Opens the pipes to the parent before anything uses them.
    parentProcessPipe(m_ioService);
}

void Service::start()
{
    HV_TRACE_ENTRY();
    // The WebSocket session manager reports its first status through it.
    serviceStatusTracker(m_ioService)->expectTrayEndWhen(isServiceStopDue);
    // The tracker is looked up at each report and skipped when there is none.
    webSocketSessionManager()->onServiceStatus([](const ServiceStatus& status) {
        if (const auto tracker = serviceStatusTracker())
            tracker->setStatus(status);
    });
    webSocketSessionManager()->run();
    // runSoftphoneTunnel() returns true on every path, so the loop always runs; the || only keeps
    // local mode from being wired when VDI mode is.
    if (runVDITunnel() || runSoftphoneTunnel()) {
        trackParentProcess();
        trackStopSignals();
        trackUserSession();
        runEventLoop();
    }
    // Reached once the loop has returned; the managers are dropped here.
    onStopped();
}

void Service::stop()
{
    HV_TRACE_ENTRY(m_isStopping);
    // A signal and the parent's end can each call stop(); only the first does anything.
    if (m_isStopping)
        return;
    m_isStopping = true;
    // Ends the pending signal wait with an error, so its handler does nothing more.
    m_stopSignals.cancel();
    boost::system::error_code ignored;
    // Once the stop has begun nothing listens again: the check would open
    // the endpoint as soon as its pages were gone.
    m_trackUserSessionTimer.cancel(ignored);
    if (const auto tracker = serviceStatusTracker())
        tracker->onStopping();
    // The managers may already all be stopped here, stopping the loop at once; the time-out is
    // armed anyway and then never runs.
    stopSessionManagers();
    scheduleStopTimeout();
}

bool Service::runVDITunnel()
{
    HV_TRACE_ENTRY();
    // VDI mode when the VDI manager is enabled: every page message goes to the remote service and
    // every remote message back to the pages.
    if (!vdiSessionManager()->isEnabled())
        return false;
    HV_LOG_INFO("Running in VDI mode");
    webSocketSessionManager()->onMessageFromWebSocket(
        [this](std::shared_ptr<ChannelMessage> message) { vdiSessionManager()->sendMessageToRemoteService(message); });
    vdiSessionManager()->onMessageFromRemoteService(
        [this](std::shared_ptr<ChannelMessage> message) { webSocketSessionManager()->sendMessageToWebSocket(message); });
    return true;
}

bool Service::runSoftphoneTunnel()
{
    HV_TRACE_ENTRY();
    HV_LOG_INFO("Running in local mode");
    webSocketSessionManager()->onMessageFromWebSocket([this](std::shared_ptr<ChannelMessage> message) {
        // Once the service stops no engine starts: it would outlive it.
        if (!m_isStopping)
            softphoneSessionManager()->sendMessageToSoftphone(message);
    });
    softphoneSessionManager()->onMessageFromSoftphone(
        [this](std::shared_ptr<ChannelMessage> message) { webSocketSessionManager()->sendMessageToWebSocket(message); });
    // At the engine bound an engine whose page has gone makes room for a new channel.
    const std::weak_ptr<WebSocketSessionManager> pages = webSocketSessionManager();
    softphoneSessionManager()->onIsChannelConnected([pages](const SoftphoneSessionManager::Channel& channel) {
        const auto manager = pages.lock();
        return manager && manager->isChannelConnected(channel);
    });
    // A channel the desktop's tunnel gave up at its bound (its page was told) loses its engine.
    const std::weak_ptr<SoftphoneSessionManager> engines = softphoneSessionManager();
    webSocketSessionManager()->onChannelReleased([engines](const SoftphoneSessionManager::Channel& channel) {
        if (const auto manager = engines.lock())
            manager->releaseChannel(channel);
    });
    return true;
}

void Service::runEventLoop()
{
    HV_TRACE_ENTRY();
    // A handler that throws is logged and the loop goes on: one failed
    // operation must not end the service for every page.
    for (;;) {
        try {
            // run() returns only once stopped, because of the work guard; after a handler's
            // exception it is called again and goes on with the remaining handlers.
            m_ioService.run();
            return;
        } catch (const std::exception& e) {
            HV_LOG_ERROR("Unhandled exception in the event loop: " << e.what());
        } catch (...) {
            HV_LOG_ERROR("Unhandled unknown exception in the event loop");
        }
    }
}

void Service::stopEventLoop()
{
    HV_TRACE_ENTRY();
    // Makes run() return even with the work guard and pending handlers, such as the stop timer.
    m_ioService.stop();
}

void Service::stopSessionManagers()
{
    HV_TRACE_ENTRY();
    // Engines get their forced close at 4 s, inside the 5 s stop time-out.
    softphoneSessionManager()->stop([this]() { onSessionManagerStopped(); }, kEngineForcedCloseDelay);
    webSocketSessionManager()->stop([this]() { onSessionManagerStopped(); });
    vdiSessionManager()->stop([this]() { onSessionManagerStopped(); });
    // Checks all three at once for the case where each was already stopped when asked.
    onSessionManagerStopped();
}

void Service::onSessionManagerStopped()
{
    HV_TRACE_ENTRY();
    if (webSocketSessionManager()->isStopped() && vdiSessionManager()->isStopped() &&
        softphoneSessionManager()->isStopped())
        stopEventLoop();
}

void Service::scheduleStopTimeout()
{
    HV_TRACE_ENTRY();
    // Fires only when the managers have not all stopped within 5 s; a loop stopped earlier never
    // runs it.
    m_stopTimer.expires_from_now(kStopTimeout);
    m_stopTimer.async_wait([this](const boost::system::error_code& error) {
        HV_LOG_TRACE(Log::traceItems(nullptr, "error", error));
        if (error)
            return;
        // Engines still counted are logged and left behind as the loop stops.
        if (const std::size_t engines = softphoneSessionManager()->sessionCount())
            HV_LOG_ERROR(engines << " engines have not ended within " << kStopTimeout << ", not waited for");
        stopEventLoop();
    });
}

void Service::trackStopSignals()
{
    HV_TRACE_ENTRY();
    // One wait: a signal leads to stop(), which cancels m_stopSignals, so no second signal is
    // awaited here.
    m_stopSignals.asyncWait([this](const boost::system::error_code& error, int signal) {
        HV_LOG_TRACE(Log::traceItems(nullptr, "error, signal", error, signal));
        if (error)
            return;
        HV_LOG_INFO("Stopping on signal " << signal);
        stop();
    });
}

void Service::onStopped()
{
    HV_TRACE_ENTRY();
    destroySessionManagers();
}

void Service::destroySessionManagers()
{
    HV_TRACE_ENTRY();
    m_webSocketSessionManager.reset();
    m_softphoneSessionManager.reset();
    m_vdiSessionManager.reset();
}

void Service::trackParentProcess()
{
    HV_TRACE_ENTRY();
    // Exists since the constructor made it, so parent is not null here.
    const boost::shared_ptr<Async::ParentProcessPipe> parent = parentProcessPipe();
    // The parent never writes: the read waits until the parent's end.
    parent->in()->asyncRead(std::make_shared<Async::AppStream::Buffer>(), []() {});
    // An error of the parent pipe is taken as the parent having stopped.
    parent->onAppStreamError([this]() {
        HV_LOG_INFO("parent process has stopped");
        stop();
    });
}

void Service::trackUserSession()
{
    HV_TRACE_ENTRY();
    scheduleTrackUserSessionTimer();
}

void Service::scheduleTrackUserSessionTimer()
{
    HV_TRACE_ENTRY();
    m_trackUserSessionTimer.expires_from_now(kTrackUserSessionInterval);
    m_trackUserSessionTimer.async_wait([this](const boost::system::error_code& error) {
        HV_LOG_TRACE(Log::traceItems(nullptr, "error", error));
        // A check already due when the stop began ends as a cancelled one.
        if (error || m_isStopping) {
            // A timer that fired normally after the stop began is logged as operation_aborted,
            // like a cancelled one.
            const boost::system::error_code reason = error ? error : boost::asio::error::operation_aborted;
            HV_LOG_INFO("Stopped tracking user session, error=" << reason.category().name() << ":" << reason.value());
            return;
        }
        const bool isSessionActive = isSystemSessionActive();
        const bool isWebsocketSessionRunning = webSocketSessionManager()->isRunning();
        // Active session without a running endpoint: run it; inactive session with a running one:
        // stop it with no callback; otherwise nothing.
        if (isSessionActive && !isWebsocketSessionRunning) {
            HV_LOG_TRACE(Log::traceItems(this, "isSessionActive, isWebsocketSessionRunning", isSessionActive,
                                        isWebsocketSessionRunning));
            webSocketSessionManager()->run();
        } else if (!isSessionActive && isWebsocketSessionRunning) {
            HV_LOG_TRACE(Log::traceItems(this, "isSessionActive, isWebsocketSessionRunning", isSessionActive,
                                        isWebsocketSessionRunning));
            webSocketSessionManager()->stop(nullptr);
        }
        // Rearmed every second until cancelled or stopping.
        scheduleTrackUserSessionTimer();
    });
}

std::shared_ptr<WebSocketSessionManager> Service::webSocketSessionManager()
{
    // Made on first use and kept; after destroySessionManagers() a later call makes a new one.
    if (!m_webSocketSessionManager)
        m_webSocketSessionManager = std::make_shared<WebSocketSessionManager>(m_ioService, m_webSocketOptions);
    return m_webSocketSessionManager;
}

std::shared_ptr<SoftphoneSessionManager> Service::softphoneSessionManager()
{
    // Its options come from the environment once, when it is made.
    if (!m_softphoneSessionManager)
        m_softphoneSessionManager =
            std::make_shared<SoftphoneSessionManager>(m_ioService, softphoneSessionOptionsFromEnvironment());
    return m_softphoneSessionManager;
}

std::shared_ptr<VDISessionManager> Service::vdiSessionManager()
{
    if (!m_vdiSessionManager)
        m_vdiSessionManager = std::make_shared<VDISessionManager>(m_ioService);
    return m_vdiSessionManager;
}

} // namespace HV
