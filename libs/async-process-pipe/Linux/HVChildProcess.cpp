/*
 * Starts a child program and holds it by a pidfd, so that its end is seen on the io_context and it
 * is reaped there. spawn starts the child through the platform helpers, opens the pidfd, wraps it
 * in a stream descriptor and arms watch(). watch waits for the pidfd to become readable and calls
 * reap(false); it rearms while the child has not ended, and otherwise runs the stored onEnded
 * callback. m_reaped and the closed descriptor keep terminate, wait and the destructor from acting
 * on a pid that may already name another process. wait() blocks in poll before reaping, while the
 * destructor only tries a non-blocking reap.
 */
#include "HVChildProcess.h"

#include "Linux/HVPlatformImpl.h"
#include "HVSimpleLogger.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace HV {
namespace Async {

namespace {

// Debian 12's <sys/pidfd.h> declares these without C linkage.
int pidfdOpen(pid_t pid)
{
    // Flags are 0; on failure the result is -1 with errno set, as for the libc wrappers.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfdSendSignal(int pidfd, int signal)
{
    // A null siginfo and zero flags send the signal as kill would, but to the process the pidfd
    // refers to, not to whatever now has the pid.
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Stops and reaps a child that has not been reaped yet, so its pid is still its own.
void stopUnwatched(pid_t pid)
{
    ::kill(pid, SIGKILL);
    // Only EINTR retries; any other failure, such as the child having been reaped elsewhere, ends
    // the loop, and the exit status is discarded.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

boost::system::error_code systemError(int code)
{
    return boost::system::error_code(code, boost::system::system_category());
}

} // namespace

std::shared_ptr<ChildProcess> ChildProcess::spawn(boost::asio::io_context& ioService,
                                                  const std::vector<std::string>& argv,
                                                  const boost::filesystem::path& workingDir,
                                                  boost::system::error_code& error, Platform::ProcessGroup group,
                                                  int program)
{
    HV_TRACE_ENTRY_FREE(argv.size(), workingDir);
    error.clear();
    // An empty argv or empty program path fails with ENOENT before anything is started.
    if (argv.empty() || argv.front().empty()) {
        error = systemError(ENOENT);
        return {};
    }
    pid_t pid = -1;
    // A program descriptor of 0 or more selects spawnHiddenFrom; a nonzero return is taken as an
    // errno value.
    if (int rc = program >= 0 ? HV::Platform::spawnHiddenFrom(program, argv, -1, workingDir, pid, group)
                              : HV::Platform::spawnHidden(argv.front(), argv, -1, workingDir, pid, group)) {
        error = systemError(rc);
        return {};
    }

    // The child is not reaped before this, so its pid cannot name another process.
    const int pidfd = pidfdOpen(pid);
    if (pidfd < 0) {
        error = systemError(errno);
        HV_LOG_ERROR("Cannot watch process " << pid << ": " << error.message() << "; stopping it");
        // A child that cannot be watched would never be reaped, so it is killed and reaped
        // synchronously here.
        stopUnwatched(pid);
        return {};
    }
    std::shared_ptr<ChildProcess> child(new ChildProcess(ioService, pid, pidfd));
    // The constructor closes the pidfd itself when assign fails. The child is then stopped by pid,
    // and m_reaped is set so the destructor neither reaps nor reports it as still running.
    if (!child->m_pidfd.is_open()) {
        error = systemError(EBADF);
        stopUnwatched(pid);
        child->m_reaped = true;
        return {};
    }
    // watch() calls shared_from_this, so it can only run once the shared_ptr owns the object,
    // never from the constructor.
    child->watch();
    return child;
}

ChildProcess::ChildProcess(boost::asio::io_context& ioService, pid_t pid, int pidfd)
    : m_pid(pid)
    , m_pidfd(ioService)
{
    HV_TRACE_ENTRY(pid, pidfd);
    boost::system::error_code error;
    m_pidfd.assign(pidfd, error);
    if (error) {
        HV_LOG_ERROR("Cannot watch process " << pid << ": " << error.message() << "; stopping it");
        ::close(pidfd);
    }
}

ChildProcess::~ChildProcess()
{
    HV_TRACE_ENTRY(m_pid, m_reaped);
    // Non-blocking: a child that is still running stays running and is only logged below.
    if (!m_reaped && m_pidfd.is_open())
        reap(false);
    if (!m_reaped)
        HV_LOG_DEBUG("Process " << m_pid << " still runs, no longer watched");
}

int ChildProcess::pidfd() const
{
    return m_pidfd.is_open() ? m_pidfd.native_handle() : -1;
}

void ChildProcess::terminate()
{
    HV_TRACE_ENTRY(m_pid, m_reaped);
    if (m_reaped || !m_pidfd.is_open())
        return;
    // ESRCH means the process has already ended, so it gets no warning.
    if (pidfdSendSignal(pidfd(), SIGKILL) != 0 && errno != ESRCH)
        HV_LOG_WARN("Cannot stop process " << m_pid << ": " << systemError(errno).message());
}

void ChildProcess::wait()
{
    HV_TRACE_ENTRY(m_pid, m_reaped);
    if (!m_reaped && m_pidfd.is_open())
        reap(true);
}

void ChildProcess::watch()
{
    if (!m_pidfd.is_open())
        return;
    // A pidfd becomes readable when its process ends; the lambda's copy of self keeps the object
    // alive while the wait is pending.
    m_pidfd.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                       [self = shared_from_this()](const boost::system::error_code& error) {
                           // A reap through wait() closes m_pidfd, which ends this wait with an
                           // error, so in that case onEnded is not run.
                           if (error || self->m_reaped)
                               return;
                           self->reap(false);
                           // Readable, but waitid found nothing yet (EAGAIN or si_pid 0), so the
                           // watch is rearmed.
                           if (!self->m_reaped) {
                               self->watch();
                               return;
                           }
                           // The callback is moved out and cleared before the call, so it runs at
                           // most once and may install a new one.
                           std::function<void()> onEnded = std::move(self->m_onEnded);
                           self->m_onEnded = nullptr;
                           if (onEnded)
                               onEnded();
                       });
}

void ChildProcess::reap(bool block)
{
    // The pidfd may be non-blocking (asio sets that), so waitid never blocks:
    // poll waits for the end instead.
    if (block) {
        pollfd entry = {pidfd(), POLLIN, 0};
        // A timeout of -1 waits without bound; only EINTR restarts the poll.
        while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
        }
    }
    siginfo_t info{};
    int rc;
    do {
        // WNOHANG keeps waitid from blocking even on a blocking pidfd; the poll above has already
        // waited when block is true.
        rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd()), &info, WEXITED | WNOHANG);
    } while (rc < 0 && errno == EINTR);
    // EAGAIN: a non-blocking pidfd whose process is still running.
    if (rc < 0 && errno == EAGAIN)
        return;
    if (rc < 0) {
        // Reaped elsewhere (SIGCHLD ignored, say): it has ended all the same.
        HV_LOG_DEBUG("Process " << m_pid << " cannot be waited for: " << systemError(errno).message());
    } else if (info.si_pid == 0) {
        // With WNOHANG, an si_pid of 0 means the child has not ended yet.
        return;
    } else if (info.si_code == CLD_EXITED) {
        HV_LOG_DEBUG("Process " << m_pid << " ended with exit code " << info.si_status);
    } else {
        HV_LOG_DEBUG("Process " << m_pid << " ended by signal " << info.si_status);
    }
    // From here on the pid is never signalled or waited for; closing the pidfd also ends any
    // pending async_wait with an error.
    m_reaped = true;
    boost::system::error_code ignored;
    m_pidfd.close(ignored);
}

} // namespace Async
} // namespace HV
