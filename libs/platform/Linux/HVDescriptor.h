#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>

namespace HV {

// Owns one descriptor and closes it.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd)
        : m_fd(fd)
    {
    }
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept
        : m_fd(other.release())
    {
    }
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return m_fd; }
    bool isValid() const { return m_fd >= 0; }
    // Hands the descriptor over; this object no longer closes it.
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

// Opens name in the folder (AT_FDCWD: the current folder, or name absolute)
// with flags (and mode, for O_CREAT), close-on-exec, neither following a link
// at its last component nor blocking (a pipe or a device opens at once), then
// reads what was opened into status: what is looked at is what was opened.
// Invalid, errno set, when either step fails.
Descriptor openNoFollow(int folder, const char* name, int flags, struct stat& status, mode_t mode = 0);

// Writes size bytes whole, resuming after short writes and interruptions; a
// socket whose peer is gone fails with EPIPE instead of raising SIGPIPE.
// False (errno set) on the first failed write.
bool writeAll(int fd, const void* data, std::size_t size);

} // namespace HV
