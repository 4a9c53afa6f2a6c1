/*
 * Routes SIGTERM, SIGINT and SIGHUP to the I/O loop instead of their default action. block() masks
 * them on the calling thread, and threads created afterwards inherit that mask, so the signals
 * stay pending. The constructor reads them from a signalfd wrapped in an asio stream descriptor.
 * asyncWait reads one signalfd_siginfo each time the descriptor is readable and hands its signal
 * number to the handler, while isPending tells whether one is already pending. If the signalfd
 * cannot be set up, the signals are unblocked again so that they end the process at once.
 */
#include "HVStopSignals.h"

#include "HVSimpleLogger.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace HV {

namespace {

sigset_t stopSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&set, signal);
    return set;
}

} // namespace

void StopSignals::block()
{
    // Runs before the logger starts: no trace.
    const sigset_t set = stopSignalSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool StopSignals::isPending()
{
    HV_TRACE_ENTRY_FREE();
    sigset_t pending;
    // If the pending set cannot be read, no signal is reported.
    if (::sigpending(&pending) != 0)
        return false;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        if (sigismember(&pending, signal) == 1)
            return true;
    }
    return false;
}

StopSignals::StopSignals(boost::asio::io_context& ioService)
    : m_descriptor(ioService)
{
    HV_TRACE_ENTRY();
    const sigset_t set = stopSignalSet();
    // Non-blocking, so a read with nothing left fails at once rather than stalling the loop.
    const int descriptor = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    boost::system::error_code error;
    if (descriptor >= 0)
        m_descriptor.assign(descriptor, error);
    else
        error = boost::system::error_code(errno, boost::system::system_category());
    if (!error)
        return;
    // The descriptor is open here only because assign failed, so it is closed by hand.
    if (descriptor >= 0)
        ::close(descriptor);
    HV_LOG_WARN("Cannot take the stop signals: " << error.message() << "; they end the service at once");
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void StopSignals::asyncWait(Handler handler)
{
    HV_TRACE_ENTRY();
    m_descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                            [this, handler = std::move(handler)](const boost::system::error_code& error) mutable {
                                if (error) {
                                    handler(error, 0);
                                    return;
                                }
                                signalfd_siginfo info;
                                std::memset(&info, 0, sizeof info);
                                // A short or failed read, such as when another reader took the
                                // signal first, delivers nothing, so the wait starts again.
                                if (::read(m_descriptor.native_handle(), &info, sizeof info) != sizeof info) {
                                    asyncWait(std::move(handler));
                                    return;
                                }
                                // The error is empty on this path, so the handler receives success
                                // together with the signal number.
                                handler(error, static_cast<int>(info.ssi_signo));
                            });
}

void StopSignals::cancel()
{
    HV_TRACE_ENTRY();
    boost::system::error_code ignored;
    // The pending wait completes with an error, which reaches the handler.
    m_descriptor.cancel(ignored);
}

} // namespace HV
