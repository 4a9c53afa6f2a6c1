#pragma once

// Helpers of the service tests: installed version folders, the processes a
// parent started, a network namespace of the test's own, log files read back
// (gzip included), and the page's side of a WebSocket conversation.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace HV::Test {

// Makes binDir/version holding files (source path, name in the folder) and a
// file list that names them with their sizes.
bool installVersion(const std::string& binDir, const std::string& version,
                    const std::vector<std::pair<std::string, std::string>>& files);

// The engine program of the build, and the same in a version folder.
std::string builtEngine();
// engine: the program installed as the engine (the SIP agent is the build's).
bool installEngine(const std::string& binDir, const std::string& version, const std::string& engine = builtEngine());

// Lays the built programs out as one version (scripts/install-layout.sh) and
// packs its files, the file list left out, as folder/HalvoSoftphone-Win.zip:
// an update package that unpacks into a valid version.
bool makeUpdatePackage(const std::string& folder, std::string& error);

// A program that ends at once: an engine that never connects its pipes.
bool installBrokenEngine(const std::string& binDir, const std::string& version);

// The engine of the build behind a gate: binDir/version/HalvoSoftphone is a
// script that writes its process id to gates/<channel identifier>.held, waits
// until the file gates/<channel identifier> exists, and then becomes the
// engine binDir/version/HalvoSoftphone.engine (same process).
bool installGatedEngine(const std::string& binDir, const std::string& version, const std::string& gates);

// Sets a folder's last-write time, seconds from now (negative: in the past).
bool setLastWrite(const std::string& folder, long secondsFromNow);

// The processes whose parent is `parent` and whose program is `program`.
std::vector<pid_t> childProcesses(pid_t parent, const std::string& program);
// Every process whose parent is `parent`, ended ones not yet reaped included.
std::vector<pid_t> childProcesses(pid_t parent);
// The program of a process (its /proc exe link); empty when it is gone.
std::string programOf(pid_t pid);
// The environment of a process.
std::map<std::string, std::string> environmentOf(pid_t pid);
// Whether a process no longer runs (gone or a zombie).
bool hasEnded(pid_t pid);
// For a failure message about a program that has not ended: what its
// threads do (processSnapshot) and the end of the log in logFolder.
std::string stuckProgram(pid_t pid, const std::string& logFolder);
// Whether a process of parent's shows under its program's name however it
// was started: its command name (/proc/<pid>/comm, which the kernel cuts to
// 15 characters) and the last part of its argv[0] are name, `pgrep -x -P
// <parent>` finds it by its command name, and `pidof` by name.
::testing::AssertionResult isNamedAsItself(pid_t pid, pid_t parent, const std::string& name);

// Opens connection after connection to address:8083 for 3 s, and on until
// atLeast were opened (at most 2 minutes: a loaded machine serves fewer a
// second), from a Python loop run as runAs (argv put in front of the
// interpreter, e.g. setpriv), sending `request` (a Python bytes literal;
// empty: none) and reading each to its end when it sends one; its output goes
// to outputPath. The number of connections opened; -1 when the loop did not
// run to its end.
long floodConnections(const std::string& outputPath, const std::string& address, const std::string& request,
                      long atLeast, const std::vector<std::string>& runAs = {});

// The service's status while a page is connected.
extern const char* const kConnectedSuccess;
// The line a page's channel receives for the answer `id` to its version request.
std::string versionAnswer(const std::string& channel, const std::string& id);

// The line a page's channel receives for a message the service dropped, as
// what waits for the channel's engine is past its bound.
std::string busyError(const std::string& channel);
// "<channel>|<body>" of the version request id padded to about 4 KiB (the
// padding is not answered; the engine reads bodies of at most 4095 bytes).
std::string paddedVersionRequest(const std::string& channel, int id);
// The engine among parent's children of program whose channel identifier is
// identifier; 0 when there is none.
pid_t engineOfChannel(pid_t parent, const std::string& program, const std::string& identifier);

// Moves this process into a network namespace of its own with loopback up,
// so that port 8083 is the test's alone. Call before any thread starts.
// False when that is not allowed (it needs root): the caller fails.
bool enterPrivateNetwork();
// Sets this network namespace's loopback interface up.
bool raiseLoopback();

// The text of every file under folder, gzip files decompressed.
std::string readLogFolder(const std::string& folder);
// The first line of every record at WARN or above in a log's text: a
// program's "[WARN ] <date> ..." or an engine's "<logger> [ERROR] <date> ...".
std::vector<std::string> warningRecords(const std::string& log);
// How many times what occurs in text.
std::size_t occurrences(const std::string& text, const std::string& what);
// Whether a line of text that holds anchor matches pattern. The regex runs
// on those lines alone: over a whole log of megabytes it takes seconds in
// the sanitizer build.
bool hasLineMatching(const std::string& text, const std::string& anchor, const std::regex& pattern);

// "<channel>|<body>" of an engine request reading the property attrName.
std::string getRequest(const std::string& channel, const std::string& id, const std::string& objectId,
                       const std::string& attrName);
// "<channel>|<body>" of an engine request calling a softphone method with args (JSON).
std::string postRequest(const std::string& channel, const std::string& id, const std::string& attrName,
                        const std::string& args);

} // namespace HV::Test
