/*
 * Places pipes as Unix-domain stream sockets in the runtime folder and opens them. pipePath turns
 * a name into an escaped path that fits kMaxPathLength, listenOn binds and listens there,
 * connectTo connects to it, and acceptFrom takes one connection from a listener. Every socket is
 * created non-blocking and close-on-exec. isExpectedPeer checks, through the kernel's peer
 * credentials, that the connected process runs as this user and, when a pid is given, is that
 * process.
 */
#include "HVNamedPipe.h"

#include "HVSimpleLogger.h"
#include "HVFolders.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace HV {
namespace Pipe {

namespace {

boost::system::error_code systemError(int code)
{
    return boost::system::error_code(code, boost::system::system_category());
}

boost::system::error_code lastError()
{
    return systemError(errno);
}

bool isPlainNameByte(unsigned char byte)
{
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
           byte == '.' || byte == '_' || byte == '-';
}

std::string escapeName(const std::string& text)
{
    std::string escaped;
    for (const unsigned char byte : text) {
        // Any other byte becomes %XX, so a space gives "%20" and '/' gives "%2F", which keeps the
        // name a single path component.
        if (isPlainNameByte(byte)) {
            escaped += static_cast<char>(byte);
        } else {
            char code[4];
            std::snprintf(code, sizeof code, "%%%02X", byte);
            escaped += code;
        }
    }
    return escaped;
}

// 64-bit FNV-1a as 16 hex digits.
std::string nameHash(const std::string& text)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char byte : text) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    char digits[17];
    // Zero-padding keeps small hash values at full width, and digits holds those digits plus the
    // terminating NUL.
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return digits;
}

bool makeAddress(const boost::filesystem::path& path, sockaddr_un& address, boost::system::error_code& error)
{
    // Zeroing first leaves every byte after the copied path zero.
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // An empty path or one over kMaxPathLength fails with ENAMETOOLONG before any socket is made.
    if (text.empty() || text.size() > kMaxPathLength) {
        error = systemError(ENAMETOOLONG);
        return false;
    }
    std::memcpy(address.sun_path, text.data(), text.size());
    return true;
}

// A new socket and the address of path for it.
Descriptor socketFor(const boost::filesystem::path& path, sockaddr_un& address, boost::system::error_code& error)
{
    error.clear();
    if (!makeAddress(path, address, error))
        return {};
    // Non-blocking, so the descriptor can be driven by an asynchronous stream without blocking it.
    Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.isValid())
        error = lastError();
    return socket;
}

} // namespace

boost::filesystem::path pipePath(const std::string& rest, boost::system::error_code& error)
{
    const boost::filesystem::path folder = Platform::runtimeDir(error);
    if (error)
        return {};
    const std::string prefix = "halvophone-";
    const std::string name = escapeName(rest);
    const boost::filesystem::path whole = folder / (prefix + name);
    // A name whose whole path fits is used as it is.
    if (whole.native().size() <= kMaxPathLength)
        return whole;

    // "<folder>/halvophone-<beginning>-<hash>"
    const std::string hash = nameHash(name);
    // The room left for the name's start is what folder, '/', prefix, '-' and hash leave. A
    // 20-character folder gives 20 + 1 + 11 + 1 + 16 = 49, so the name is cut to kMaxPathLength −
    // 49 bytes.
    const std::size_t fixed = folder.native().size() + 1 + prefix.size() + 1 + hash.size();
    if (fixed > kMaxPathLength) {
        error = systemError(ENAMETOOLONG);
        HV_LOG_ERROR("Pipe folder " << folder << " leaves no room for the pipe " << name);
        return {};
    }
    // Long names that share a beginning still differ by the hash of the whole escaped name.
    return folder / (prefix + name.substr(0, kMaxPathLength - fixed) + "-" + hash);
}

Descriptor listenOn(const boost::filesystem::path& path, boost::system::error_code& error)
{
    sockaddr_un address;
    Descriptor socket = socketFor(path, address, error);
    if (!socket.isValid())
        return {};
    // A socket file left at the path would make bind fail, so it is removed first. A path that
    // does not exist is not an error.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        error = lastError();
        return {};
    }
    // A backlog of 1: one connection is expected at a time.
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.get(), 1) != 0) {
        error = lastError();
        return {};
    }
    return socket;
}

Descriptor connectTo(const boost::filesystem::path& path, boost::system::error_code& error)
{
    sockaddr_un address;
    Descriptor socket = socketFor(path, address, error);
    if (!socket.isValid())
        return {};
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = lastError();
        return {};
    }
    return socket;
}

Descriptor acceptFrom(int listener, boost::system::error_code& error)
{
    error.clear();
    // accept4 gives the accepted socket the same close-on-exec and non-blocking flags in one call.
    Descriptor socket(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!socket.isValid())
        error = lastError();
    return socket;
}

bool peerCredentials(int socket, Credentials& credentials, boost::system::error_code& error)
{
    error.clear();
    ucred peer{};
    socklen_t size = sizeof peer;
    // SO_PEERCRED reports the pid and uid of the process at the other end of a connected Unix
    // socket.
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        error = lastError();
        return false;
    }
    credentials.pid = peer.pid;
    credentials.uid = peer.uid;
    return true;
}

bool isExpectedPeer(int socket, pid_t expectedPid, const std::string& pipeName)
{
    Credentials peer;
    boost::system::error_code error;
    if (!peerCredentials(socket, peer, error)) {
        HV_LOG_ERROR("Refused peer on " << pipeName << ": its credentials cannot be read: " << error.message());
        return false;
    }
    // The peer must run under this process's effective uid. An expectedPid of 0 accepts any
    // process of that user.
    if (peer.uid == ::geteuid() && (expectedPid == 0 || peer.pid == expectedPid))
        return true;
    HV_LOG_ERROR("Refused peer on " << pipeName << ": process " << peer.pid << " of user " << peer.uid);
    return false;
}

} // namespace Pipe
} // namespace HV
