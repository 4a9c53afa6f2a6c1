/*
 * Opens a name without following a final link and reads the status of what was opened, or writes a
 * buffer whole through send or write.
 */
#include "HVDescriptor.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

namespace HV {

Descriptor openNoFollow(int folder, const char* name, int flags, struct stat& status, mode_t mode)
{
    Descriptor opened(::openat(folder, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (opened.isValid() && ::fstat(opened.get(), &status) != 0) {
        // Kept because reset() closes the descriptor, and close may change errno; the caller sees
        // fstat's error.
        const int error = errno;
        opened.reset();
        errno = error;
    }
    return opened;
}

bool writeAll(int fd, const void* data, std::size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    bool socket = true;
    while (size > 0) {
        const ssize_t written = socket ? ::send(fd, bytes, size, MSG_NOSIGNAL) : ::write(fd, bytes, size);
        // Starts with send for MSG_NOSIGNAL; a descriptor that is no socket (ENOTSOCK) falls back
        // to write for every later chunk.
        if (written < 0 && socket && errno == ENOTSOCK) {
            socket = false;
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as failure, since retrying could loop forever.
        if (written <= 0)
            return false;
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace HV
