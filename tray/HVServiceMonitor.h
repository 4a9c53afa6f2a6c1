#pragma once

#include <boost/asio/io_context.hpp>

#include <functional>

namespace HV {

// Watches the tray's parent through its pipes and calls stop once, on the
// I/O service's thread, when the parent has gone.
class ServiceMonitor {
public:
    ServiceMonitor(boost::asio::io_context& ioService, std::function<void()> stop);

private:
    boost::asio::io_context& m_ioService;
};

} // namespace HV
