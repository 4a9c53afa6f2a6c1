/*
 * Drives a program under test through named pipes. spawn() starts it with ChildProcess, opens a
 * pidfd on it, and listens on one pipe path per requested stream, named from the child's pid.
 * connect() then accepts the child's connection on each of those pipes. Messages are frames made
 * of a four-byte little-endian length followed by the payload: send() and request() write them to
 * the in pipe, and readFrame() and its variants read them from the out or error pipe, skipping log
 * events where asked. Free helpers build sandbox environments, sanitizer settings and JSON
 * requests. closePipes() and the destructor drop every pipe, remove leftover pipe files and stop
 * the process group.
 */
#include "HVTestEngineHarness.h"

#include "HVAsyncProcessPipeImpl.h"
#include "HVNamedPipe.h"
#include "HVTestFiles.h"

#include <boost/property_tree/json_parser.hpp>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <utility>

namespace HV::Test {
namespace {

// Rounds up, so a deadline 0.3 ms away waits 1 ms rather than spinning with 0. The result is
// clamped to 0..INT_MAX because poll takes an int and a past deadline gives a negative count.
int pollTimeout(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, std::min<long long>(left, INT_MAX)));
}

// Every value other than Out and Error maps to In, as pipeName does.
Async::AppStream::PipeKind kindOf(EngineHarness::Pipe pipe)
{
    switch (pipe) {
    case EngineHarness::Out: return Async::AppStream::PipeKind::Out;
    case EngineHarness::Error: return Async::AppStream::PipeKind::Error;
    default: return Async::AppStream::PipeKind::In;
    }
}

const char* pipeName(EngineHarness::Pipe pipe)
{
    switch (pipe) {
    case EngineHarness::Out: return "out";
    case EngineHarness::Error: return "error";
    default: return "in";
    }
}

} // namespace

const char* const kServiceWaiting = "ServiceStatus|ConnectionState:Waiting,ErrorCode:Success";
const char* const kEngineReady = R"({"event":{"data":["12.5.4"],"name":"ready","objectId":"softphone"}})";

::testing::AssertionResult expectStatus(EngineHarness& service, const std::string& expected)
{
    // Uses readFrame's default wait and pipe. The whole payload must match, so a difference in a
    // single character fails.
    std::string frame;
    if (auto read = service.readFrame(frame); !read)
        return read;
    if (frame != expected)
        return ::testing::AssertionFailure() << "status frame " << frame << ", expected " << expected;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult startService(EngineHarness& service, EngineHarness::Options options,
                                        const std::string& status)
{
    if (auto started = service.start(std::move(options)); !started)
        return started;
    return expectStatus(service, status);
}

::testing::AssertionResult startEngine(EngineHarness& engine, EngineHarness::Options options,
                                       const std::string& ready)
{
    if (auto started = engine.start(std::move(options)); !started)
        return started;
    std::string first;
    // Log events sent while the engine starts are skipped, so `ready` is compared with the first
    // frame that is not a log event.
    if (auto got = engine.readFrameAfterLogs(first); !got)
        return got;
    if (first != ready)
        return ::testing::AssertionFailure() << "first frame: " << first;
    return ::testing::AssertionSuccess();
}

std::string answer(EngineHarness& engine, const std::string& request, std::vector<std::string>* events)
{
    std::string text;
    // EXPECT_TRUE records a failure but lets the test go on. request() cleared the text first, so
    // a failed request yields an empty string.
    EXPECT_TRUE(engine.request(request, text, events));
    return text;
}

EngineHarness::Options sandboxOptions(const TempDir& root, const std::string& program,
                                      const std::string& identifier)
{
    // Each variable below points into the temporary root, so the program's runtime, logs, home,
    // data and temporary files all stay inside it.
    for (const char* folder : {"run", "logs", "home", "data", "bin", "work"})
        root.makeFolder(folder);
    EngineHarness::Options options;
    options.program = program;
    options.environment = {{"XDG_RUNTIME_DIR", root.file("run")},
                           {"HV_SOFTPHONE_LOG_DIR", root.file("logs")},
                           {"HOME", root.file("home")},
                           {"XDG_DATA_HOME", root.file("data")},
                           {"TMPDIR", root.file("work")},
                           {"__HV_PRODUCT_BIN_DIR", root.file("bin")},
                           {"__HV_SOFTPHONE_IDENTIFIER", identifier}};
    options.workingDirectory = root.file("work");
    options.outputPath = root.file("output.txt");
    // Sanitizer settings are merged last and replace any entry of the same name.
    for (const auto& [name, value] : sanitizerEnvironment(root))
        options.environment[name] = value;
    return options;
}

std::map<std::string, std::string> sanitizerEnvironment(const TempDir& root)
{
    std::map<std::string, std::string> environment;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char* inherited = std::getenv(name);
        // A non-empty inherited setting is kept and extended with ':', the sanitizer option
        // separator. For example, ASAN_OPTIONS="detect_leaks=1" becomes
        // "detect_leaks=1:log_path=<root>/sanitizer".
        const std::string kept = inherited && *inherited ? std::string(inherited) + ":" : std::string();
        environment[name] = kept + "log_path=" + root.file("sanitizer");
    }
    // A small quarantine: the leak check at a program's exit walks all of it,
    // which on loaded cores outlasts the bounds the tests judge a stop by, and
    // freed memory kept there would count against the memory bounds judged.
    environment["ASAN_OPTIONS"] += ":quarantine_size_mb=16";
    return environment;
}

