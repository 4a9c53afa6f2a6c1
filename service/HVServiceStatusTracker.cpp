/*
 * Keeps the service's latest status and sends each change to the tray over a local pipe and to the
 * parent process as frames on its output stream. setStatus stores the status, then notifies both,
 * and the tray sender's connect callback resends the stored status to a tray that connects late.
 * Supervisor writes are counted in a backlog shared with their completion callbacks. At the limit,
 * a new status is only marked as held, and the next completed write sends it. One tracker per
 * process lives in a function-local static.
 */
#include "HVServiceStatusTracker.h"

#include "HVAsyncAppStreamMessage.h"
#include "HVService.h"
#include "HVSimpleLogger.h"

#include <boost/make_shared.hpp>

#include <utility>

namespace HV {

const char* const ServiceStatusTracker::kTrayChannel = "tray";

ServiceStatusTracker::ServiceStatusTracker(boost::asio::io_context& ioService,
                                           std::shared_ptr<Async::AppStream::In> supervisor,
                                           const std::string& trayChannel)
    : m_traySender(ioService, trayChannel)
    , m_supervisor(std::move(supervisor))
    , m_status(ServiceStatus::ConnectionState::Waiting, ServiceStatus::ErrorCode::Success)
{
    HV_TRACE_ENTRY(trayChannel, m_supervisor.get());
    m_traySender.onConnected([this]() { notifyTray(); });
}

ServiceStatusTracker::~ServiceStatusTracker()
{
    HV_TRACE_ENTRY();
}

void ServiceStatusTracker::setStatus(const ServiceStatus& status)
{
    HV_TRACE_ENTRY(status.connectionState(), status.error());
    m_status = status;
    notifyTray();
    notifySupervisor();
}

void ServiceStatusTracker::notifyTray()
{
    HV_TRACE_ENTRY(m_status.toString());
    m_traySender.sendMessage(serviceStatusMessage(m_status));
}

void ServiceStatusTracker::onStopping()
{
    HV_TRACE_ENTRY();
    m_traySender.expectReceiverEnd();
}

void ServiceStatusTracker::expectTrayEndWhen(std::function<bool()> isStopDue)
{
    HV_TRACE_ENTRY();
    m_traySender.expectReceiverEndWhen(std::move(isStopDue));
}

void ServiceStatusTracker::notifySupervisor()
{
    HV_TRACE_ENTRY(m_status.toString());
    if (!m_supervisor)
        return;
    // Example: with 16 frames unwritten, any further setStatus only sets isStatusHeld. When one
    // write completes, unwritten drops to 15 and a single frame goes out, however many statuses
    // were held meanwhile.
    if (m_backlog->unwritten >= kSupervisorBacklog) {
        m_backlog->isStatusHeld = true;
        return;
    }
    writeToSupervisor();
}

void ServiceStatusTracker::writeToSupervisor()
{
    ++m_backlog->unwritten;
    // A failed write is the parent's end, which the parent pipe reports; its
    // frame stays counted, so a broken stream gets no more than the backlog.
    const std::weak_ptr<SupervisorBacklog> weakBacklog = m_backlog;
    m_supervisor->asyncWrite(std::make_shared<Async::AppStream::Message>(serviceStatusMessage(m_status)),
                             [this, weakBacklog]() {
                                 // A write that completes after the tracker is destroyed finds the
                                 // backlog gone and returns before touching this.
                                 const auto backlog = weakBacklog.lock();
                                 if (!backlog)
                                     return;
                                 --backlog->unwritten;
                                 if (!backlog->isStatusHeld)
                                     return;
                                 backlog->isStatusHeld = false;
                                 // writeToSupervisor reads m_status now, so this frame carries the
                                 // newest status rather than the one that was held.
                                 writeToSupervisor();
                             });
}

namespace {

boost::shared_ptr<ServiceStatusTracker>& trackerInstance()
{
    static boost::shared_ptr<ServiceStatusTracker> tracker;
    return tracker;
}

} // namespace

boost::shared_ptr<ServiceStatusTracker> serviceStatusTracker(boost::asio::io_context& ioService)
{
    boost::shared_ptr<ServiceStatusTracker>& tracker = trackerInstance();
    if (!tracker) {
        // Without a parent pipe, the tracker gets no supervisor, and it keeps none for good, since
        // later calls return this same tracker.
        const boost::shared_ptr<Async::ParentProcessPipe> parent = parentProcessPipe();
        tracker = boost::make_shared<ServiceStatusTracker>(ioService, parent ? parent->out() : nullptr);
    }
    return tracker;
}

boost::shared_ptr<ServiceStatusTracker> serviceStatusTracker()
{
    return trackerInstance();
}

} // namespace HV
