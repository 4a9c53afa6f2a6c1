#pragma once

// A system user of the test's own (no home, no shell), removed with the
// object, or when the program is stopped by a signal. Making one needs root.

#include "HVTestCleanup.h"

#include <sys/types.h>

#include <optional>
#include <string>

namespace HV::Test {

class OtherUser {
public:
    // "<prefix><pid of the test>".
    explicit OtherUser(const std::string& prefix);
    OtherUser(const OtherUser&) = delete;
    OtherUser& operator=(const OtherUser&) = delete;

    const std::string& name() const { return m_name; }
    bool isCreated() const { return m_isCreated; }
    const std::string& error() const { return m_error; }
    // Its user and group ids (0 while it is not created).
    uid_t uid() const { return m_uid; }
    gid_t gid() const { return m_gid; }

private:
    std::string m_name;
    bool m_isCreated = false;
    std::string m_error;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    std::optional<Cleanup> m_removal;
};

} // namespace HV::Test
