/*
 * Changes a /proc/sys setting for the object's lifetime. The constructor reads the previous value,
 * then writes the new one with a trailing newline, and only when both succeed does it arm a
 * Cleanup that writes the previous value back; any failure records m_error and leaves nothing to
 * restore.
 */
#include "HVTestKernelSetting.h"

#include "HVTestFiles.h"

#include <fcntl.h>
#include <unistd.h>

namespace HV::Test {
namespace {

// Writes value to a setting's file (whose mode cannot be set, as
// writeTextFile would).
bool writeSetting(const std::string& path, const std::string& value)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A short write counts as failure.
    const bool written = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    return ::close(fd) == 0 && written;
}

} // namespace

KernelSetting::KernelSetting(const std::string& name, const std::string& value)
{
    const std::string path = "/proc/sys/" + name;
    std::string previous;
    if (!readTextFile(path, previous)) {
        m_error = "cannot read " + path;
        return;
    }
    if (!writeSetting(path, value + "\n")) {
        m_error = "cannot write " + path;
        return;
    }
    // The restore captures path and previous by value, because it may run long after this
    // constructor has returned.
    m_restore.emplace([path, previous] { writeSetting(path, previous); });
}

} // namespace HV::Test
