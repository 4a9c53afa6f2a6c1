#include "HVServiceMonitor.h"

#include "HVAsyncAppStreamBuffer.h"
#include "HVAsyncParentProcessPipe.h"
#include "HVSimpleLogger.h"
#include "HVTrayIOService.h"

#include <memory>

namespace HV {

namespace {

// Never destroyed: the pipes close when the process ends, not while its
// static objects go, so that the parent sees the end of a finished process.
std::shared_ptr<Async::ParentProcessPipe> parentProcessPipe(boost::asio::io_context& ioService)
{
    static auto* pipe = new std::shared_ptr<Async::ParentProcessPipe>();
    if (!*pipe)
        *pipe = std::make_shared<Async::ParentProcessPipe>(ioService);
    return *pipe;
}

} // namespace

ServiceMonitor::ServiceMonitor(boost::asio::io_context& ioService, std::function<void()> stop)
    : m_ioService(ioService)
{
    HV_TRACE_ENTRY();
    // The pump runs every handler of the tray, this pipe's too.
    TrayIOService::instance();
    const std::shared_ptr<Async::ParentProcessPipe> parent = parentProcessPipe(m_ioService);
    // The parent never writes: the read lasts until the parent's end.
    parent->in()->asyncRead(std::make_shared<Async::AppStream::Buffer>(), []() {});
    parent->onAppStreamError([stop = std::move(stop)]() {
        HV_LOG_INFO("parent process has stopped");
        stop();
    });
}

} // namespace HV
