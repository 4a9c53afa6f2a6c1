#pragma once

#include "HVTestChildProcess.h"
#include "HVTestTempDir.h"
#include "Linux/HVDescriptor.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace HV::Test {

// One payload as it travels on an engine's pipes: its length as 4
// little-endian bytes, then the payload.
std::string engineFrame(const std::string& payload);

// The body of an engine request (host "h1") reading objectId's property
// attrName.
std::string engineGet(const std::string& id, const std::string& objectId, const std::string& attrName);
// The body of an engine request (host "h1") calling the softphone's method
// attrName with args (JSON text).
std::string enginePost(const std::string& id, const std::string& attrName, const std::string& args);

// A JSON text as a tree; throws boost::property_tree::json_parser_error when
// it is not JSON.
boost::property_tree::ptree parseJson(const std::string& text);

// Whether a frame read from an engine's output pipe is an event
// ({"event":...}), not an answer to a request.
bool isEngineEvent(const std::string& payload);

// Whether a frame is a "log" event of the engine (records of WARN and above
// are sent as events, e.g. when the machine has no sound server).
bool isLogEvent(const std::string& payload);

// The first payload of a framed byte stream that is not a "log" event; empty
// when there is none.
std::string firstFrameAfterLogs(const std::string& stream);

// A real parent of an engine process. It starts the program, listens on the
// three pipes named after the child's process id (<runtime folder>/
// halvophone-{out,error,in}-<pid>, the runtime folder as this process sees
// it), takes the child, and only the child (SO_PEERCRED), on each, and then
// writes request frames to the input pipe and reads frames from the output and
// error pipes. Every wait is bounded (by a time that is scaled, see
// timeScale()); the destructor closes the pipes and ends the child.
class EngineHarness {
public:
    static constexpr std::chrono::milliseconds kTimeout{30000};

    enum Pipe { Out = 0, Error = 1, In = 2 };

    struct Options {
        std::string program;
        // A command that runs the program in its own process (e.g. "unshare
        // --net"), so that the child's id stays the program's; empty: none.
        std::vector<std::string> launcher;
        // Changes to the child's environment (see ChildOptions).
        std::map<std::string, std::optional<std::string>> environment;
        std::string workingDirectory; // empty: this process's
        // What the child writes to its standard output and error before it
        // binds the pipes (and after, when it cannot bind them); empty: /dev/null.
        std::string outputPath;
        // The pipes to listen on; the child must open all three to use them.
        std::vector<Pipe> pipes{Out, Error, In};
    };

    EngineHarness() = default;
    ~EngineHarness();
    EngineHarness(const EngineHarness&) = delete;
    EngineHarness& operator=(const EngineHarness&) = delete;

    // Starts the program and listens on its pipes at once. When options set
    // XDG_RUNTIME_DIR, this process takes the same value, so that both sides
    // name the same pipe folder.
    ::testing::AssertionResult spawn(Options options);
    // Waits until the child has opened every pipe listened on.
    ::testing::AssertionResult connect(std::chrono::milliseconds timeout = kTimeout);
    // spawn, then connect.
    ::testing::AssertionResult start(Options options, std::chrono::milliseconds timeout = kTimeout);

    // Writes bytes to the input pipe as they are (in one write when the pipe
    // takes them).
    ::testing::AssertionResult sendBytes(const std::string& bytes, std::chrono::milliseconds timeout = kTimeout);
    // Writes payload as one frame in one write.
    ::testing::AssertionResult send(const std::string& payload, std::chrono::milliseconds timeout = kTimeout);

    // Reads one frame from the output or the error pipe.
    ::testing::AssertionResult readFrame(std::string& payload, std::chrono::milliseconds timeout = kTimeout,
                                         Pipe pipe = Out);
    ::testing::AssertionResult readFrame(std::string& payload, Clock::time_point deadline, Pipe pipe = Out);
    // Reads frames from the output pipe up to the first that is not a "log"
    // event.
    ::testing::AssertionResult readFrameAfterLogs(std::string& payload, std::chrono::milliseconds timeout = kTimeout);
    // Reads exactly size bytes from a pipe.
    ::testing::AssertionResult readBytes(std::string& bytes, std::size_t size,
                                         std::chrono::milliseconds timeout = kTimeout, Pipe pipe = Out);
    // Whether the pipe stays without data for the whole time, as it is given
    // (false as soon as a byte or the end arrives).
    bool isQuiet(std::chrono::milliseconds time, Pipe pipe = Out);
    // Waits for the end of the pipe: true when it closes with no byte left.
    ::testing::AssertionResult readEnd(std::chrono::milliseconds timeout = kTimeout, Pipe pipe = Out);

