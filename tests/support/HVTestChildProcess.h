#pragma once

#include "HVTestPorts.h"
#include "HVTestWait.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace HV::Test {

struct ChildOptions {
    std::vector<std::string> argv; // argv[0] is looked up on PATH
    // Changes to this process's environment; std::nullopt removes a variable.
    std::map<std::string, std::optional<std::string>> environment;
    std::string workingDirectory; // empty: this process's
    std::string outputPath;       // standard output and error, appended; empty: /dev/null
};

// One child process for a test: started in a process group of its own, with
// standard input from /dev/null and its output in a file. stop() (and the
// destructor) ends the whole group by its id: SIGTERM, SIGKILL after the grace
// time, and reaps every member, grandchildren included (this process becomes
// a child subreaper for that). The child also gets SIGKILL when the thread
// that started it ends, so start children from the test's own thread.
class ChildProcess {
public:
    // For test programs (their main()) and programs run by hand
    // (benchmarks): SIGINT, SIGTERM, SIGHUP and SIGQUIT first end the group
    // of every child still running, then every other descendant, run the
    // pending cleanups (see Cleanup) and end this process as the signal
    // would have, so that an interrupted run leaves nothing behind.
    // With an unwind grace, the program's own thread gets that long, once
    // the descendants have ended, to unwind (its waits fail as its children
    // are gone; stopSignal() tells it why) and to call endOnStopSignal();
    // a second signal cuts the grace short. No child starts once a stop
    // signal has come. With a program name (a program run by hand), what the
    // program writes to its standard output and error after the signal is
    // dropped (the stop's doing, not its results), and its end says in one
    // line on standard error that it was interrupted.
    static void stopChildrenOnSignals(std::chrono::milliseconds unwindGrace = std::chrono::milliseconds(0),
                                      const char* programName = nullptr);
    // The stop signal being handled; 0 while none has come.
    static int stopSignal();
    // When a stop signal has come: runs the pending cleanups and ends this
    // process as the signal would have. Returns at once otherwise.
    static void endOnStopSignal();

    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    ::testing::AssertionResult start(ChildOptions options);

    // The child's id (also its group's); 0 before start and after stop.
    pid_t pid() const { return pid_; }
    // Whether the child has not exited yet; reaps it when it has.
    bool running();
    // Exit code, or 128 + signal number, once the child has been reaped.
    std::optional<int> exitStatus() const { return status_; }
    // The waits below take a time (scaled, see timeScale()) or a deadline.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    std::optional<int> waitForExit(Clock::time_point deadline);

    // Waits until the output from byte `from` on contains `text`, or
    // `ready(output)` holds; fails at once when the child exits first.
    ::testing::AssertionResult waitForOutput(const std::string& text, std::chrono::milliseconds timeout,
                                             std::size_t from = 0);
    ::testing::AssertionResult waitForOutput(const std::function<bool(std::string_view)>& ready,
                                             const std::string& what, std::chrono::milliseconds timeout,
                                             std::size_t from = 0);
    ::testing::AssertionResult waitForOutput(const std::function<bool(std::string_view)>& ready,
                                             const std::string& what, Clock::time_point deadline,
                                             std::size_t from = 0);
    // Waits until a process of the child's group holds a socket bound to `port`.
    ::testing::AssertionResult waitForPort(Transport transport, std::uint16_t port,
                                           std::chrono::milliseconds timeout);
    ::testing::AssertionResult waitForPort(Transport transport, std::uint16_t port, Clock::time_point deadline);

    // Ends the child's process group; false when a member outlived SIGKILL.
    // The grace before SIGKILL is scaled.
    bool stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

    const std::string& outputPath() const { return options_.outputPath; }
    std::string output() const;
    std::size_t outputSize() const;
    std::string outputTail(std::size_t bytes = 4096) const;
    // "name (pid N)" followed by the output's tail, for failure messages.
    std::string describe() const;

private:
    void reapGroup();
    bool groupGone() const;

    ChildOptions options_;
    pid_t pid_ = 0;
    bool reaped_ = false;
    std::optional<int> status_;
};

struct CommandOutcome {
    std::optional<int> exitStatus; // empty when it could not start or did not end in time
    std::string output;            // standard output and error
    std::string error;             // why it has no exit status
};

// How long a command may take on a loaded machine before it counts as hung.
constexpr std::chrono::milliseconds kCommandTimeout = std::chrono::minutes(2);

// Runs a short command to its end (killed after `timeout`, scaled, or at
// `deadline`), its output collected in a temporary file; options.outputPath is
// not used.
CommandOutcome runCommand(ChildOptions options, std::chrono::milliseconds timeout = kCommandTimeout);
CommandOutcome runCommand(ChildOptions options, Clock::time_point deadline);

// runCommand with argv in a session of its own whose controlling terminal is
// a new pseudo-terminal, which is also its standard input, output and error,
// as for a program started from a shell on a terminal; the output is what
// the terminal showed.
CommandOutcome runUnderTerminal(ChildOptions options, std::chrono::milliseconds timeout = kCommandTimeout);

// A shell command for a stand-in helper program: prints what the program has
// of a terminal, "stdin=<what its standard input is> leader=<yes when it
// leads a session of its own> tty=<its controlling terminal's device number,
// 0 for none>".
std::string helperTerminalReport();
// What helperTerminalReport prints in a helper run without a terminal.
inline constexpr const char* kHelperWithoutTerminal = "stdin=/dev/null leader=yes tty=0";

// Whether no process with this id exists any more (reaped, not a zombie).
bool processGone(pid_t pid);

// For a failure message about a process that did not end: each of its
// threads (id, name, state, where it sleeps in the kernel) and, where gdb is
// installed, each thread's stack.
std::string processSnapshot(pid_t pid);

// Time left until `deadline`, never negative: for a wait that does not scale
// what it is given (a poll); the helpers here take the deadline itself.
std::chrono::milliseconds remaining(Clock::time_point deadline);

// Runs `attempt` (which starts `process` and waits for it to be ready) again,
// up to `tries` times, while it fails because the process exited early, as
// when another process took a chosen port first, and time is left.
::testing::AssertionResult retryWhileExitingEarly(ChildProcess& process, Clock::time_point deadline,
                                                  const std::function<::testing::AssertionResult()>& attempt,
                                                  int tries = 3);

} // namespace HV::Test
