#pragma once

// Named pipes on Linux: Unix-domain stream sockets in a private folder of the
// user. The creator of a pipe listens and takes one peer; the opener connects.
// Every descriptor made here is close-on-exec and non-blocking, and every
// peer is checked with SO_PEERCRED.

#include "Linux/HVDescriptor.h"

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <sys/types.h>

#include <string>

namespace HV {
namespace Pipe {

using Descriptor = HV::Descriptor;

// The socket path of the pipe "halvophone-" + rest in the user's runtime
// folder (HV::Platform::runtimeDir). Bytes of
// rest outside A-Za-z0-9 . _ - are written as %XX, so that rest stays one
// name. A name too long for a socket address keeps its beginning and ends with
// "-" and a hash of the whole name.
boost::filesystem::path pipePath(const std::string& rest, boost::system::error_code& error);

// The longest socket path (sun_path without its terminating zero).
constexpr std::size_t kMaxPathLength = 107;

// A socket listening on path, taking one peer at a time. A file left at path
// by an earlier run is removed first.
Descriptor listenOn(const boost::filesystem::path& path, boost::system::error_code& error);

// One attempt to open the pipe at path. Errors: no such file (nobody created
// the pipe), connection refused (nobody listens), resource unavailable (the
// creator has a peer waiting already).
Descriptor connectTo(const boost::filesystem::path& path, boost::system::error_code& error);

// Takes the next waiting peer of listener; "would block" when none waits.
Descriptor acceptFrom(int listener, boost::system::error_code& error);

struct Credentials {
    pid_t pid = 0;
    uid_t uid = 0;
};

// The process and user at the other end of a connected socket.
bool peerCredentials(int socket, Credentials& credentials, boost::system::error_code& error);

// True when the peer of socket runs as this process's effective user and,
// when expectedPid is not 0, is that process. A refused peer is logged at
// ERROR, naming the pipe.
bool isExpectedPeer(int socket, pid_t expectedPid, const std::string& pipeName);

} // namespace Pipe
} // namespace HV
