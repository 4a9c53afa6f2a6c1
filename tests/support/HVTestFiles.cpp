/*
 * Gives the source, tests and build folders as paths, and reads or writes a whole file at once for
 * test fixtures.
 */
#include "HVTestFiles.h"

#include "HVBuildTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace HV::Test {

std::string sourceDir()
{
    return HV::Test::sourceFile("");
}

std::string testsSourceDir()
{
    return sourceDir() + "/tests";
}

std::string binaryDir()
{
    return HV::Test::builtFile("");
}

bool writeTextFile(const std::string& path, const std::string& text, unsigned mode)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    // The mode given to open applies only when the file is created; fchmod also sets it on a file
    // that already existed.
    bool ok = ::fchmod(fd, mode) == 0;
    std::size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A write cut short by a signal is retried; any other error ends the loop and makes the
        // result false.
        if (n < 0)
            ok = errno == EINTR;
        else
            done += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0 && ok;
}

bool readTextFile(const std::string& path, std::string& text)
{
    text.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    return !in.bad();
}

} // namespace HV::Test