std::chrono::milliseconds leakCheckAllowance()
{
#if defined(__SANITIZE_ADDRESS__)
    // Only under AddressSanitizer does a stopping program get extra minutes for its leak check at
    // exit; otherwise the allowance is zero.
    return std::chrono::minutes(3);
#else
    return std::chrono::milliseconds::zero();
#endif
}

std::string sanitizerReports(const TempDir& root)
{
    std::string reports;
    // Every file in the root whose name begins with "sanitizer" is included, each one headed by
    // its file name. An empty result means no report was written.
    for (const auto& entry : std::filesystem::directory_iterator(root.path())) {
        if (entry.path().filename().string().rfind("sanitizer", 0) != 0)
            continue;
        std::string report;
        readTextFile(entry.path().string(), report);
        reports += entry.path().filename().string() + ":\n" + report;
    }
    return reports;
}

std::string engineFrame(const std::string& payload)
{
    // The length is cut to 32 bits and written least significant byte first. For example, a
    // 300-byte payload is preceded by the bytes 0x2c 0x01 0x00 0x00.
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::string frame;
    for (int i = 0; i < 4; ++i)
        frame += static_cast<char>((length >> (8 * i)) & 0xff);
    return frame + payload;
}

std::string engineGet(const std::string& id, const std::string& objectId, const std::string& attrName)
{
    // Built by plain concatenation, so id, objectId and attrName are inserted unescaped and must
    // need no JSON escaping.
    return R"({"id":")" + id + R"(","hostId":"h1","request":{"objectId":")" + objectId + R"(","attrName":")" +
           attrName + R"(","verb":"get"}})";
}

std::string enginePost(const std::string& id, const std::string& attrName, const std::string& args)
{
    // args is inserted as raw JSON, such as an array or an object, not as a quoted string.
    return R"({"id":")" + id + R"(","hostId":"h1","request":{"objectId":"softphone","attrName":")" + attrName +
           R"(","verb":"post","args":)" + args + "}}";
}

boost::property_tree::ptree parseJson(const std::string& text)
{
    boost::property_tree::ptree tree;
    std::istringstream in(text);
    // read_json throws a json_parser_error on malformed text instead of returning an empty tree.
    boost::property_tree::read_json(in, tree);
    return tree;
}

bool isEngineEvent(const std::string& payload)
{
    // Only the payload's first bytes decide this, so "{ \"event\":" with a space does not count as
    // an event.
    return payload.rfind("{\"event\":", 0) == 0;
}

bool isLogEvent(const std::string& payload)
{
    // A log event is an event whose payload ends with this exact tail. kEngineReady ends with a
    // "ready" name, so it is not a log event.
    const std::string tail = "],\"name\":\"log\",\"objectId\":\"softphone\"}}";
    return isEngineEvent(payload) && payload.size() >= tail.size() &&
           payload.compare(payload.size() - tail.size(), tail.size(), tail) == 0;
}

std::string firstFrameAfterLogs(const std::string& stream)
{
    std::size_t at = 0;
    // Walks the length-prefixed frames of a captured byte stream. A truncated header or payload
    // stops the walk, and so does a stream holding only log events; both return an empty string.
    while (at + 4 <= stream.size()) {
        std::uint32_t size = 0;
        for (int i = 0; i < 4; ++i)
            size |= static_cast<std::uint32_t>(static_cast<unsigned char>(stream[at + i])) << (8 * i);
        if (at + 4 + size > stream.size())
            break;
        std::string payload = stream.substr(at + 4, size);
        if (!isLogEvent(payload))
            return payload;
        at += 4 + size;
    }
    return {};
}

