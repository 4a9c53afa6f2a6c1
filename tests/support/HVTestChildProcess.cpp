/*
 * Starts test children, each in a process group of its own with its output appended to a file,
 * polls them for exit, for output text or for a bound port, and stops them by sending SIGTERM and
 * then SIGKILL to the whole group. The group ids of running children sit in a lock-free table, so
 * a stop-signal handler can kill them at once. The handler then wakes a detached watcher thread
 * through a pipe; the watcher kills the remaining descendants it finds in /proc, runs the pending
 * cleanups and re-raises the signal. Until stopChildrenOnSignals has run in the process, no
 * handler exists and stopSignal() stays 0. runCommand wraps start, wait and stop for one-shot
 * commands, and processSnapshot gathers /proc, strace and gdb details about a stuck process.
 */
#include "HVTestChildProcess.h"

#include "HVTestCleanup.h"
#include "HVTestFiles.h"
#include "HVTestTempDir.h"
#include "Linux/HVDescriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace HV::Test {
namespace {

// How often the wait loops check the child again, so they notice an exit or new output up to this
// much late.
constexpr std::chrono::milliseconds kPollInterval(20);
// How long stop() waits for the group to disappear after SIGKILL.
constexpr std::chrono::seconds kKillWait(5);

long long elapsedMilliseconds(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Shell-style: an exit code as it is, a death by signal as 128 plus the signal (SIGKILL gives
// 137), anything else -1.
int decodeStatus(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Copies this process's environment and applies changes on top: a value sets or replaces a
// variable, nullopt removes it. Because merged is a map, a name listed twice in environ keeps its
// last value and the result comes out sorted by name.
std::vector<std::string> buildEnvironment(const std::map<std::string, std::optional<std::string>>& changes)
{
    std::map<std::string, std::string> merged;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text(*entry);
        auto equals = text.find('=');
        if (equals != std::string::npos)
            merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : changes) {
        if (value)
            merged[name] = *value;
        else
            merged.erase(name);
    }
    std::vector<std::string> result;
    for (const auto& [name, value] : merged)
        result.push_back(name + "=" + value);
    return result;
}

// The pointers point into strings, so strings must outlive the result and must not be changed
// while it is in use; the trailing nullptr ends the array as exec expects.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> result;
    for (auto& text : strings)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// The groups of running children, for the signal handler.
constexpr std::size_t kMaxGroups = 64;
// Zero marks a free slot. When all 64 slots are taken, a group is not recorded, and only
// stopTree's /proc walk reaches it.
std::atomic<pid_t> g_groups[kMaxGroups];

void rememberGroup(pid_t group)
{
    for (auto& slot : g_groups) {
        pid_t empty = 0;
        // The exchange claims a slot only while it still holds 0, so two starts never take the
        // same slot.
        if (slot.compare_exchange_strong(empty, group))
            return;
    }
}

void forgetGroup(pid_t group)
{
    for (auto& slot : g_groups) {
        // Clears only the slot that holds this group; a group that was never recorded leaves the
        // table as it is.
        pid_t expected = group;
        if (slot.compare_exchange_strong(expected, 0))
            return;
    }
}

void killGroups()
{
    for (auto& slot : g_groups) {
        const pid_t group = slot.load();
        // A negative pid sends the signal to every process in that group.
        if (group > 0)
            ::kill(-group, SIGKILL);
    }
}

// The process that installed the handlers (a child made by fork() has the
// handlers but not the watcher), the signal being handled, and the pipe that
// wakes the watcher.
std::atomic<pid_t> g_signalOwner{0};
// Nonzero once a stop signal has arrived; only the first one is stored.
std::atomic<int> g_stopSignal{0};
int g_wakeWatcher = -1;
// Zero: a second signal ends the program at once. Above zero: the watcher gives the main thread up
// to this long to unwind before it ends the program.
std::chrono::milliseconds g_unwindGrace{0};
// For a program run by hand: its name, /dev/null, which takes its standard
// output and error at the stop signal, and the standard error it had, where
// its end says that it was interrupted. Empty, -1, -1: a test program.
const char* g_interruptedProgram = nullptr;
int g_devNull = -1;
// A copy of standard error above 2, which still reaches the terminal after the handler points
// descriptor 2 at /dev/null.
int g_report = -1;
// Held by the thread that ends the program: the watcher or the program's own.
std::mutex g_ending;

// Ends the program as `signal` would have, once the handler returns.
void dieOnReturn(int signal)
{
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// Async-signal-safe: the children's groups end at once; the watcher stops
// the rest of the tree, runs the cleanups and ends the program as the signal
// would have. A second signal ends the program at once, but during an unwind
// grace, which it cuts short.
void onStopSignal(int signal)
{
    // A forked child has the handler but no watcher to clean up after it, so it only dies of the
    // signal.
    if (::getpid() != g_signalOwner.load()) {
        dieOnReturn(signal);
        return;
    }
    // Restored at the end so the code the signal interrupted finds errno unchanged after dup2 or
    // write.
    const int savedErrno = errno;
    // The signal first: a child that starts after the groups below were
    // killed finds it (see start()).
    int none = 0;
    // first is false for a second or later signal, which skips the redirect and may skip the
    // wake-up below.
    const bool first = g_stopSignal.compare_exchange_strong(none, signal);
    // What the run prints from here on is the stop's doing, not a result.
    if (first && g_devNull >= 0) {
        ::dup2(g_devNull, 1);
        ::dup2(g_devNull, 2);
    }
    // Runs for every signal, first or not.
    killGroups();
    const char byte = 1;
    // For a second signal with no grace, or when the watcher cannot be woken, the program dies of
    // the signal by default instead.
    if ((!first && g_unwindGrace.count() == 0) || ::write(g_wakeWatcher, &byte, 1) != 1)
        dieOnReturn(signal);
    errno = savedErrno;
}

// The living descendants of this process, from /proc.
std::vector<pid_t> descendants()
{
    std::map<pid_t, std::vector<pid_t>> children;
    DIR* folder = ::opendir("/proc");
    if (!folder)
        return {};
    while (const dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Only all-digit names are processes; "self" and the other entries fail this check.
        if (pid <= 0 || *end)
            continue;
        std::string stat;
        if (!readTextFile("/proc/" + std::string(entry->d_name) + "/stat", stat))
            continue;
        // "pid (name) state ppid ...": the name may hold spaces and parentheses.
        std::istringstream rest(stat.substr(stat.rfind(')') + 1));
        char state = 0;
        pid_t parent = 0;
        // Zombies and dead entries are left out: killing them does nothing, they only wait to be
        // reaped.
        if (rest >> state >> parent && state != 'Z' && state != 'X')
            children[parent].push_back(static_cast<pid_t>(pid));
    }
    ::closedir(folder);
    std::vector<pid_t> found;
    // Walks the tree from this process, so grandchildren that were reparented here through the
    // subreaper setting are found as well.
    std::vector<pid_t> parents{::getpid()};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        for (pid_t child : children[parent]) {
            found.push_back(child);
            parents.push_back(child);
        }
    }
    return found;
}

// Kills every descendant (those that a dying parent leaves reparented to
// this process included) and reaps the children, for up to ten seconds.
void stopTree()
{
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        // Reaps every exited child first, so that SIGKILLed children of this process do not pile
        // up as zombies.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        const std::vector<pid_t> living = descendants();
        // Returns once nothing is alive or after ten seconds; a process that outlives that is left
        // running.
        if (living.empty() || Clock::now() >= deadline)
            return;
        for (pid_t pid : living)
            ::kill(pid, SIGKILL);
        // Gives the kills time to land before the next reap and scan.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Runs the pending cleanups and ends the program of the stop signal; never
// returns.
[[noreturn]] void endProgram()
{
    // Locked and never unlocked: when the watcher and the main thread both arrive (through
    // endOnStopSignal), the second waits here while the first ends the process.
    g_ending.lock();
    // What the unwinding started on its way ends too, before the folders go.
    stopTree();
    runPendingCleanups();
    const int signal = g_stopSignal.load();
    // Only for a program run by hand, where g_report was set.
    if (g_report >= 0) {
        // sigabbrev_np gives the name without its prefix, e.g. "INT", hence the "SIG" in front.
        const std::string line = std::string(g_interruptedProgram) + ": interrupted by SIG" + ::sigabbrev_np(signal) +
                                 "; its processes have ended and its folders are removed; nothing more measured\n";
        ssize_t ignored = ::write(g_report, line.data(), line.size());
        (void)ignored;
    }
    ::signal(signal, SIG_DFL);
    // This thread may have the signal blocked (the watcher blocks all of them), so it is unblocked
    // here before the default action is sent to the whole process.
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::kill(::getpid(), signal);
    // The signal may be delivered to another thread a moment later; pause keeps this noreturn
    // function from returning meanwhile.
    for (;;)
        ::pause();
}

void watchForStopSignal(int wake)
{
    char byte;
    // Waits for the handler's byte; any result other than EINTR goes on to the stop.
    while (::read(wake, &byte, 1) < 0 && errno == EINTR) {
    }
    // Catches descendants that left the known groups, e.g. ones that made a group of their own.
    stopTree();
    if (g_unwindGrace.count() > 0) {
        // The program's own thread unwinds meanwhile; a second signal ends the wait.
        pollfd again{wake, POLLIN, 0};
        const auto deadline = Clock::now() + g_unwindGrace;
        // poll returns above zero only when a second byte arrives, that is a second signal.
        // Example: with a 3000 ms grace and a second signal at 500 ms, the wait ends at 500 ms.
        while (Clock::now() < deadline && ::poll(&again, 1, static_cast<int>(remaining(deadline).count())) <= 0) {
        }
    }
    endProgram();
}

void becomeSubreaper()
{
    // The static makes the prctl run once per process. As a subreaper, this process adopts the
    // orphaned descendants of its children, so descendants() and waitpid can still reach them.
    static const bool done = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    (void)done;
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void execChild(pid_t parent, int input, int output, int errorPipe, const char* folder, char** argv,
                            char** envp)
{
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // PR_SET_PDEATHSIG only takes effect from here on; if the parent already died, the child has
    // been reparented and exits rather than run on alone.
    if (::getppid() != parent)
        ::_exit(127);
    // Handlers and the signal mask carry over from the parent, and exec keeps ignored signals and
    // the mask, so all are reset; for SIGKILL and SIGSTOP the call just fails.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        ::sigaction(signal, &defaults, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // The errno is sent back through errorPipe. On success exec closes that O_CLOEXEC pipe, and
    // the parent reads end-of-file.
    int error = 0;
    if (folder && ::chdir(folder) != 0)
        error = errno;
    // Standard output and error both go to the same descriptor, so output() shows them
    // interleaved.
    if (!error && (::dup2(input, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(output, 2) < 0))
        error = errno;
    if (!error) {
        ::execvpe(argv[0], argv, envp);
        error = errno;
    }
    ssize_t ignored = ::write(errorPipe, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

} // namespace

void ChildProcess::stopChildrenOnSignals(std::chrono::milliseconds unwindGrace, const char* programName)
{
    // Runs once per process; a second call keeps the first grace and name.
    if (g_signalOwner.load() == ::getpid())
        return;
    g_unwindGrace = unwindGrace;
    if (programName) {
        g_interruptedProgram = programName;
        g_devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        // The lowest free descriptor at 3 or above, so it is never 0, 1 or 2.
        g_report = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
        if (g_devNull < 0 || g_report < 0)
            throw std::runtime_error(std::string("no /dev/null or standard error: ") + std::strerror(errno));
    }
    // In a child made by fork(): the parent's children are not its own.
    for (auto& slot : g_groups)
        slot.store(0);
    // Clears a signal inherited from a forked parent's state.
    g_stopSignal.store(0);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    g_wakeWatcher = ends[1];
    // The watcher takes no signal; the others are left as they are for the
    // threads and children that the program starts.
    sigset_t all, previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    // Created while all signals are blocked, so the watcher inherits a full mask and stop signals
    // only ever reach the other threads.
    std::thread(watchForStopSignal, ends[0]).detach();
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // Set after the watcher exists and before any handler is installed, so the handler never sees
    // itself as the owner without a watcher to wake.
    g_signalOwner.store(::getpid());
    // No SA_RESTART: blocking calls that the signal interrupts return EINTR, which the read and
    // waitpid loops here retry.
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction action {};
        action.sa_handler = &onStopSignal;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
}

int ChildProcess::stopSignal()
{
    // 0 in a process that did not install the handlers, which includes a forked child of one that
    // did.
    return g_signalOwner.load() == ::getpid() ? g_stopSignal.load() : 0;
}

void ChildProcess::endOnStopSignal()
{
    // Lets the main thread, after unwinding on its own, end the program the same way the watcher
    // would.
    if (stopSignal() != 0)
        endProgram();
}

ChildProcess::~ChildProcess()
{
    stop();
}

::testing::AssertionResult ChildProcess::start(ChildOptions options)
{
    // One child per object at a time; stop() sets pid_ back to 0, which allows a new start.
    if (pid_ != 0)
        return ::testing::AssertionFailure() << "child already started: " << describe();
    if (options.argv.empty())
        return ::testing::AssertionFailure() << "child without argv";
    // No new children once a stop signal has arrived.
    if (const int signal = stopSignal())
        return ::testing::AssertionFailure() << "not started: stopping on " << ::strsignal(signal);
    options_ = std::move(options);
    reaped_ = false;
    status_.reset();
    becomeSubreaper();

    // Copies, because pointers() needs writable strings and these must stay alive until the fork
    // has happened.
    std::vector<std::string> argvStrings = options_.argv;
    std::vector<std::string> envStrings = buildEnvironment(options_.environment);
    std::vector<char*> argv = pointers(argvStrings);
    std::vector<char*> envp = pointers(envStrings);
    const char* folder = options_.workingDirectory.empty() ? nullptr : options_.workingDirectory.c_str();

    Descriptor input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // O_APPEND keeps earlier contents of outputPath; the from offsets of waitForOutput skip them.
    Descriptor output(options_.outputPath.empty()
                          ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                          : ::open(options_.outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!input.isValid() || !output.isValid())
        return ::testing::AssertionFailure() << "cannot open the output of " << options_.argv[0] << " ("
                                             << options_.outputPath << "): " << std::strerror(errno);
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
        return ::testing::AssertionFailure() << "pipe2: " << std::strerror(errno);
    Descriptor readEnd(pipeEnds[0]);
    Descriptor writeEnd(pipeEnds[1]);

    pid_t parent = ::getpid();
    pid_t child = ::fork();
    if (child < 0)
        return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
    if (child == 0)
        execChild(parent, input.get(), output.get(), writeEnd.get(), folder, argv.data(), envp.data());

    ::setpgid(child, child); // also here, so that the group exists before any kill
    // The child also calls setpgid on itself; whichever runs first makes the group.
    pid_ = child;
    // Recorded before the signal check below, so a handler that runs from here on kills the new
    // group.
    rememberGroup(child);
    // Closes the parent's copy, or the read below would never see end-of-file after a successful
    // exec.
    writeEnd.reset();
    // A stop signal that came after the check above, before the group was
    // known to its handler: the child ends here.
    if (const int signal = stopSignal()) {
        // A grace of 0 moves straight on to SIGKILL.
        stop(std::chrono::milliseconds(0));
        return ::testing::AssertionFailure() << "not started: stopping on " << ::strsignal(signal);
    }
    int error = 0;
    ssize_t n;
    do {
        // Blocks until exec succeeds (n is 0) or the child sends its errno. Example: a missing
        // program yields ENOENT and "cannot start x: No such file or directory".
        n = ::read(readEnd.get(), &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    if (n == sizeof error) {
        stop();
        return ::testing::AssertionFailure() << "cannot start " << options_.argv[0] << ": " << std::strerror(error);
    }
    return ::testing::AssertionSuccess();
}

bool ChildProcess::running()
{
    if (pid_ == 0 || reaped_)
        return false;
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(pid_, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    // ECHILD means another waitpid, such as stopTree's, already reaped it, so status_ stays empty.
    if (result == pid_ || (result < 0 && errno == ECHILD)) {
        reaped_ = true;
        if (result == pid_)
            status_ = decodeStatus(status);
        return false;
    }
    return true;
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout)
{
    return waitForExit(deadlineAfter(timeout));
}

std::optional<int> ChildProcess::waitForExit(Clock::time_point deadline)
{
    while (running() && Clock::now() < deadline)
        std::this_thread::sleep_for(kPollInterval);
    // One more check catches an exit during the last sleep. The result is nullopt while the child
    // still runs or when it was reaped elsewhere.
    running();
    return status_;
}

::testing::AssertionResult ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout,
                                                       std::size_t from)
{
    return waitForOutput([&text](std::string_view output) { return output.find(text) != std::string_view::npos; },
                         "\"" + text + "\"", timeout, from);
}

::testing::AssertionResult ChildProcess::waitForOutput(const std::function<bool(std::string_view)>& ready,
                                                       const std::string& what, std::chrono::milliseconds timeout,
                                                       std::size_t from)
{
    return waitForOutput(ready, what, deadlineAfter(timeout), from);
}

::testing::AssertionResult ChildProcess::waitForOutput(const std::function<bool(std::string_view)>& ready,
                                                       const std::string& what, Clock::time_point deadline,
                                                       std::size_t from)
{
    const auto start = Clock::now();
    for (;;) {
        // Checked before the output is read, so text written just before an exit is still matched
        // once before the exit counts as a failure.
        bool alive = running();
        std::string text = output();
        // A from at or past the end means nothing new yet. Example: from = logSize() taken before
        // an action only matches text the action caused.
        if (from < text.size() && ready(std::string_view(text).substr(from)))
            return ::testing::AssertionSuccess();
        if (!alive)
            return ::testing::AssertionFailure() << "exited while waiting for " << what << ": " << describe();
        if (Clock::now() >= deadline)
            return ::testing::AssertionFailure() << "timed out after " << elapsedMilliseconds(start)
                                                 << " ms waiting for " << what << ": " << describe();
        std::this_thread::sleep_for(kPollInterval);
    }
}

::testing::AssertionResult ChildProcess::waitForPort(Transport transport, std::uint16_t port,
                                                     std::chrono::milliseconds timeout)
{
    return waitForPort(transport, port, deadlineAfter(timeout));
}

::testing::AssertionResult ChildProcess::waitForPort(Transport transport, std::uint16_t port,
                                                     Clock::time_point deadline)
{
    const char* name = transport == Transport::Udp ? "UDP" : "TCP";
    const auto start = Clock::now();
    for (;;) {
        if (!running())
            return ::testing::AssertionFailure()
                   << "exited before binding " << name << " port " << port << ": " << describe();
        if (processGroupHoldsPort(pid_, transport, port))
            return ::testing::AssertionSuccess();
        if (Clock::now() >= deadline)
            return ::testing::AssertionFailure() << "timed out after " << elapsedMilliseconds(start)
                                                 << " ms waiting for " << name << " port " << port << ": "
                                                 << describe();
        std::this_thread::sleep_for(kPollInterval);
    }
}

void ChildProcess::reapGroup()
{
    int status = 0;
    pid_t result;
    // Reaps every exited member of the group, retrying after EINTR, until none is left to reap (0)
    // or there is no child (ECHILD); the status is kept only for the leader.
    while ((result = ::waitpid(-pid_, &status, WNOHANG)) > 0 || (result < 0 && errno == EINTR)) {
        if (result == pid_) {
            reaped_ = true;
            status_ = decodeStatus(status);
        }
    }
    if (result < 0 && errno == ECHILD && !reaped_)
        reaped_ = true; // reaped elsewhere
}

bool ChildProcess::groupGone() const
{
    // Signal 0 only tests that the group exists; zombies still count, which is why stop() calls
    // reapGroup first.
    return ::kill(-pid_, 0) != 0 && errno == ESRCH;
}

bool ChildProcess::stop(std::chrono::milliseconds grace)
{
    if (pid_ == 0)
        return true;
    bool gone = false;
    // Each round signals the whole group and checks every 5 ms until the leader is reaped and the
    // group is empty: for grace after SIGTERM, for kKillWait after SIGKILL. false means something
    // outlived both, yet the object is cleared either way.
    for (int signal : {SIGTERM, SIGKILL}) {
        ::kill(-pid_, signal);
        auto deadline = deadlineAfter(signal == SIGTERM ? grace : std::chrono::milliseconds(kKillWait));
        for (;;) {
            reapGroup();
            gone = reaped_ && groupGone();
            if (gone || Clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (gone)
            break;
    }
    forgetGroup(pid_);
    pid_ = 0;
    return gone;
}

std::string ChildProcess::output() const
{
    std::string text;
    // Reads the whole file on each call; empty when there is no outputPath.
    if (!options_.outputPath.empty())
        readTextFile(options_.outputPath, text);
    return text;
}

std::size_t ChildProcess::outputSize() const
{
    return output().size();
}

std::string ChildProcess::outputTail(std::size_t bytes) const
{
    std::string text = output();
    // Example: 10 bytes asked of a 25-byte text gives "..." and its last 10 bytes.
    return text.size() > bytes ? "..." + text.substr(text.size() - bytes) : text;
}

std::string ChildProcess::describe() const
{
    std::ostringstream out;
    out << (options_.argv.empty() ? std::string("child") : options_.argv[0]) << " (pid " << pid_;
    if (status_)
        out << ", exit status " << *status_;
    out << ")";
    std::string tail = outputTail();
    if (!tail.empty())
        out << "\n--- output (" << options_.outputPath << ") ---\n" << tail << "\n---";
    return out.str();
}

namespace {

// Each thread of a process: "tid (name) state wchan" and its CPU time in
// clock ticks.
std::vector<std::pair<std::string, long>> threadsOf(pid_t pid)
{
    std::vector<std::pair<std::string, long>> threads;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::string stat;
        std::string wchan;
        readTextFile(task.path().string() + "/stat", stat);
        readTextFile(task.path().string() + "/wchan", wchan);
        const std::size_t open = stat.find('(');
        const std::size_t close = stat.rfind(')');
        // Skips a thread whose stat text is missing or too short, e.g. one that ended between
        // listing and reading.
        if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size())
            continue;
        // After the name: state, then 10 fields before utime and stime.
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        long utime = 0;
        long stime = 0;
        for (int index = 0; index < 11 && fields >> field; ++index) {
        }
        fields >> utime >> stime;
        // A label of "tid (name) state wchan"; the tid leads, which is how the samples are
        // matched.
        threads.emplace_back(task.path().filename().string() + " " + stat.substr(open, close - open + 1) + " " +
                                 stat[close + 2] + " " + wchan,
                             utime + stime);
    }
    return threads;
}

} // namespace

std::string processSnapshot(pid_t pid)
{
    std::ostringstream out;
    // Which threads spin: CPU time over a second.
    const auto before = threadsOf(pid);
    // Two samples a second apart; the difference shows which threads use the CPU.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto after = threadsOf(pid);
    if (after.empty())
        return "/proc/" + std::to_string(pid) + ": no threads\n";
    for (const auto& [thread, ticks] : after) {
        long used = ticks;
        for (const auto& [earlier, earlierTicks] : before) {
            // Matched by tid; a thread that appeared since the first sample keeps its total ticks.
            if (earlier.substr(0, earlier.find(' ')) == thread.substr(0, thread.find(' ')))
                used = ticks - earlierTicks;
        }
        out << thread << ", " << used << " ticks in 1 s\n";
    }
    // Its children, and whether something traces them.
    std::string children;
    // That file lists the child pids of the main thread.
    readTextFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children", children);
    std::istringstream ids(children);
    for (pid_t child = 0; ids >> child;) {
        std::string status;
        readTextFile("/proc/" + std::to_string(child) + "/status", status);
        std::istringstream lines(status);
        out << "child " << child << ":";
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("Name:", 0) == 0 || line.rfind("State:", 0) == 0 || line.rfind("TracerPid:", 0) == 0 ||
                line.rfind("Threads:", 0) == 0)
                out << " " << line;
        }
        out << "\n";
    }
    // The processes its pidfds refer to (-1: reaped).
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code ignored;
        // Only descriptors whose link target names a pidfd.
        if (std::filesystem::read_symlink(fd.path(), ignored).string().find("pidfd") == std::string::npos)
            continue;
        std::string info;
        readTextFile("/proc/" + std::to_string(pid) + "/fdinfo/" + fd.path().filename().string(), info);
        const std::size_t at = info.find("Pid:");
        out << "pidfd " << fd.path().filename().string() << ": "
            << (at == std::string::npos ? info : info.substr(at, info.find('\n', at) - at)) << "\n";
    }
    // Where the main thread is, without stopping it: its system call (or
    // "running") and its kernel stack, a few times.
    for (int sample = 0; sample < 5; ++sample) {
        std::string call;
        std::string stack;
        readTextFile("/proc/" + std::to_string(pid) + "/syscall", call);
        readTextFile("/proc/" + std::to_string(pid) + "/stack", stack);
        out << "syscall: " << call << "stack:\n" << stack;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // What the main thread asks of the kernel, and what it answers.
    if (::access("/usr/bin/strace", X_OK) == 0) {
        ChildOptions strace;
        // timeout ends strace after 2 s, and only the first 4000 characters of its trace are kept.
        strace.argv = {"/usr/bin/timeout", "2", "/usr/bin/strace", "-p", std::to_string(pid), "-tt"};
        const CommandOutcome calls = runCommand(strace, std::chrono::minutes(1));
        out << calls.output.substr(0, 4000) << "\n";
    }
    if (::access("/usr/bin/gdb", X_OK) == 0) {
        ChildOptions gdb;
        gdb.argv = {"/usr/bin/gdb", "-batch", "-nx", "-p", std::to_string(pid), "-ex", "thread apply all bt 20"};
        const CommandOutcome stacks = runCommand(gdb, std::chrono::minutes(2));
        out << stacks.output << stacks.error;
    }
    return out.str();
}

CommandOutcome runCommand(ChildOptions options, std::chrono::milliseconds timeout)
{
    return runCommand(std::move(options), deadlineAfter(timeout));
}

CommandOutcome runCommand(ChildOptions options, Clock::time_point deadline)
{
    const auto start = Clock::now();
    CommandOutcome outcome;
    TempDir folder("hv-command");
    // Output always goes to a file in a new folder, whatever outputPath the caller gave.
    options.outputPath = folder.file("output");
    ChildProcess process;
    if (auto started = process.start(std::move(options)); !started) {
        outcome.error = started.message();
        return outcome;
    }
    outcome.exitStatus = process.waitForExit(deadline);
    if (!outcome.exitStatus)
        outcome.error = "did not end in " + std::to_string(elapsedMilliseconds(start)) + " ms";
    // Kills and reaps the child if it outlived the deadline; the output is read after that.
    process.stop();
    outcome.output = process.output();
    return outcome;
}

CommandOutcome runUnderTerminal(ChildOptions options, std::chrono::milliseconds timeout)
{
    // Python's pty.fork makes the session, the terminal and the streams.
    const char* const script = R"(
import os, pty, sys
pid, terminal = pty.fork()
if pid == 0:
    os.execvp(sys.argv[1], sys.argv[1:])
while True:
    try:
        data = os.read(terminal, 65536)
    except OSError:
        break
    if not data:
        break
    sys.stdout.buffer.write(data)
    sys.stdout.flush()
sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
)";
    // The script gets the command as sys.argv[1:], because python sets sys.argv[0] to "-c".
    options.argv.insert(options.argv.begin(), {"/usr/bin/python3", "-c", script});
    return runCommand(std::move(options), timeout);
}

std::string helperTerminalReport()
{
    // Fields of /proc/<pid>/stat: 1 pid, 6 session, 7 controlling terminal.
    return R"((set -- $(cat /proc/$$/stat); leader=no; [ "$1" = "$6" ] && leader=yes; )"
           R"(echo "stdin=$(readlink /proc/$$/fd/0) leader=$leader tty=$7"))";
}

bool processGone(pid_t pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

std::chrono::milliseconds remaining(Clock::time_point deadline)
{
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Clamped at zero, so a deadline in the past gives poll a 0 ms wait, not a negative one.
    return rest.count() > 0 ? rest : std::chrono::milliseconds(0);
}

::testing::AssertionResult retryWhileExitingEarly(ChildProcess& process, Clock::time_point deadline,
                                                  const std::function<::testing::AssertionResult()>& attempt,
                                                  int tries)
{
    ::testing::AssertionResult result = ::testing::AssertionFailure() << "not attempted";
    for (int i = 0; i < tries; ++i) {
        result = attempt();
        if (result)
            return result;
        bool exited = process.exitStatus().has_value();
        process.stop();
        // Retries only when the child exited on its own and time is left; a failure while the
        // child still ran ends at once. The process is stopped after each failed attempt.
        if (!exited || Clock::now() >= deadline)
            break;
    }
    return result;
}

} // namespace HV::Test
