#include "HVPlatformImpl.h"

#include "HVDescriptor.h"

#include "HVSimpleLogger.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
// working folder, no inherited descriptor, default signal handling. A program
// descriptor (not negative, above the standard ones) stays open as it is,
// close-on-exec, or, for a script, whose interpreter reads it by its name,
// as descriptor 3 without close-on-exec.
int prepareSpawn(SpawnSetup& setup, int outputFd, const boost::filesystem::path& workingDir,
                 HV::Platform::ProcessGroup group, int programFd = -1, bool script = false)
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
    int closeFrom = 3;
    if (programFd >= 0 && script) {
        if (int rc = posix_spawn_file_actions_adddup2(actions, programFd, 3))
            return rc;
        closeFrom = 4;
    } else if (programFd >= 0) {
        for (int fd = 3; fd < programFd; ++fd) {
            if (int rc = posix_spawn_file_actions_addclose(actions, fd))
                return rc;
        }
        closeFrom = programFd + 1;
    }
    if (int rc = posix_spawn_file_actions_addclosefrom_np(actions, closeFrom))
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

int spawnPrepared(SpawnSetup& setup, const std::string& program, const std::vector<std::string>& argv, pid_t& pid)
{
    std::vector<char*> arguments;
    arguments.reserve(argv.size() + 1);
    for (const std::string& argument : argv)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    return ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(), arguments.data(), environ);
}

// Whether the file starts with "#!".
bool isScript(int fd)
{
    char head[2];
    return ::pread(fd, head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!';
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
    const bool script = isScript(copy.get());
    SpawnSetup setup;
    if (int rc = prepareSpawn(setup, outputFd, workingDir, group, copy.get(), script))
        return rc;
    // The file opened, whatever its name leads to now.
    const int kept = script ? 3 : copy.get();
    return spawnPrepared(setup, "/proc/self/fd/" + std::to_string(kept), argv, pid);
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
