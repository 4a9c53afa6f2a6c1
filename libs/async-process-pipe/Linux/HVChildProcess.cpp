#include "HVChildProcess.h"

#include "HVSimpleLogger.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace HV {
namespace Async {

namespace {

// The file actions and attributes of one spawn, released on every path.
class SpawnSettings {
public:
    SpawnSettings()
    {
        m_actionsError = ::posix_spawn_file_actions_init(&m_actions);
        m_attributesError = ::posix_spawnattr_init(&m_attributes);
    }
    ~SpawnSettings()
    {
        if (m_actionsError == 0)
            ::posix_spawn_file_actions_destroy(&m_actions);
        if (m_attributesError == 0)
            ::posix_spawnattr_destroy(&m_attributes);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    // Hidden child: standard streams on /dev/null, nothing else inherited,
    // default signal handling (SIGPIPE is ignored here), empty signal mask.
    int prepare(const boost::filesystem::path& workingDir)
    {
        if (m_actionsError)
            return m_actionsError;
        if (m_attributesError)
            return m_attributesError;
        if (int rc = ::posix_spawn_file_actions_addopen(&m_actions, 0, "/dev/null", O_RDONLY, 0))
            return rc;
        if (int rc = ::posix_spawn_file_actions_addopen(&m_actions, 1, "/dev/null", O_WRONLY, 0))
            return rc;
        if (int rc = ::posix_spawn_file_actions_addopen(&m_actions, 2, "/dev/null", O_WRONLY, 0))
            return rc;
        if (!workingDir.empty()) {
            if (int rc = ::posix_spawn_file_actions_addchdir_np(&m_actions, workingDir.c_str()))
                return rc;
        }
        if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&m_actions, 3))
            return rc;
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        if (int rc = ::posix_spawnattr_setsigmask(&m_attributes, &none))
            return rc;
        if (int rc = ::posix_spawnattr_setsigdefault(&m_attributes, &all))
            return rc;
        return ::posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }

    const posix_spawn_file_actions_t* actions() const { return &m_actions; }
    const posix_spawnattr_t* attributes() const { return &m_attributes; }

private:
    posix_spawn_file_actions_t m_actions;
    posix_spawnattr_t m_attributes;
    int m_actionsError;
    int m_attributesError;
};

// Debian 12's <sys/pidfd.h> declares these without C linkage.
int pidfdOpen(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfdSendSignal(int pidfd, int signal)
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Stops and reaps a child that has not been reaped yet, so its pid is still its own.
void stopUnwatched(pid_t pid)
{
    ::kill(pid, SIGKILL);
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
                                                  boost::system::error_code& error)
{
    HV_TRACE_ENTRY_FREE(argv.size(), workingDir);
    error.clear();
    if (argv.empty() || argv.front().empty()) {
        error = systemError(ENOENT);
        return {};
    }
    SpawnSettings settings;
    if (int rc = settings.prepare(workingDir)) {
        error = systemError(rc);
        return {};
    }
    std::vector<char*> arguments;
    arguments.reserve(argv.size() + 1);
    for (const std::string& argument : argv)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);

    pid_t pid = -1;
    if (int rc = ::posix_spawn(&pid, argv.front().c_str(), settings.actions(), settings.attributes(),
                               arguments.data(), environ)) {
        error = systemError(rc);
        return {};
    }

    // The child is not reaped before this, so its pid cannot name another process.
    const int pidfd = pidfdOpen(pid);
    if (pidfd < 0) {
        error = systemError(errno);
        HV_LOG_ERROR("Cannot watch process " << pid << ": " << error.message() << "; stopping it");
        stopUnwatched(pid);
        return {};
    }
    std::shared_ptr<ChildProcess> child(new ChildProcess(ioService, pid, pidfd));
    if (!child->m_pidfd.is_open()) {
        error = systemError(EBADF);
        stopUnwatched(pid);
        child->m_reaped = true;
        return {};
    }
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
    m_pidfd.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                       [self = shared_from_this()](const boost::system::error_code& error) {
                           if (error || self->m_reaped)
                               return;
                           self->reap(false);
                           if (!self->m_reaped)
                               self->watch();
                       });
}

void ChildProcess::reap(bool block)
{
    // The pidfd may be non-blocking (asio sets that), so waitid never blocks:
    // poll waits for the end instead.
    if (block) {
        pollfd entry = {pidfd(), POLLIN, 0};
        while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
        }
    }
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd()), &info, WEXITED | WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0 && errno == EAGAIN)
        return;
    if (rc < 0) {
        // Reaped elsewhere (SIGCHLD ignored, say): it has ended all the same.
        HV_LOG_DEBUG("Process " << m_pid << " cannot be waited for: " << systemError(errno).message());
    } else if (info.si_pid == 0) {
        return;
    } else if (info.si_code == CLD_EXITED) {
        HV_LOG_DEBUG("Process " << m_pid << " ended with exit code " << info.si_status);
    } else {
        HV_LOG_DEBUG("Process " << m_pid << " ended by signal " << info.si_status);
    }
    m_reaped = true;
    boost::system::error_code ignored;
    m_pidfd.close(ignored);
}

} // namespace Async
} // namespace HV
