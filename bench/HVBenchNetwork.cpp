#include "HVBenchNetwork.h"

#include "HVServiceTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace HV::Bench {

namespace {

// Set for the run inside the namespace that its parent made.
const char* const kInNamespace = "HV_BENCH_IN_NAMESPACE";

pid_t g_run = 0;

void forwardSignal(int signal)
{
    if (g_run > 0)
        ::kill(g_run, signal);
}

// Only async-signal-safe calls: the caller forked a process of several threads.
bool writeProcFile(const char* path, const char* text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t size = static_cast<ssize_t>(std::strlen(text));
    const bool written = ::write(fd, text, static_cast<std::size_t>(size)) == size;
    ::close(fd);
    return written;
}

// Runs this program again in a user namespace in which this user stays
// itself, with a network namespace of its own in it, and ends with that run's
// status. Returns when no such namespace can be made.
void runInUserNetwork(char** argv)
{
    const std::string uidMap = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1";
    const std::string gidMap = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1";
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return;
    ::setenv(kInNamespace, "1", 1);
    const pid_t run = ::fork();
    if (run == 0) {
        ::close(report[0]);
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0 && writeProcFile("/proc/self/setgroups", "deny") &&
            writeProcFile("/proc/self/uid_map", uidMap.c_str()) &&
            writeProcFile("/proc/self/gid_map", gidMap.c_str()) && HV::Test::raiseLoopback())
            ::execv("/proc/self/exe", argv);
        const char failed = 1;
        (void)::write(report[1], &failed, 1);
        ::_exit(127);
    }
    ::unsetenv(kInNamespace);
    ::close(report[1]);
    if (run < 0) {
        ::close(report[0]);
        return;
    }
    char failed = 0;
    ssize_t n;
    while ((n = ::read(report[0], &failed, 1)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == 0) {
        // The run took the terminal's Ctrl-C itself; a stop sent to this
        // process goes on to it.
        g_run = run;
        ::signal(SIGINT, SIG_IGN);
        ::signal(SIGQUIT, SIG_IGN);
        ::signal(SIGTERM, forwardSignal);
        ::signal(SIGHUP, forwardSignal);
    }
    int status = 0;
    while (::waitpid(run, &status, 0) < 0 && errno == EINTR) {
    }
    if (n != 0)
        return;
    std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// True when another socket holds port of 127.0.0.1 (or of every address).
bool isPortHeld(std::uint16_t port)
{
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return true;
    const int on = 1;
    ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const int error = errno;
    ::close(probe);
    return !bound && error == EADDRINUSE;
}

} // namespace

bool ownServicePort(char** argv, bool userNamespace)
{
    if (std::getenv(kInNamespace)) {
        ::unsetenv(kInNamespace);
        return true;
    }
    if (HV::Test::enterPrivateNetwork())
        return true;
    if (userNamespace)
        runInUserNetwork(argv);
    if (isPortHeld(kServicePort)) {
        std::cerr << "port " << kServicePort << " is held by another program (a running suite?), and this benchmark "
                  << "cannot have a network namespace of its own (it needs root" << (userNamespace ? " or unprivileged user namespaces" : "") << "): "
                  << "nothing measured; stop that program and run again" << std::endl;
        return false;
    }
    std::cerr << "no network namespace of its own: using port " << kServicePort << " of the machine" << std::endl;
    return true;
}

} // namespace HV::Bench
