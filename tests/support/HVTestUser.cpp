#include "HVTestUser.h"

#include "HVTestChildProcess.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <cstring>
#include <sstream>
#include <vector>

namespace HV::Test {
namespace {

// retry_locked <seconds> <command...>: runs a command of the user database's
// tools, again while another program holds the database locked ("cannot
// lock /etc/passwd; try again later"), for up to <seconds>; its output, and
// its exit status.
const char* const kRetryLocked = R"sh(
retry_locked() {
    bound=$1
    shift
    deadline=$(( $(date +%s%3N) + bound * 1000 ))
    while :; do
        output=$(LC_ALL=C "$@" 2>&1)
        status=$?
        case $output in
        *"cannot lock"*) [ "$(date +%s%3N)" -lt "$deadline" ] || break ;;
        *) printf '%s\n' "$output"; return $status ;;
        esac
        sleep 0.2
    done
    printf '%s\n%s: the user database stayed locked for %s s\n' "$output" "$1" "$bound"
    return $status
}
)sh";

std::string seconds(std::chrono::milliseconds wait)
{
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(scaled(wait)).count());
}

CommandOutcome runUserCommand(std::chrono::milliseconds lockedWait, std::vector<std::string> command)
{
    ChildOptions options;
    options.argv = {"sh", "-c", std::string(kRetryLocked) + "retry_locked \"$@\"", "sh", seconds(lockedWait)};
    options.argv.insert(options.argv.end(), command.begin(), command.end());
    return runCommand(options, kCommandTimeout + scaled(lockedWait));
}

bool succeeded(const CommandOutcome& outcome)
{
    return outcome.exitStatus && *outcome.exitStatus == 0;
}

} // namespace

OtherUser::OtherUser(const std::string& prefix, std::chrono::milliseconds lockedDatabaseWait)
    : m_name(prefix + std::to_string(::getpid()))
    , m_lockedDatabaseWait(lockedDatabaseWait)
{
    // The guard first: the user may be there as soon as useradd has started.
    startGuard();
    const auto added =
        runUserCommand(m_lockedDatabaseWait, {"useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", m_name});
    m_isCreated = succeeded(added);
    if (!m_isCreated) {
        m_error = added.error + added.output;
        // Another's user of that name, if any, is not the guard's to remove.
        releaseGuard(true);
        return;
    }
    m_removal.emplace([name = m_name, wait = m_lockedDatabaseWait] {
        // A failed removal is left to the guard; its reason is kept for the run's output.
        const auto removed = runUserCommand(wait, {"userdel", name});
        if (!succeeded(removed))
            std::cerr << "userdel " << name << " failed: " << removed.error << removed.output << std::endl;
    });
    if (const passwd* entry = ::getpwnam(m_name.c_str())) {
        m_uid = entry->pw_uid;
        m_gid = entry->pw_gid;
    }
}

OtherUser::~OtherUser()
{
    // Removed here by the process that made it (a forked child leaves it to
    // that process), then the guard is let go; it ends by itself.
    m_removal.reset();
    releaseGuard(::getpid() == m_owner && !::getpwnam(m_name.c_str()));
}

void OtherUser::releaseGuard(bool done)
{
    if (m_guardInput < 0)
        return;
    if (done) {
        const char line[] = "done\n";
        ssize_t ignored = ::write(m_guardInput, line, sizeof line - 1);
        (void)ignored;
    }
    ::close(m_guardInput);
    m_guardInput = -1;
}

void OtherUser::startGuard()
{
    // In a session of its own, so that neither a Ctrl-C at the terminal nor
    // the end of the test's child groups ends it; its input is the only pipe
    // end it keeps. Left to the process that this one's parent would be
    // left to (an intermediate child ends at once, with this process no
    // subreaper meanwhile), it is no descendant of the test's, which a
    // runner that ends a hung test ends with it.
    std::vector<std::string> argvStrings = {
        "/bin/sh", "-c",
        std::string(kRetryLocked) + "read -r said; [ \"$said\" = done ] || retry_locked \"$0\" userdel \"$1\"",
        seconds(m_lockedDatabaseWait), m_name};
    std::vector<char*> argv;
    for (std::string& argument : argvStrings)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return;
    const int quiet = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int subreaper = 0;
    ::prctl(PR_GET_CHILD_SUBREAPER, &subreaper);
    if (subreaper)
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    const pid_t intermediate = ::fork();
    if (intermediate == 0) {
        // Only async-signal-safe calls until exec.
        if (::fork() != 0)
            ::_exit(0);
        ::setsid();
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::dup2(ends[0], 0) < 0 || quiet < 0 || ::dup2(quiet, 1) < 0 || ::dup2(quiet, 2) < 0)
            ::_exit(127);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (intermediate > 0)
        ::waitpid(intermediate, nullptr, 0);
    if (subreaper)
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::close(ends[0]);
    if (quiet >= 0)
        ::close(quiet);
    if (intermediate < 0) {
        ::close(ends[1]);
        return;
    }
    m_owner = ::getpid();
    m_guardInput = ends[1];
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
