/*
 * Runs the tray's one io_context on the GUI thread by polling it from a timer of that thread's
 * message queue, so I/O handlers and window messages share one thread. The io_context is allocated
 * on the heap and never freed, so it outlives static destruction. The TrayIOService instance is
 * made on the first call of instance() and registers the timer at that point.
 */
#include "HVTrayIOService.h"

#include "HVMessageQueue.h"
#include "HVSimpleLogger.h"

#include <chrono>
#include <exception>

namespace HV {

namespace {

boost::asio::io_context* const g_ioService = new boost::asio::io_context();

constexpr std::chrono::milliseconds kPumpInterval{100};

} // namespace

boost::asio::io_context& trayIoService()
{
    return *g_ioService;
}

std::shared_ptr<TrayIOService> TrayIOService::instance()
{
    static const std::shared_ptr<TrayIOService> service(new TrayIOService());
    return service;
}

TrayIOService::TrayIOService()
    : m_ioService(trayIoService())
{
    HV_TRACE_ENTRY();
    // Queue::current() ties the timer to the thread that first calls instance(), so that call has
    // to come from the thread whose queue should drive the polling.
    MessageQueue::Queue::current().setTimer(kPumpInterval, []() { pollIOService(); });
}

std::size_t TrayIOService::poll()
{
    std::size_t handlers = 0;
    while (handlers < kHandlersPerTick) {
        try {
            // poll_one returns 0 when no handler is ready, which ends the tick early.
            if (m_ioService.poll_one() == 0)
                break;
        } catch (const std::exception& e) {
            // A handler that throws has run; the tray goes on.
            HV_LOG_ERROR("Unhandled exception in an I/O handler: " << e.what());
        }
        // Counted after a throw too, so a handler that keeps throwing still ends the tick at the
        // limit.
        ++handlers;
    }
    return handlers;
}

std::size_t pollIOService()
{
    return TrayIOService::instance()->poll();
}

} // namespace HV
