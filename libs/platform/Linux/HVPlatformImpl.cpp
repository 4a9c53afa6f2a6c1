#include "HVPlatformImpl.h"

#include "HVDescriptor.h"

#include "HVSimpleLogger.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>

extern char** environ;

namespace {

using HV::Descriptor;


// The file actions and attributes of one spawn, released on every path.
class SpawnSetup {
public:
    SpawnSetup()
    {
        m_actionsError = posix_spawn_file_actions_init(&m_actions);
        m_attributesError = posix_spawnattr_init(&m_attributes);
    }
    ~SpawnSetup()
    {
        if (m_actionsError == 0)
            posix_spawn_file_actions_destroy(&m_actions);
        if (m_attributesError == 0)
            posix_spawnattr_destroy(&m_attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    int error() const { return m_actionsError ? m_actionsError : m_attributesError; }
    posix_spawn_file_actions_t* actions() { return &m_actions; }
    posix_spawnattr_t* attributes() { return &m_attributes; }

private:
    posix_spawn_file_actions_t m_actions;
    posix_spawnattr_t m_attributes;
    int m_actionsError;
    int m_attributesError;
};

bool isExecutableFile(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Child stdio on /dev/null (stdout on the output file when there is one), the
// working folder, no inherited descriptor, default signal handling.
int prepareSpawn(SpawnSetup& setup, int outputFd, const boost::filesystem::path& workingDir,
                 HV::Platform::ProcessGroup group)
{
    if (int rc = setup.error())
        return rc;
    posix_spawn_file_actions_t* actions = setup.actions();
    if (int rc = posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0))
        return rc;
    if (int rc = outputFd >= 0 ? posix_spawn_file_actions_adddup2(actions, outputFd, 1)
                               : posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0))
        return rc;
    if (int rc = posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0))
        return rc;
    if (!workingDir.empty()) {
        if (int rc = posix_spawn_file_actions_addchdir_np(actions, workingDir.c_str()))
            return rc;
    }
    if (int rc = posix_spawn_file_actions_addclosefrom_np(actions, 3))
        return rc;

    sigset_t noSignals;
    sigemptyset(&noSignals);
    sigset_t allSignals;
    sigfillset(&allSignals);
    posix_spawnattr_t* attributes = setup.attributes();
    if (int rc = posix_spawnattr_setsigmask(attributes, &noSignals))
        return rc;
    if (int rc = posix_spawnattr_setsigdefault(attributes, &allSignals))
        return rc;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (group == HV::Platform::ProcessGroup::Own) {
        if (int rc = posix_spawnattr_setpgroup(attributes, 0))
            return rc;
        flags |= POSIX_SPAWN_SETPGROUP;
    } else if (group == HV::Platform::ProcessGroup::NewSession) {
        flags |= POSIX_SPAWN_SETSID;
    }
    return posix_spawnattr_setflags(attributes, flags);
}

int waitForExit(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Reads a small file whole; returns 0 or the errno of the failure.
int readSmallFile(const std::string& path, std::string& content)
{
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return errno;
    content.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return 0;
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

// The effective uid from the "Uid:" line of /proc/<pid>/status (real, effective,
// saved, file system).
bool effectiveUid(const std::string& status, uid_t& uid)
{
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, 4, "Uid:") != 0)
            continue;
        std::istringstream fields(line.substr(4));
        unsigned long real = 0;
        unsigned long effective = 0;
        if (!(fields >> real >> effective) || effective > UINT_MAX)
            return false;
        uid = static_cast<uid_t>(effective);
        return true;
    }
    return false;
}

// The user name of uid; returns 0 or an errno (ENOENT when no account has it).
int userName(uid_t uid, std::string& name)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    for (;;) {
        struct passwd entry;
        struct passwd* result = nullptr;
        const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0)
            return rc;
        if (!result)
            return ENOENT;
        name = result->pw_name;
        return 0;
    }
}

} // namespace

boost::filesystem::path findProgramOnPath(const std::string& name)
{
    if (name.empty() || name.find('/') != std::string::npos)
        return {};
    const char* value = std::getenv("PATH");
    const std::string folders = value ? value : "/bin:/usr/bin";
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = folders.find(':', start);
        const std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!folder.empty() && folder.front() == '/') {
            const std::string candidate = folder + (folder.back() == '/' ? "" : "/") + name;
            if (isExecutableFile(candidate))
                return candidate;
        }
        if (end == std::string::npos)
            return {};
        start = end + 1;
    }
}

