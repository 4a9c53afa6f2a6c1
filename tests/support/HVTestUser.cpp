#include "HVTestUser.h"

#include "HVTestChildProcess.h"

#include <pwd.h>
#include <unistd.h>

namespace HV::Test {

OtherUser::OtherUser(const std::string& prefix)
    : m_name(prefix + std::to_string(::getpid()))
{
    const auto added = runCommand({{"useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", m_name}, {}, {}, {}});
    m_isCreated = added.exitStatus && *added.exitStatus == 0;
    if (!m_isCreated) {
        m_error = added.error + added.output;
        return;
    }
    m_removal.emplace([name = m_name] { runCommand({{"userdel", name}, {}, {}, {}}); });
    if (const passwd* entry = ::getpwnam(m_name.c_str())) {
        m_uid = entry->pw_uid;
        m_gid = entry->pw_gid;
    }
}

} // namespace HV::Test
