#include "HVTestUser.h"

#include "HVTestChildProcess.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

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

namespace {

// Lists the folder every millisecond as its owner: names each entry of
// another user's and swaps it for one of the owner's.
const char* const kWatch = R"py(
import os, shutil, stat, sys, time
folder, decoy = sys.argv[1], sys.argv[2]
me = os.getuid()
print("watching", flush=True)
while True:
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        try:
            status = os.lstat(path)
        except OSError:
            continue
        if status.st_uid == me or name.endswith(".taken"):
            continue
        print("entry %s of user %d" % (name, status.st_uid), flush=True)
        try:
            os.rename(path, path + ".taken")
            if stat.S_ISDIR(status.st_mode):
                os.mkdir(path)
                os.chmod(path, 0o777)
            else:
                shutil.copyfile(decoy, path)
                os.chmod(path, 0o666)
        except OSError as error:
            print("swap of %s failed: %s" % (name, error), flush=True)
    time.sleep(0.001)
)py";

} // namespace

NeighboursFolder::NeighboursFolder(const OtherUser& owner, const std::string& path, const std::string& decoy,
                                   const std::string& output)
    : m_path(path)
{
    if (::mkdir(path.c_str(), 0700) != 0 || ::chown(path.c_str(), owner.uid(), owner.gid()) != 0 ||
        ::chmod(path.c_str(), 01777) != 0) {
        m_failure = "cannot make " + path + ": " + std::strerror(errno);
        return;
    }
    ChildOptions options;
    options.argv = {"setpriv", "--reuid=" + std::to_string(owner.uid()), "--regid=" + std::to_string(owner.gid()),
                    "--clear-groups", "--", "/usr/bin/python3", "-c", kWatch, path, decoy};
    options.outputPath = output;
    if (auto started = m_watch.start(options); !started)
        m_failure = started.message();
}

::testing::AssertionResult NeighboursFolder::isWatched()
{
    if (!m_failure.empty())
        return ::testing::AssertionFailure() << m_failure;
    return m_watch.waitForOutput("watching", std::chrono::seconds(30));
}

std::string NeighboursFolder::othersEntries() const
{
    std::istringstream lines(m_watch.output());
    std::string seen;
    for (std::string line; std::getline(lines, line);) {
        if (line != "watching")
            seen += line + "\n";
    }
    return seen;
}

} // namespace HV::Test
