// The single-instance lock: an open-file-description lock on the first byte
// of the lock file, held until the process ends. The descriptor is
// close-on-exec, so no child keeps the lock alive.

#include "HVSupervisor.h"

#include "HVPlatform.h"
#include "HVSimpleLogger.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace HV {
namespace {

const char* const kLockFileName = "supervisor.lock";
// A lock file replaced between the open and the lock is opened again, this often.
const int kOpenTries = 10;

} // namespace

bool Supervisor::registerInstance()
{
    HV_TRACE_ENTRY();
    // The product folder is made, and checked, by productDataDir().
    if (productDataDir().empty())
        return false;
    const std::string path = (productDataDir() / kLockFileName).string();

    for (int tries = 0; tries < kOpenTries; ++tries) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd < 0) {
            HV_LOG_DEBUG("Cannot open " << path << ": " << std::strerror(errno));
            return false;
        }
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0;
        lock.l_len = 1;
        if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
            ::close(fd);
            return false;
        }
        struct stat opened {};
        struct stat named {};
        if (::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
            opened.st_ino == named.st_ino) {
            m_lockFile = fd;
            return true;
        }
        ::close(fd);
    }
    return false;
}

} // namespace HV
