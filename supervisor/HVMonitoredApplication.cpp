#include "HVMonitoredApplication.h"

#include "HVAsyncAppStreamMessage.h"
#include "HVSimpleLogger.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace HV {

MonitoredApplication::MonitoredApplication(boost::asio::io_context& ioService, const std::string& application,
                                           BinDirProvider binDirProvider, const RestartPolicy& restartPolicy)
    : m_ioService(ioService)
    , m_application(application)
    , m_binDirProvider(std::move(binDirProvider))
    , m_restartPolicy(restartPolicy)
    , m_processPipe(ioService, boost::filesystem::path(), boost::filesystem::path(), std::string())
{
    HV_TRACE_ENTRY(m_application);
    // Only the supervisor takes its terminal's Ctrl-C; it stops its programs in order.
    m_processPipe.setOwnProcessGroup(true);
    // Started from what was checked, never by a path that may lead elsewhere since.
    m_processPipe.setCheckedStart(true);
}

MonitoredApplication::~MonitoredApplication()
{
    HV_TRACE_ENTRY(m_application);
}

void MonitoredApplication::launch()
{
    HV_TRACE_ENTRY(m_application);
    if (m_stopped)
        return;
    // Each run gets its number: of the paths that follow its end (its stream
    // error, an upgrade's close) only the first starts the next run.
    const std::uint64_t run = ++m_runs;
    const boost::filesystem::path binDir = m_binDirProvider();
    // Only a version folder: a relative name would be looked up in the current folder.
    if (!binDir.is_absolute()) {
        HV_LOG_ERROR("No installed version of " << m_application);
        m_applicationPath.clear();
        applyRestartPolicy();
        return;
    }
    m_applicationPath = binDir / m_application;
    m_processPipe.onAppStreamError([this, run]() {
        HV_LOG_TRACE(Log::traceItems(this, "m_application, run, m_runs", m_application, run, m_runs));
        // An upgrade under way starts the next run once the old one is closed.
        if (run != m_runs || m_upgrading)
            return;
        m_applicationPath.clear();
        // The program may be ending by itself: its own end is waited for (it
        // is killed only when it outlives the forced close), then the policy
        // schedules the next run.
        m_processPipe.close([this, run]() {
            if (run == m_runs)
                applyRestartPolicy();
        });
    });
    m_processPipe.asyncOpen(m_applicationPath, binDir, std::string(), [this](const boost::system::error_code& error) {
        HV_LOG_TRACE(Log::traceItems(this, "m_application, error", m_application, error));
        if (error == boost::asio::error::operation_aborted)
            return;
        if (error) {
            applyRestartPolicy();
            return;
        }
        asyncReadForever([this](std::shared_ptr<ChannelMessage> message) {
            if (message)
                fireSignal(message->channel(), message->message());
        });
    });
}

void MonitoredApplication::upgrade()
{
    HV_TRACE_ENTRY(m_application, m_applicationPath);
    if (m_stopped)
        return;
    const boost::filesystem::path candidate = m_binDirProvider() / m_application;
    // One upgrade at a time: the old program may take a while to end. One
    // that is ending after its pipes failed is started again by the policy.
    if (m_upgrading || m_applicationPath == candidate || !m_processPipe.isRunning() || m_processPipe.isClosing())
        return;
    HV_LOG_INFO("Upgrade of " << m_application << " from " << m_applicationPath << " to " << candidate);
    m_upgrading = true;
    m_processPipe.close([this, run = m_runs]() {
        m_upgrading = false;
        // A run already started after this one ended (its stream error came first).
        if (run == m_runs)
            launch();
    });
}

void MonitoredApplication::stop(Callback onStopped)
{
    HV_TRACE_ENTRY(m_application, isRunning());
    m_stopped = true;
    m_restartPolicy.reset();
    if (!m_processPipe.isRunning()) {
        m_processPipe.close();
        Async::postOnce(m_ioService, onStopped);
        return;
    }
    // The end of the child reaches the close's callback, whichever way it comes.
    m_processPipe.onAppStreamError(nullptr);
    m_processPipe.close([this, onStopped = std::move(onStopped)]() {
        HV_LOG_INFO(m_application << " has stopped");
        onStopped();
    });
}

void MonitoredApplication::onSignal(const std::list<std::string>& channel, SignalHandler handler)
{
    HV_TRACE_ENTRY(m_application, channel.size());
    m_signalHandlers[channel] = std::move(handler);
}

void MonitoredApplication::fireSignal(const std::list<std::string>& signalName, const std::string& signalMessage) const
{
    HV_TRACE_ENTRY(m_application, signalName.size(), signalMessage);
    const auto entry = m_signalHandlers.find(signalName);
    if (entry == m_signalHandlers.end() || !entry->second)
        return;
    // A handler may register its channel again while it runs.
    const SignalHandler handler = entry->second;
    handler(signalMessage);
}

void MonitoredApplication::asyncRead(MessageCallback callback)
{
    HV_TRACE_ENTRY(m_application);
    const std::shared_ptr<Async::AppStream::Out> out = m_processPipe.out();
    if (!out)
        return;
    const auto message = std::make_shared<Async::AppStream::Message>();
    out->asyncRead(message, [message, callback = std::move(callback)]() { callback(message->channelMessage()); });
}

void MonitoredApplication::asyncReadForever(MessageCallback callback)
{
    HV_TRACE_ENTRY(m_application);
    asyncRead([this, callback](std::shared_ptr<ChannelMessage> message) {
        callback(message);
        asyncReadForever(callback);
    });
}

void MonitoredApplication::applyRestartPolicy()
{
    HV_TRACE_ENTRY(m_application);
    if (m_stopped)
        return;
    m_restartPolicy.nextAttempt([this]() { launch(); });
    if (const auto wait = m_restartPolicy.pendingWait())
        HV_LOG_INFO("Restart of " << m_application << " in " << *wait);
}

} // namespace HV