namespace {

// The program argv names, as a path or looked up on PATH, into program; 0, or
// EINVAL (no argv[0]) or ENOENT (not on PATH).
std::uint32_t programOf(const std::vector<std::string>& argv, boost::filesystem::path& program)
{
    if (argv.empty() || argv.front().empty())
        return EINVAL;
    program = argv.front().find('/') != std::string::npos ? boost::filesystem::path(argv.front())
                                                           : findProgramOnPath(argv.front());
    return program.empty() ? ENOENT : 0;
}

// A copy of fd above the standard descriptors, so that the child's dup2
// always drops close-on-exec.
Descriptor aboveStandardDescriptors(const Descriptor& fd)
{
    return Descriptor(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
}

} // namespace

std::uint32_t runProcess(const std::vector<std::string>& argv, const boost::filesystem::path& outputFile,
                         const boost::filesystem::path& workingDir, int* exitCode)
{
    boost::filesystem::path program;
    if (const std::uint32_t error = programOf(argv, program))
        return error;

    Descriptor output;
    if (!outputFile.empty()) {
        Descriptor opened(::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
        if (opened.get() < 0)
            return static_cast<std::uint32_t>(errno);
        output = aboveStandardDescriptors(opened);
        if (output.get() < 0)
            return static_cast<std::uint32_t>(errno);
    }

    pid_t pid = -1;
    if (int rc = HV::Platform::spawnHidden(program.string(), argv, output.get(), workingDir, pid,
                                           HV::Platform::ProcessGroup::NewSession))
        return static_cast<std::uint32_t>(rc);

    const int code = waitForExit(pid);
    if (exitCode)
        *exitCode = code;
    return 0;
}

std::uint32_t runProcessReading(const std::vector<std::string>& argv,
                                const std::function<bool(const char* data, std::size_t size)>& consume,
                                int* exitCode)
{
    boost::filesystem::path program;
    if (const std::uint32_t error = programOf(argv, program))
        return error;

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return static_cast<std::uint32_t>(errno);
    const Descriptor reading(fds[0]);
    Descriptor writing(fds[1]);
    writing = aboveStandardDescriptors(writing);
    if (writing.get() < 0)
        return static_cast<std::uint32_t>(errno);

    pid_t pid = -1;
    if (int rc = HV::Platform::spawnHidden(program.string(), argv, writing.get(), {}, pid,
                                           HV::Platform::ProcessGroup::NewSession))
        return static_cast<std::uint32_t>(rc);
    // The read ends when the program (and whatever it started) has closed its output.
    writing.reset();
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(reading.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        if (!consume(buffer, static_cast<std::size_t>(got))) {
            ::kill(pid, SIGKILL);
            break;
        }
    }
    const int code = waitForExit(pid);
    if (exitCode)
        *exitCode = code;
    return 0;
}

namespace HV {
namespace Platform {

namespace {

// argv as exec takes it, ended by a null pointer; valid while argv is.
std::vector<char*> argumentList(const std::vector<std::string>& argv)
{
    std::vector<char*> arguments;
    arguments.reserve(argv.size() + 1);
    for (const std::string& argument : argv)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    return arguments;
}

int spawnPrepared(SpawnSetup& setup, const std::string& program, const std::vector<std::string>& argv, pid_t& pid)
{
    std::vector<char*> arguments = argumentList(argv);
    return ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(), arguments.data(), environ);
}

// Whether the file starts with "#!".
bool isScript(int fd)
{
    char head[2];
    return ::pread(fd, head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!';
}

// A start of spawnHiddenFrom, prepared before the child exists: the child
// shares this process's memory until its exec, and only makes system calls.
struct DescriptorStart {
    int program = -1;
    bool script = false;
    int outputFd = -1;
    const char* workingDir = nullptr;
    ProcessGroup group = ProcessGroup::Inherited;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    // Written by the child when it fails before or at its exec.
    volatile int error = 0;
};

// Moves fd onto target without close-on-exec (dup2 keeps a descriptor that is
// already there as it is, close-on-exec included).
int placeDescriptor(int fd, int target)
{
    if (fd == target)
        return ::fcntl(fd, F_SETFD, 0) == 0 ? 0 : errno;
    return ::dup2(fd, target) == target ? 0 : errno;
}

int openNull(int target, int flags)
{
    const int fd = ::open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int rc = fd == target ? (::fcntl(fd, F_SETFD, 0) == 0 ? 0 : errno) : placeDescriptor(fd, target);
    if (fd != target)
        ::close(fd);
    return rc;
}

// The child's side, as prepareSpawn arranges it for posix_spawn. The program
// is executed from its descriptor (execveat with an empty path): the kernel
// names the process after the file, not after a /proc/self/fd/N path. A
// script's interpreter reads it as /dev/fd/3.
[[noreturn]] __attribute__((noinline)) void runFromDescriptor(DescriptorStart* start)
{
    int rc = 0;
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP)
            ::sigaction(signal, &standard, nullptr);
    }
    if (start->group == ProcessGroup::Own && ::setpgid(0, 0) != 0)
        rc = errno;
    else if (start->group == ProcessGroup::NewSession && ::setsid() < 0)
        rc = errno;
    // The output moves above where the standard streams and a script go.
    const int program = start->program;
    int output = start->outputFd;
    if (rc == 0 && output >= 0 && output < 4) {
        output = ::fcntl(output, F_DUPFD_CLOEXEC, 4);
        rc = output < 0 ? errno : 0;
    }
    if (rc == 0 && start->script)
        rc = placeDescriptor(program, 3);
    if (rc == 0)
        rc = openNull(0, O_RDONLY);
    if (rc == 0)
        rc = output >= 0 ? placeDescriptor(output, 1) : openNull(1, O_WRONLY);
    if (rc == 0)
        rc = openNull(2, O_WRONLY);
    if (rc == 0 && start->workingDir && ::chdir(start->workingDir) != 0)
        rc = errno;
    if (rc == 0) {
        const int keep = start->script ? 3 : program;
        // Everything else goes; the program's own descriptor closes as it runs.
        if (keep > 3)
            ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
        ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::syscall(SYS_execveat, start->script ? 3 : program, "", start->argv, start->envp, AT_EMPTY_PATH);
        rc = errno;
    }
    start->error = rc;
    ::_exit(127);
}

// Starts the child of start; 0 and its pid, or the errno of what failed
// (the child's failure before its program ran included).
int startFromDescriptor(DescriptorStart& start, pid_t& pid)
{
    // No handler of this process runs in the child while it shares the memory.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    if (int rc = ::pthread_sigmask(SIG_SETMASK, &all, &previous))
        return rc;
    const pid_t child = ::vfork();
    if (child == 0)
        runFromDescriptor(&start);
    const int forkError = child < 0 ? errno : 0;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (forkError)
        return forkError;
    // vfork returns once the child has run its program or ended.
    if (const int failed = start.error) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return failed;
    }
    pid = child;
    return 0;
}

} // namespace

int spawnHidden(const std::string& program, const std::vector<std::string>& argv, int outputFd,
                const boost::filesystem::path& workingDir, pid_t& pid, ProcessGroup group)
{
    if (argv.empty())
        return EINVAL;
    SpawnSetup setup;
    if (int rc = prepareSpawn(setup, outputFd, workingDir, group))
        return rc;
    return spawnPrepared(setup, program, argv, pid);
}

int spawnHiddenFrom(int program, const std::vector<std::string>& argv, int outputFd,
                    const boost::filesystem::path& workingDir, pid_t& pid, ProcessGroup group)
{
    if (argv.empty() || program < 0)
        return EINVAL;
    // The lowest free number above the standard descriptors, so that few
    // descriptors below it need closing one by one.
    const Descriptor copy(::fcntl(program, F_DUPFD_CLOEXEC, 3));
    if (!copy.isValid())
        return errno;
    DescriptorStart start;
    start.program = copy.get();
    start.script = isScript(copy.get());
    start.outputFd = outputFd;
    start.workingDir = workingDir.empty() ? nullptr : workingDir.c_str();
    start.group = group;
    std::vector<char*> arguments = argumentList(argv);
    start.argv = arguments.data();
    start.envp = environ;
    return startFromDescriptor(start, pid);
}

void keepProgramName()
{
    std::string name;
    if (readSmallFile("/proc/self/comm", name) != 0)
        return;
    while (!name.empty() && name.back() == '\n')
        name.pop_back();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
        return;
    char path[PATH_MAX];
    const ssize_t size = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (size <= 0)
        return;
    const std::string file(path, static_cast<std::size_t>(size));
    const std::string own = file.substr(file.rfind('/') + 1);
    // The kernel keeps 15 characters of a name.
    if (!own.empty())
        ::prctl(PR_SET_NAME, own.substr(0, 15).c_str(), 0, 0, 0);
}

rlim_t raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        const rlimit raised{limit.rlim_max, limit.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            return raised.rlim_cur;
    }
    return limit.rlim_cur;
}

} // namespace Platform
} // namespace HV

std::string shortHostName()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    std::string host(name);
    return host.substr(0, host.find('.'));
}

std::string processOwner(unsigned int processId)
{
    std::string status;
    if (int rc = readSmallFile("/proc/" + std::to_string(processId) + "/status", status)) {
        HV_LOG_ERROR("Unable to open specified process " << processId << ", error: " << rc);
        return {};
    }
    uid_t uid = 0;
    if (!effectiveUid(status, uid)) {
        HV_LOG_ERROR("Unable to fill TokenUser structure, error: " << EINVAL);
        return {};
    }
    return userAccountName(uid);
}

std::string userAccountName(unsigned int uid)
{
    std::string user;
    if (int rc = userName(static_cast<uid_t>(uid), user)) {
        HV_LOG_ERROR("Unable to get account info, error: " << rc);
        return {};
    }
    const std::string host = shortHostName();
    if (host.empty()) {
        HV_LOG_ERROR("Unable to get account info, error: " << errno);
        return {};
    }
    return host + "\\" + user;
}
