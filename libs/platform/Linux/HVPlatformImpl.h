#pragma once

#include <sys/resource.h>
#include <sys/types.h>

// Processes, sessions and process owners on Linux.

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Runs a program hidden and waits for it to end, with no time limit.
// argv[0] names the program: a path when it holds a "/", otherwise a name looked
// up in the absolute folders of PATH (never in the current folder). No shell is
// involved: argv reaches the program as given. Its standard output goes to
// outputFile (created anew) when that is not empty; every other standard stream
// is /dev/null, and no other descriptor of the caller is inherited. It runs in a
// session of its own, without a controlling terminal: it can neither ask the
// caller's terminal anything nor be stopped by it. The program
// starts in workingDir when that is not empty, else in the caller's folder.
// Returns 0 when the program was started and has ended, and then stores its exit
// status in *exitCode (128 + the signal number when a signal ended it);
// otherwise returns the errno of the failed start (ENOENT for a program that
// does not exist, or the error of the output file or the working folder).
std::uint32_t runProcess(const std::vector<std::string>& argv, const boost::filesystem::path& outputFile,
                         const boost::filesystem::path& workingDir, int* exitCode = nullptr);

// What a helper program is handed besides its argv, each optional (-1:
// none): its standard output; the folder it starts in, as a descriptor (a
// folder worked in through its descriptor); a file as its descriptor 3,
// which it opens as /proc/self/fd/3 (a file reached by no path).
struct HelperFiles {
    int output = -1;
    int folder = -1;
    int file = -1;
};

// runProcess with the files and folder given as descriptors.
std::uint32_t runHelper(const std::vector<std::string>& argv, const HelperFiles& files, int* exitCode = nullptr);

// runProcess without an output file: the program's standard output is handed
// to consume as it comes. Once consume returns false the program is killed
// (its exit status is then 128 + SIGKILL) and nothing more is handed over.
// files: its folder and file, as runHelper takes them (output unused).
std::uint32_t runProcessReading(const std::vector<std::string>& argv,
                                const std::function<bool(const char* data, std::size_t size)>& consume,
                                int* exitCode = nullptr, const HelperFiles& files = {});

// The executable file called name in the first absolute folder of PATH that holds
// one (PATH unset: /bin:/usr/bin); empty when there is none.
boost::filesystem::path findProgramOnPath(const std::string& name);

// True when the session of this process is the active one. HV_SOFTPHONE_CI set
// (to any value) makes it always true. Otherwise logind is asked: a process in no
// logind session counts as active; a failed query counts as not active.
bool isSystemSessionActive();

// The account that owns a process, as the short host name, a backslash and the
// user name of the process's effective uid; empty on any failure.
std::string processOwner(unsigned int processId);

// The account of a user id in the same form as processOwner(); empty on any failure.
std::string userAccountName(unsigned int uid);

// The short host name (up to the first dot); empty when it cannot be read.
std::string shortHostName();

namespace HV {
namespace Platform {

// The process group of a started child: the caller's; one of its own (the
// child's pid), which signals for the caller's group, such as a terminal's
// Ctrl-C, do not reach; or the first of a new session, which has no
// controlling terminal (for helper programs, which must never prompt on one).
enum class ProcessGroup { Inherited, Own, NewSession };

// Starts program hidden with argv: standard input and error on /dev/null,
// standard output on outputFd (or /dev/null when negative), in workingDir when
// given, with no other inherited descriptor, default signal handling and an
// empty signal mask. Returns 0 and the child's pid, or an errno value.
int spawnHidden(const std::string& program, const std::vector<std::string>& argv, int outputFd,
                const boost::filesystem::path& workingDir, pid_t& pid,
                ProcessGroup group = ProcessGroup::Inherited);

// spawnHidden in a session of its own, for the helpers of runProcess: in the
// folder open as `folder` when not negative (else in workingDir when given),
// with the file `handed` as descriptor 3 when not negative.
int spawnHelper(const std::string& program, const std::vector<std::string>& argv, int outputFd,
                const boost::filesystem::path& workingDir, int folder, int handed, pid_t& pid);

// spawnHidden of the program opened as `program` (HV::Folders::kProgram):
// what runs is the file that was checked, whatever its path leads to now. It
// is run through its descriptor's path (/proc/self/fd/N), so the kernel names
// the process after the descriptor's number; the programs of the suite take
// their file's name as they start (keepProgramName). argv[0] is as given. An
// executable keeps no descriptor of itself; a script ("#!") keeps descriptor
// 3 open on itself, for its interpreter reads it as /proc/self/fd/3.
int spawnHiddenFrom(int program, const std::vector<std::string>& argv, int outputFd,
                    const boost::filesystem::path& workingDir, pid_t& pid,
                    ProcessGroup group = ProcessGroup::Inherited);

// Gives this process the name of its program's file when the kernel has named
// it after the number of the descriptor it was started from (spawnHiddenFrom;
// kernels before 6.14 that lack the stable change, such as Debian 12's before
// 6.1.129-1, do so for execveat too): ps, top, ss -p and pgrep then show it by
// its name. Every program calls it first thing in main.
void keepProgramName();

// Raises this process's soft limit of open descriptors to its hard limit: a
// desktop session's soft limit (often 1024) is low for a service that holds
// the pipes of an engine for each channel. Every program calls it first
// thing in main. Returns the soft limit now in force; 0 when it cannot be read.
rlim_t raiseDescriptorLimit();

using SessionStateQuery = std::function<int(std::string& state)>;

// The logind query used by isSystemSessionActive. Reports the session state of
// this process: returns 0 and sets state to the state of its session ("active",
// "online", "closing"), -ENODATA when the process is in no session, or another
// negative errno when the query failed.
int logindSessionState(std::string& state);

// Replaces the query of isSystemSessionActive; an empty query restores logind.
void setSessionStateQuery(SessionStateQuery query);

} // namespace Platform
} // namespace HV
