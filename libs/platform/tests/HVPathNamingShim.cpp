// Preloaded (LD_PRELOAD) into the platform tests and, through their
// environment, into every program they start: each program takes the last
// part of the path it was started by as its command name. A program started
// from a descriptor (execveat(fd, "", AT_EMPTY_PATH)) is then named after the
// descriptor's number ("/dev/fd/7" gives "7"), as kernels before 6.14 name
// it, whatever the kernel the tests run on. 6.14 and later, and the stable
// kernels that took that change (Debian 12's since 6.1.129-1, its 6.12 too),
// name it after its file.

#include <sys/auxv.h>
#include <sys/prctl.h>

#include <cstring>

namespace {

__attribute__((constructor)) void nameAfterStartPath()
{
    const char* path = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    if (!path || !*path)
        return;
    const char* slash = std::strrchr(path, '/');
    const char* last = slash ? slash + 1 : path;
    // The kernel keeps 15 characters of a name.
    char name[16] = {};
    std::strncpy(name, last, sizeof name - 1);
    ::prctl(PR_SET_NAME, name, 0, 0, 0);
}

} // namespace
