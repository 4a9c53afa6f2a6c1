#include "HVStartupImpl.h"

#include "HVNamedPipeInitializer.h"
#include "HVProductVersion.h"
#include "HVUtil.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>

namespace {

// Descriptors 0 to 2 that are closed get /dev/null, so that no pipe opened
// later can land on one of them.
void fillStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1)
            continue;
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

// Makes fd a blocking stream on target and closes fd.
void bindTo(int fd, int target)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags != -1)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    ::dup2(fd, target);
    ::close(fd);
}

} // namespace

void showDebugPid()
{
    boost::system::error_code error;
    if (!boost::filesystem::exists(debugFilePath(), error))
        return;
    const int pid = static_cast<int>(::getpid());
    std::fprintf(stderr, "HalvoSoftphone %s: PID: %d\n", HV::kProductVersion, pid);
    std::fflush(stderr);
    ::openlog("HalvoSoftphone", LOG_PID, LOG_USER);
    ::syslog(LOG_NOTICE, "PID: %d, stopped until resumed (SIGCONT)", pid);
    ::closelog();
    ::raise(SIGSTOP);
}

bool bindParentPipes()
{
    fillStandardDescriptors();
    HV::Async::ProcessPipe::NamedPipes pipes;
    if (!pipes.isOpen())
        return false;
    bindTo(pipes.releaseOut(), 1);
    bindTo(pipes.releaseError(), 2);
    bindTo(pipes.releaseIn(), 0);
    return true;
}