EngineHarness::~EngineHarness()
{
    // The pipes are closed and their files removed before the process group is stopped.
    closePipes();
    m_process.stop();
}

void EngineHarness::closePipes()
{
    for (PipeEnd& end : m_pipes) {
        end.connection.reset();
        end.listener.reset();
        if (!end.path.empty())
            ::unlink(end.path.c_str());
        end.path.clear();
    }
    m_pidfd.reset();
}

::testing::AssertionResult EngineHarness::spawn(Options options)
{
    // The child's XDG_RUNTIME_DIR is set or removed in this process as well, and stays that way
    // after spawn returns. The pipe paths below are worked out in this process.
    const auto runtime = options.environment.find("XDG_RUNTIME_DIR");
    if (runtime != options.environment.end()) {
        if (runtime->second)
            ::setenv("XDG_RUNTIME_DIR", runtime->second->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
    ChildOptions child;
    child.argv = options.launcher;
    child.argv.push_back(options.program);
    child.environment = options.environment;
    child.workingDirectory = options.workingDirectory;
    child.outputPath = options.outputPath;
    if (auto started = m_process.start(std::move(child)); !started)
        return started;
    // The pidfd is handed to connectNamedPipe along with the pid. If the syscall fails, its -1 is
    // stored as it is.
    m_pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, m_process.pid(), 0)));

    const std::string id = std::to_string(m_process.pid());
    // The pipe paths depend on the child's pid, so the listeners can only be made once the child
    // has started.
    for (const Pipe pipe : options.pipes) {
        boost::system::error_code error;
        const boost::filesystem::path path = Async::processPipeName(kindOf(pipe), id, error);
        if (error)
            return ::testing::AssertionFailure()
                   << "no path for the pipe " << pipeName(pipe) << ": " << error.message();
        HV::Pipe::Descriptor listener = HV::Pipe::listenOn(path, error);
        if (error)
            return ::testing::AssertionFailure() << "cannot listen on " << path << ": " << error.message();
        // m_pipes is indexed by the Pipe value, so each stream keeps its own path, listener and
        // connection.
        m_pipes[pipe].path = path.string();
        m_pipes[pipe].listener = std::move(listener);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult EngineHarness::connect(std::chrono::milliseconds timeout)
{
    const auto deadline = deadlineAfter(timeout);
    // The child opens out, then error, then in.
    for (const Pipe pipe : {Out, Error, In}) {
        PipeEnd& end = m_pipes[pipe];
        // Streams that were not requested (no listener) and streams already connected are skipped,
        // so connect() can be called again after a partial failure.
        if (!end.listener.isValid() || end.connection.isValid())
            continue;
        HV::Pipe::Descriptor peer =
            connectNamedPipe(end.listener, {}, end.path, m_process.pid(), m_pidfd.get(), deadline);
        if (!peer.isValid())
            return ::testing::AssertionFailure() << "the engine did not open its " << pipeName(pipe)
                                                 << " pipe: " << m_process.describe();
        end.connection = std::move(peer);
        // Each pipe takes one peer.
        end.listener.reset();
        ::unlink(end.path.c_str());
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult EngineHarness::start(Options options, std::chrono::milliseconds timeout)
{
    if (auto spawned = spawn(std::move(options)); !spawned)
        return spawned;
    return connect(timeout);
}

// Checks without waiting (poll timeout 0) whether a peer is queued on the listener. With no
// listener the fd is -1 and the result is false.
bool EngineHarness::hasPendingConnection(Pipe pipe)
{
    pollfd entry{m_pipes[pipe].listener.get(), POLLIN, 0};
    return entry.fd >= 0 && ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN);
}

::testing::AssertionResult EngineHarness::sendBytes(const std::string& bytes, std::chrono::milliseconds timeout)
{
    return sendBytesUntil(bytes, deadlineAfter(timeout));
}

::testing::AssertionResult EngineHarness::sendBytesUntil(const std::string& bytes, Clock::time_point deadline)
{
    const int fd = m_pipes[In].connection.get();
    if (fd < 0)
        return ::testing::AssertionFailure() << "the input pipe is not open";
    std::size_t done = 0;
    // Keeps writing until every byte is out. A short write continues from `done`. On EAGAIN or
    // EINTR it polls for room until the deadline.
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote > 0) {
            done += static_cast<std::size_t>(wrote);
            continue;
        }
        if (wrote < 0 && errno != EAGAIN && errno != EINTR)
            return ::testing::AssertionFailure() << "write to the input pipe: " << std::strerror(errno);
        pollfd entry{fd, POLLOUT, 0};
        // A poll result of 0 means the deadline passed. Any other result loops back to write,
        // where a closed reader shows up as a write error.
        if (::poll(&entry, 1, pollTimeout(deadline)) == 0)
            return ::testing::AssertionFailure() << "the engine does not read its input (" << done << " of "
                                                 << bytes.size() << " bytes written)";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult EngineHarness::send(const std::string& payload, std::chrono::milliseconds timeout)
{
    return sendBytes(engineFrame(payload), timeout);
}

::testing::AssertionResult EngineHarness::waitReadable(int fd, Clock::time_point deadline)
{
    pollfd entry{fd, POLLIN, 0};
    // EINTR counts as success so the caller simply reads again; the next poll still honours the
    // deadline.
    const int ready = ::poll(&entry, 1, pollTimeout(deadline));
    if (ready > 0)
        return ::testing::AssertionSuccess();
    if (ready == 0)
        return ::testing::AssertionFailure() << "timed out";
    if (errno == EINTR)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "poll: " << std::strerror(errno);
}

::testing::AssertionResult EngineHarness::readBytes(std::string& bytes, std::size_t size,
                                                    std::chrono::milliseconds timeout, Pipe pipe)
{
    return readBytesUntil(bytes, size, deadlineAfter(timeout), pipe);
}

::testing::AssertionResult EngineHarness::readBytesUntil(std::string& bytes, std::size_t size,
                                                         Clock::time_point deadline, Pipe pipe)
{
    bytes.clear();
    const int fd = m_pipes[pipe].connection.get();
    if (fd < 0)
        return ::testing::AssertionFailure() << "the " << pipeName(pipe) << " pipe is not open";
    while (bytes.size() < size) {
        char buffer[65536];
        // Reads no more than is still missing, so the bytes of the next frame stay in the pipe.
        const std::size_t want = std::min(sizeof buffer, size - bytes.size());
        const ssize_t got = ::read(fd, buffer, want);
        if (got > 0) {
            bytes.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        // End of file before `size` bytes arrived means the child closed the pipe or exited, so
        // its description and output tail are added.
        if (got == 0)
            return ::testing::AssertionFailure() << "the " << pipeName(pipe) << " pipe closed after " << bytes.size()
                                                 << " of " << size << " bytes; " << m_process.describe();
        if (errno != EAGAIN && errno != EINTR)
            return ::testing::AssertionFailure()
                   << "read from the " << pipeName(pipe) << " pipe: " << std::strerror(errno);
        if (auto ready = waitReadable(fd, deadline); !ready)
            return ready << " reading the " << pipeName(pipe) << " pipe (" << bytes.size() << " of " << size
                         << " bytes)";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult EngineHarness::readFrame(std::string& payload, std::chrono::milliseconds timeout,
                                                    Pipe pipe)
{
    return readFrame(payload, deadlineAfter(timeout), pipe);
}

::testing::AssertionResult EngineHarness::readFrame(std::string& payload, Clock::time_point deadline, Pipe pipe)
{
    std::string length;
    if (auto got = readBytesUntil(length, 4, deadline, pipe); !got)
        return got;
    std::uint32_t size = 0;
    // Decodes the little-endian length that engineFrame writes; for example, the bytes 0x05 0x00
    // 0x00 0x00 announce a 5-byte payload. The header and the payload share one deadline.
    for (int i = 0; i < 4; ++i)
        size |= static_cast<std::uint32_t>(static_cast<unsigned char>(length[i])) << (8 * i);
    return readBytesUntil(payload, size, deadline, pipe);
}

::testing::AssertionResult EngineHarness::readFrameAfterLogs(std::string& payload, std::chrono::milliseconds timeout)
{
    const auto deadline = deadlineAfter(timeout);
    // Log frames are read and dropped. On success, payload holds the first frame that is not a log
    // event.
    for (;;) {
        if (auto got = readFrame(payload, deadline, Out); !got)
            return got;
        if (!isLogEvent(payload))
            return ::testing::AssertionSuccess();
    }
}

bool EngineHarness::isQuiet(std::chrono::milliseconds time, Pipe pipe)
{
    const int fd = m_pipes[pipe].connection.get();
    pollfd entry{fd, POLLIN, 0};
    // True only when the pipe is open and nothing, not even end of file, becomes readable within
    // `time`. A poll error counts as not quiet.
    return fd >= 0 && ::poll(&entry, 1, static_cast<int>(time.count())) == 0;
}

::testing::AssertionResult EngineHarness::readEnd(std::chrono::milliseconds timeout, Pipe pipe)
{
    // Drains the pipe until end of file. Any bytes still there count as a failure, so success
    // means the child closed this pipe with nothing more to say.
    const int fd = m_pipes[pipe].connection.get();
    if (fd < 0)
        return ::testing::AssertionFailure() << "the " << pipeName(pipe) << " pipe is not open";
    const auto deadline = deadlineAfter(timeout);
    std::string left;
    for (;;) {
        char buffer[4096];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0)
            break;
        if (got > 0) {
            left.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (errno != EAGAIN && errno != EINTR)
            return ::testing::AssertionFailure()
                   << "read from the " << pipeName(pipe) << " pipe: " << std::strerror(errno);
        if (auto ready = waitReadable(fd, deadline); !ready)
            return ready << " waiting for the end of the " << pipeName(pipe) << " pipe";
    }
    if (!left.empty())
        return ::testing::AssertionFailure() << left.size() << " bytes left on the " << pipeName(pipe) << " pipe";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult EngineHarness::request(const std::string& payload, std::string& answer,
                                                  std::vector<std::string>* events, std::chrono::milliseconds timeout)
{
    // The answer is cleared first so that it stays empty on any failure.
    answer.clear();
    const auto deadline = deadlineAfter(timeout);
    if (auto sent = sendBytesUntil(engineFrame(payload), deadline); !sent)
        return sent;
    for (;;) {
        std::string frame;
        if (auto got = readFrame(frame, deadline, Out); !got)
            return got << " (waiting for the answer to " << payload << ")";
        // The first frame that is not an event is taken as the answer. Events before it are
        // appended in order when `events` is given and dropped otherwise.
        if (!isEngineEvent(frame)) {
            answer = frame;
            return ::testing::AssertionSuccess();
        }
        if (events)
            events->push_back(frame);
    }
}

void EngineHarness::closeInput()
{
    // Closing the input connection gives the child end of file on its input.
    m_pipes[In].connection.reset();
}

::testing::AssertionResult EngineHarness::discardOutputUntilEnd(Clock::time_point deadline)
{
    // Both output pipes are polled together, so the child is never blocked on one full pipe while
    // the other is being read. A pipe leaves the poll set (fd -1, which poll passes over) once it
    // reaches end of file or a hard error.
    pollfd ends[2] = {{m_pipes[Out].connection.get(), POLLIN, 0}, {m_pipes[Error].connection.get(), POLLIN, 0}};
    while (ends[0].fd >= 0 || ends[1].fd >= 0) {
        const int ready = ::poll(ends, 2, pollTimeout(deadline));
        if (ready < 0 && errno != EINTR)
            return ::testing::AssertionFailure() << "poll: " << std::strerror(errno);
        // A return of 0 means the deadline passed while a pipe was still open.
        if (ready == 0)
            return ::testing::AssertionFailure() << "the output pipes did not end in time: " << m_process.describe();
        for (pollfd& end : ends) {
            if (end.fd < 0 || !end.revents)
                continue;
            char buffer[65536];
            const ssize_t got = ::read(end.fd, buffer, sizeof buffer);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
                end.fd = -1; // ended: poll passes over it from now on
        }
    }
    return ::testing::AssertionSuccess();
}

std::optional<int> EngineHarness::waitForExit(std::chrono::milliseconds timeout)
{
    return m_process.waitForExit(timeout);
}

} // namespace HV::Test

namespace HV {
namespace Test {

// Writes a five-byte "engine" file and a listing in unzip -l format that names that one file with
// the same length.
bool installFakeVersion(const std::string& folder)
{
    return writeTextFile(folder + "/engine", "12345") &&
           writeTextFile(folder + "/filelist.txt",
                         "Archive:  HalvoSoftphone-Win.zip\n"
                         "  Length      Date    Time    Name\n"
                         "---------  ---------- -----   ----\n"
                         "        5  2026-01-01 00:00   engine\n"
                         "---------                     -------\n"
                         "        5                     1 file\n");
}

} // namespace Test
} // namespace HV
