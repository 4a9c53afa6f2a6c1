#pragma once

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>

namespace HV {

// The tray's asynchronous I/O service, created before main and never
// destroyed; every pipe and timer of the tray runs on it.
boost::asio::io_context& trayIoService();

// Runs the I/O service's ready handlers on the GUI thread: a 100 ms timer of
// the thread's message queue polls it, at most 100 handlers a tick. One
// instance, made on first use of instance().
class TrayIOService {
public:
    static constexpr std::size_t kHandlersPerTick = 100;

    static std::shared_ptr<TrayIOService> instance();

    // Runs ready handlers until none is ready or kHandlersPerTick have run;
    // returns how many ran.
    std::size_t poll();

private:
    TrayIOService();
    boost::asio::io_context& m_ioService;
};

// The timer's work: polls the one instance.
std::size_t pollIOService();

} // namespace HV
