#pragma once

#include "HVAsyncAppStream.h"
#include "HVAsyncLocalPipe.h"
#include "HVServiceStatus.h"

#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>

#include <functional>
#include <memory>
#include <string>

namespace HV {

// Publishes the service's status to the tray (over the local pipe of the
// channel "tray") and to the supervisor (as frames on the service's standard
// output). Every setStatus goes to both, repeats included; a tray that
// connects later gets the current status as soon as its pipe opens. While
// kSupervisorBacklog frames wait for a supervisor that does not read, later
// statuses are not queued: the supervisor gets the newest one once it reads.
//
// Runs on the service's I/O thread.
class ServiceStatusTracker {
public:
    static const char* const kTrayChannel;
    static constexpr unsigned kSupervisorBacklog = 16;

    // supervisor: the stream to the parent process; empty sends nothing there.
    ServiceStatusTracker(boost::asio::io_context& ioService, std::shared_ptr<Async::AppStream::In> supervisor,
                         const std::string& trayChannel = kTrayChannel);
    ~ServiceStatusTracker();

    ServiceStatusTracker(const ServiceStatusTracker&) = delete;
    ServiceStatusTracker& operator=(const ServiceStatusTracker&) = delete;

    void setStatus(const ServiceStatus& status);
    const ServiceStatus& status() const { return m_status; }

    void notifyTray();
    void notifySupervisor();

    // The service stops: the tray, which stops with it, may end before it
    // reads the last status.
    void onStopping();
    // The same when isStopDue() holds as the tray's end is seen: the stop
    // that ends the tray may reach this loop after the tray's end does.
    void expectTrayEndWhen(std::function<bool()> isStopDue);

private:
    struct SupervisorBacklog {
        unsigned unwritten = 0;
        bool isStatusHeld = false;
    };

    void writeToSupervisor();

    Async::LocalPipe::Sender m_traySender;
    std::shared_ptr<Async::AppStream::In> m_supervisor;
    ServiceStatus m_status;
    // Shared with the write callbacks, which find it gone after the tracker.
    std::shared_ptr<SupervisorBacklog> m_backlog = std::make_shared<SupervisorBacklog>();
};

// The process's tracker, made on the first call with ioService and the
// output stream of parentProcessPipe() (which must exist by then).
boost::shared_ptr<ServiceStatusTracker> serviceStatusTracker(boost::asio::io_context& ioService);
// The process's tracker; empty before the call above.
boost::shared_ptr<ServiceStatusTracker> serviceStatusTracker();

} // namespace HV
