#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include <functional>

namespace HV {

// SIGTERM, SIGINT and SIGHUP, the signals that stop the service, read from a
// signalfd on the io_context. Every thread of the process blocks them
// (block() runs before the first thread starts, and threads inherit the
// mask; programs the process starts begin with none blocked), so one that
// has come stays pending until the wait reads it: isPending() tells at once
// that a stop is on its way, also while the loop still handles what came
// with it, such as the end of another program that the same signal stopped.
class StopSignals {
public:
    using Handler = std::function<void(const boost::system::error_code&, int)>;

    // Blocks the stop signals in the calling thread, whose mask the threads
    // it starts inherit: called before the process starts any.
    static void block();
    // Whether a stop signal has come that no wait has read.
    static bool isPending();

    // Without a signalfd the signals are unblocked again, to end the
    // process as they would by default.
    explicit StopSignals(boost::asio::io_context& ioService);

    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Calls handler once, on the io_context: with the first stop signal
    // read, or with an error (operation_aborted after cancel()).
    void asyncWait(Handler handler);
    void cancel();

private:
    boost::asio::posix::stream_descriptor m_descriptor;
};

} // namespace HV
