#include "HVPlatformImpl.h"

#include "HVDescriptor.h"

#include "HVSimpleLogger.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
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

// The one set-up of every child: standard input and error on /dev/null,
// standard output on outputFd (/dev/null when negative; not a standard
// descriptor), the working folder when given (by path, or as the descriptor
// folder), every signal's default handling, an empty signal mask, the
// process group, and no descriptor of this process's but program (not a
// standard descriptor; -1 for none), which a start from a descriptor runs: a
// script's moves to 3 without close-on-exec, for its interpreter reads it
// there; an executable's keeps its close-on-exec and closes as the program
// runs. A file handed over (not a standard descriptor; -1 for none) moves to
// 3 as a script does.
int prepareSpawn(SpawnSetup& setup, int outputFd, const boost::filesystem::path& workingDir,
                 HV::Platform::ProcessGroup group, int program, bool script, int folder = -1, int handed = -1)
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
    // Before descriptor 3 is taken: the folder may be it.
    if (folder >= 0) {
        if (int rc = posix_spawn_file_actions_addfchdir_np(actions, folder))
            return rc;
    }
    int kept = program;
    if (const int atThree = program >= 0 && script ? program : handed; atThree >= 0) {
        if (int rc = posix_spawn_file_actions_adddup2(actions, atThree, 3))
            return rc;
        kept = 3;
    }
    if (!workingDir.empty()) {
        if (int rc = posix_spawn_file_actions_addchdir_np(actions, workingDir.c_str()))
            return rc;
    }
    // A number that is not open in the child is skipped.
    for (int fd = 3; fd < kept; ++fd) {
        if (int rc = posix_spawn_file_actions_addclose(actions, fd))
            return rc;
    }
    if (int rc = posix_spawn_file_actions_addclosefrom_np(actions, kept < 0 ? 3 : kept + 1))
        return rc;

    sigset_t noSignals;
    sigemptyset(&noSignals);
    // sigfillset leaves out the C library's own signals, which the child
    // would then start with ignored.
    sigset_t allSignals;
    std::memset(&allSignals, 0xff, sizeof allSignals);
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

// Starts a helper hidden in a session of its own (see runProcess); 0 and its
// pid, or an errno value.
std::uint32_t startHelper(const std::vector<std::string>& argv, int output, const boost::filesystem::path& workingDir,
                          const HelperFiles& files, pid_t& pid)
{
    boost::filesystem::path program;
    if (const std::uint32_t error = programOf(argv, program))
        return error;
    return static_cast<std::uint32_t>(HV::Platform::spawnHelper(program.string(), argv, output, workingDir,
                                                                files.folder, files.file, pid));
}

} // namespace

std::uint32_t runProcess(const std::vector<std::string>& argv, const boost::filesystem::path& outputFile,
                         const boost::filesystem::path& workingDir, int* exitCode)
{
    Descriptor output;
    if (!outputFile.empty()) {
        boost::filesystem::path program;
        if (const std::uint32_t error = programOf(argv, program))
            return error;
        output.reset(::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
        if (!output.isValid())
            return static_cast<std::uint32_t>(errno);
    }
    pid_t pid = -1;
    if (const std::uint32_t error = startHelper(argv, output.get(), workingDir, {}, pid))
        return error;
    const int code = waitForExit(pid);
    if (exitCode)
        *exitCode = code;
    return 0;
}

std::uint32_t runHelper(const std::vector<std::string>& argv, const HelperFiles& files, int* exitCode)
{
    pid_t pid = -1;
    if (const std::uint32_t error = startHelper(argv, files.output, {}, files, pid))
        return error;
    const int code = waitForExit(pid);
    if (exitCode)
        *exitCode = code;
    return 0;
}

std::uint32_t runProcessReading(const std::vector<std::string>& argv,
                                const std::function<bool(const char* data, std::size_t size)>& consume,
                                int* exitCode, const HelperFiles& files)
{
    boost::filesystem::path program;
    if (const std::uint32_t error = programOf(argv, program))
        return error;

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return static_cast<std::uint32_t>(errno);
    const Descriptor reading(fds[0]);
    Descriptor writing(fds[1]);

    pid_t pid = -1;
    if (const std::uint32_t error = startHelper(argv, writing.get(), {}, files, pid))
        return error;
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

// Whether the file starts with "#!".
bool isScript(int fd)
{
    char head[2];
    return ::pread(fd, head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!';
}

// Starts path as prepareSpawn sets the child up; 0 and the child's pid, or
// the errno of what failed (the child's failure before its program ran
// included: the child has then been reaped).
int startChild(const std::string& path, const std::vector<std::string>& argv, int outputFd,
               const boost::filesystem::path& workingDir, pid_t& pid, ProcessGroup group, int program = -1,
               bool script = false, int folder = -1, int handed = -1)
{
    // The standard descriptors are replaced before the output takes its place.
    Descriptor movedOutput;
    if (outputFd >= 0 && outputFd < 3) {
        movedOutput.reset(::fcntl(outputFd, F_DUPFD_CLOEXEC, 3));
        if (!movedOutput.isValid())
            return errno;
        outputFd = movedOutput.get();
    }
    SpawnSetup setup;
    if (int rc = prepareSpawn(setup, outputFd, workingDir, group, program, script, folder, handed))
        return rc;
    std::vector<char*> arguments = argumentList(argv);
    return ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attributes(), arguments.data(), environ);
}

} // namespace

int spawnHidden(const std::string& program, const std::vector<std::string>& argv, int outputFd,
                const boost::filesystem::path& workingDir, pid_t& pid, ProcessGroup group)
{
    if (argv.empty())
        return EINVAL;
    return startChild(program, argv, outputFd, workingDir, pid, group);
}

int spawnHelper(const std::string& program, const std::vector<std::string>& argv, int outputFd,
                const boost::filesystem::path& workingDir, int folder, int handed, pid_t& pid)
{
    if (argv.empty())
        return EINVAL;
    return startChild(program, argv, outputFd, workingDir, pid, ProcessGroup::NewSession, -1, false, folder, handed);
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
    const std::string path = "/proc/self/fd/" + std::to_string(script ? 3 : copy.get());
    return startChild(path, argv, outputFd, workingDir, pid, group, copy.get(), script);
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
    std::string file(path, static_cast<std::size_t>(size));
    // The link of a file whose path was taken by another since it started.
    const std::string deleted = " (deleted)";
    struct stat running;
    struct stat named;
    if (file.size() > deleted.size() && file.compare(file.size() - deleted.size(), deleted.size(), deleted) == 0 &&
        ::stat("/proc/self/exe", &running) == 0 &&
        (::stat(file.c_str(), &named) != 0 || named.st_dev != running.st_dev || named.st_ino != running.st_ino))
        file.erase(file.size() - deleted.size());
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
