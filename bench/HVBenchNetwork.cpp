/*
 * Decides whether port 8083 belongs to the benchmark: entering a private network settles it at
 * once; otherwise a bind probe on loopback tells whether another socket holds the machine's port.
 */
#include "HVBenchNetwork.h"

#include "HVServiceTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

namespace HV::Bench {

namespace {

// True when another socket holds port of 127.0.0.1 (or of every address).
bool isPortHeld(std::uint16_t port)
{
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A probe that cannot be made counts as held, so the run ends rather than share the port.
    if (probe < 0)
        return true;
    // SO_REUSEADDR lets the bind pass over sockets lingering after a close, so only a live holder
    // gives EADDRINUSE.
    const int on = 1;
    ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // errno is kept before close, which could overwrite it.
    const int error = errno;
    ::close(probe);
    // Any other bind error counts as not held.
    return !bound && error == EADDRINUSE;
}

} // namespace

bool ownServicePort()
{
    if (HV::Test::enterPrivateNetwork())
        return true;
    if (isPortHeld(kServicePort)) {
        std::cerr << "port " << kServicePort << " is held by another program (a running suite?), and this benchmark "
                  << "cannot have a network namespace of its own (it needs root): nothing measured; stop that "
                  << "program and run again" << std::endl;
        return false;
    }
    std::cerr << "no network namespace of its own: using port " << kServicePort << " of the machine" << std::endl;
    return true;
}

} // namespace HV::Bench
