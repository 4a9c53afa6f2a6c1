#pragma once

#include "HVTestCleanup.h"

#include <string>

namespace HV::Test {

// A private folder made with mkdtemp under $TMPDIR (or /tmp), removed with
// everything in it when the object goes (or the program is stopped by a
// signal, see Cleanup). Throws std::runtime_error when the folder cannot be
// made.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "hv-test");
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const;
    // Makes path() + "/" + name (mode 0700) and returns its path.
    std::string makeFolder(const std::string& name) const;

private:
    std::string path_;
    Cleanup removal_;
};

} // namespace HV::Test