    // Sends a request, then reads output frames up to the first one that is not
    // an event: the answer. Events read on the way are added to events.
    ::testing::AssertionResult request(const std::string& payload, std::string& answer,
                                       std::vector<std::string>* events = nullptr,
                                       std::chrono::milliseconds timeout = kTimeout);

    // Closes the input pipe: the engine's signal to stop.
    void closeInput();
    // Reads and drops what the output and error pipes still carry until both
    // end (the child closes them as it ends), so that a child with much to
    // say is never held up by a full pipe; fails when the deadline comes first.
    ::testing::AssertionResult discardOutputUntilEnd(Clock::time_point deadline);
    // The child's exit code (or 128 + signal) once it has exited in time.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = kTimeout);

    ChildProcess& process() { return m_process; }
    pid_t pid() const { return m_process.pid(); }
    // The socket path of a pipe; empty before spawn.
    const std::string& pipePath(Pipe pipe) const { return m_pipes[pipe].path; }
    // Whether a connection waits on a pipe's listener without being taken.
    bool hasPendingConnection(Pipe pipe);

private:
    // Owns one descriptor.
    struct PipeEnd {
        std::string path;
        Descriptor listener;
        Descriptor connection;
    };

    void closePipes();
    ::testing::AssertionResult waitReadable(int fd, Clock::time_point deadline);
    ::testing::AssertionResult sendBytesUntil(const std::string& bytes, Clock::time_point deadline);
    ::testing::AssertionResult readBytesUntil(std::string& bytes, std::size_t size, Clock::time_point deadline,
                                              Pipe pipe);


    ChildProcess m_process;
    PipeEnd m_pipes[3];
    Descriptor m_pidfd;
};

// The first status frame of a service that waits for its first page.
extern const char* const kServiceWaiting;
// The engine's first frame after its "log" events.
extern const char* const kEngineReady;

// Reads one frame from the output pipe (the service's status pipe), which
// must be `expected`.
::testing::AssertionResult expectStatus(EngineHarness& service, const std::string& expected);
// Starts a service as its parent; its first status frame must be `status`.
::testing::AssertionResult startService(EngineHarness& service, EngineHarness::Options options,
                                        const std::string& status = kServiceWaiting);
// Starts an engine; its first frame after the "log" events must be `ready`.
::testing::AssertionResult startEngine(EngineHarness& engine, EngineHarness::Options options,
                                       const std::string& ready);
// The answer to a request; a failure is reported to GoogleTest and gives the
// text read so far.
std::string answer(EngineHarness& engine, const std::string& request, std::vector<std::string>* events = nullptr);

// Options for an engine in a sandbox under root: folders of its own (made
// here) for its pipes (XDG_RUNTIME_DIR), logs, home, data, temporary files,
// bin folder ("bin") and working folder ("work"), the channel identifier
// given, and its output before the pipes in "output.txt". Sanitizer reports
// of a sanitized build go to files (its standard error is not the test's).
EngineHarness::Options sandboxOptions(const TempDir& root, const std::string& program,
                                      const std::string& identifier);

// ASAN_OPTIONS and UBSAN_OPTIONS for a child: the inherited options with
// reports going to files "sanitizer.<pid>" under root.
std::map<std::string, std::string> sanitizerEnvironment(const TempDir& root);

// The sanitizer reports written under root so far; empty when there are none.
std::string sanitizerReports(const TempDir& root);

// How much longer a program built with the address sanitizer may take to
// exit than the same program without it: its leak check runs at its exit,
// after all that the tests judge, and on loaded cores takes tens of seconds.
// Zero in other builds.
std::chrono::milliseconds leakCheckAllowance();

// Makes folder a valid installed version: one 5-byte file and its file list.
bool installFakeVersion(const std::string& folder);

} // namespace HV::Test
