// The single-instance lock: an open-file-description lock on the first byte
// of the lock file, held until the process ends. The descriptor is
// close-on-exec, so no child keeps the lock alive.

#include "HVSupervisor.h"

#include "HVPlatform.h"
#include "HVSimpleLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace HV {
namespace {

namespace fs = boost::filesystem;

const char* const kLockFileName = "supervisor.lock";
// A lock file replaced between the open and the lock is opened again, this often.
const int kOpenTries = 10;

} // namespace

bool Supervisor::registerInstance()
{
    HV_TRACE_ENTRY();
    // The product folder is made, and checked, by productDataDir(); the lock
    // file is opened in the folder that check walked to, through its
    // descriptor, never through a link.
    if (productDataDir().empty())
        return false;
    const fs::path path = productDataDir() / kLockFileName;
    Descriptor folder;
    if (const FolderFault fault = openUserFolder(productDataDir(), false, folder)) {
        HV_LOG_ERROR("Lock file " << path << " not used: " << fault.explanation());
        return false;
    }

    for (int tries = 0; tries < kOpenTries; ++tries) {
        struct stat opened {};
        Descriptor file = openNoFollow(folder.get(), kLockFileName, O_RDWR | O_CREAT | O_NOCTTY, opened, 0600);
        if (!file.isValid()) {
            const int error = errno;
            HV_LOG_ERROR("Lock file " << path << " not used: "
                                      << (error == ELOOP ? "it is a link" : std::strerror(error)));
            return false;
        }
        if (!S_ISREG(opened.st_mode)) {
            HV_LOG_ERROR("Lock file " << path << " not used: it is no regular file");
            return false;
        }
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0;
        lock.l_len = 1;
        if (::fcntl(file.get(), F_OFD_SETLK, &lock) != 0)
            return false;
        struct stat named {};
        if (::fstatat(folder.get(), kLockFileName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
            m_lockFile = file.release();
            return true;
        }
    }
    return false;
}

} // namespace HV
