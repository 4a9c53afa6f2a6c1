#pragma once

// A kernel setting (/proc/sys) of the machine changed for a test's time:
// restored when the object goes, or when the program is stopped by a signal
// first. Needs root; a test that changes one holds the system lock, as other
// tests of the machine see the change.

#include "HVTestCleanup.h"

#include <optional>
#include <string>

namespace HV::Test {

class KernelSetting {
public:
    // name as sysctl spells it below /proc/sys: "fs/protected_symlinks".
    KernelSetting(const std::string& name, const std::string& value);
    KernelSetting(const KernelSetting&) = delete;
    KernelSetting& operator=(const KernelSetting&) = delete;

    bool isSet() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }

private:
    std::string m_error;
    std::optional<Cleanup> m_restore;
};

} // namespace HV::Test
