// Lets the service run under valgrind 3.19, which lacks pidfd_open: preloaded,
// it stands in an eventfd for each process descriptor, and makes it readable
// once it has sent the process SIGKILL (the service's way to stop an engine).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { kMaxFd = 4096 };
static int g_pids[kMaxFd];

long syscall(long number, ...)
{
    va_list list;
    va_start(list, number);
    long a[6];
    for (int i = 0; i < 6; ++i)
        a[i] = va_arg(list, long);
    va_end(list);
    if (number == SYS_pidfd_open) {
        const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd >= 0 && fd < kMaxFd)
            g_pids[fd] = (int)a[0];
        return fd;
    }
    if (number == SYS_pidfd_send_signal) {
        const int fd = (int)a[0];
        if (fd < 0 || fd >= kMaxFd || !g_pids[fd]) {
            errno = EBADF;
            return -1;
        }
        const int rc = kill(g_pids[fd], (int)a[1]);
        if (rc == 0 && (int)a[1] == SIGKILL) {
            const unsigned long long one = 1;
            (void)!write(fd, &one, sizeof(one));
        }
        return rc;
    }
    static long (*next)(long, ...);
    if (!next)
        next = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
    return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
