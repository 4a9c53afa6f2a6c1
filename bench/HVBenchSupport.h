#pragma once

// Shared pieces of the relay benchmarks: a page (a plain synchronous Beast
// WebSocket client of the service), the suite of a run, percentiles, CPU
// time and the floors every figure is printed beside: a plain Beast WebSocket
// echo and a plain framed pipe round trip in this process, and a bare
// posix_spawn of this program writing one frame.

#include "HVBenchWords.h"
#include "HVServiceTestSupport.h"
#include "HVTestEngineHarness.h"
#include "HVTestTempDir.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace HV::Bench {

using Clock = std::chrono::steady_clock;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

inline double microseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::micro>(duration).count();
}

// Nearest-rank-below percentile of samples (sorted in place).
inline double percentileOf(std::vector<double>& samples, double share)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<std::size_t>(share * static_cast<double>(samples.size() - 1))];
}

inline void printPercentiles(const std::string& name, std::vector<double> samples)
{
    if (samples.empty())
        return;
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
    std::printf("%-40s p50 %8.1f us   p99 %8.1f us   min %8.1f us   (%zu samples)\n", name.c_str(), at(0.5),
                at(0.99), samples.front(), samples.size());
}

// CPU seconds a process has used so far, all its threads (ended ones too),
// to the nanosecond: /proc/<pid>/stat counts in clock ticks of 10 ms, more
// than the whole share of an engine in a short run. None when the process
// cannot be read.
inline std::optional<double> cpuSeconds(pid_t pid)
{
    clockid_t clock{};
    timespec time{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &time) != 0)
        return std::nullopt;
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

// The CPU seconds of several processes together; none when there are none
// or one cannot be read.
inline std::optional<double> cpuSeconds(const std::vector<pid_t>& pids)
{
    if (pids.empty())
        return std::nullopt;
    double total = 0;
    for (pid_t pid : pids) {
        const std::optional<double> used = cpuSeconds(pid);
        if (!used)
            return std::nullopt;
        total += *used;
    }
    return total;
}

// Microseconds of CPU per request between two readings; none when either
// is missing.
inline std::optional<double> cpuPerRequest(std::optional<double> before, std::optional<double> after, double requests)
{
    if (!before || !after || requests <= 0)
        return std::nullopt;
    return (*after - *before) * 1e6 / requests;
}

// A CPU figure in microseconds, or why there is none.
inline std::string cpuText(std::optional<double> microseconds)
{
    if (!microseconds)
        return "not measured (the process could not be read)";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f us", *microseconds);
    return text;
}

// A property read of the softphone object.
inline std::string versionRequest(const std::string& id)
{
    return R"({"id":")" + id + R"(","hostId":"h1","request":{"objectId":"softphone","attrName":"version","verb":"get"}})";
}

const char* const kPageOrigin = "chrome-extension://nafimhdkiodemakgcoikbehmemggmmgj";

// A page: a plain synchronous WebSocket client of the service on port 8083.
class Page {
public:
    // A read that waits longer than readTimeout throws (zero: no bound).
    // receiveBuffer, when given, is the socket's receive buffer (SO_RCVBUF).
    explicit Page(std::chrono::milliseconds readTimeout = std::chrono::milliseconds(0), std::uint16_t port = 8083,
                  int receiveBuffer = 0)
        : m_stream(m_io)
    {
        m_stream.next_layer().open(tcp::v4());
        if (receiveBuffer > 0)
            m_stream.next_layer().set_option(boost::asio::socket_base::receive_buffer_size(receiveBuffer));
        m_stream.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        m_stream.next_layer().set_option(tcp::no_delay(true));
        if (readTimeout.count() > 0) {
            timeval bound{};
            bound.tv_sec = static_cast<time_t>(readTimeout.count() / 1000);
            bound.tv_usec = static_cast<suseconds_t>(readTimeout.count() % 1000 * 1000);
            ::setsockopt(m_stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        }
        m_stream.read_message_max(64u * 1024 * 1024);
        m_stream.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& request) { request.set(boost::beast::http::field::origin, kPageOrigin); }));
        m_stream.handshake("127.0.0.1:" + std::to_string(port), "/");
        m_stream.text(true);
    }

    void write(const std::string& text) { m_stream.write(boost::asio::buffer(text)); }

    std::string read()
    {
        boost::beast::flat_buffer buffer;
        m_stream.read(buffer);
        return boost::beast::buffers_to_string(buffer.data());
    }

    // Reads until the answer to request id (events are skipped) and returns it.
    std::string readAnswer(const std::string& id)
    {
        const std::string marker = R"("id":")" + id + "\"";
        for (;;) {
            std::string text = read();
            // The service's error for the channel (no engine, or a message
            // dropped): no answer will come.
            if (text.find(R"("native app disconnected")") != std::string::npos)
                throw Failure(withServiceWords("the service answered request " + id + " with an error: " + text));
            if (text.find(marker) != std::string::npos && text.find("\"event\"") == std::string::npos)
                return text;
        }
    }

    // The closing handshake.
    void close() { m_stream.close(websocket::close_code::normal); }

    // Ends a read that waits, from another thread.
    void abort() { ::shutdown(m_stream.next_layer().native_handle(), SHUT_RDWR); }

private:
    boost::asio::io_context m_io;
    websocket::stream<tcp::socket> m_stream;
};

// The first line of a text (a harness's failure, before the output it quotes).
inline std::string firstLineOf(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

// The suite of a run: a service (and its engines) with their folders and
// environment under a temporary root, the engine installed as version
// kVersion. What stops the suite from starting ends the run with the words
// of the program that would not start (see HVBenchWords.h).
struct ServiceRoot {
    static constexpr const char* kVersion = "12.5.4";

    HV::Test::TempDir root{"hv-bench"};
    std::map<std::string, std::optional<std::string>> environment;
    std::string engineProgram;
    HV::Test::EngineHarness service;

    // Makes the folders, installs `engine` and sets the environment; throws
    // Failure when the engine cannot be installed.
    void prepare(const std::string& engine = HV::Test::builtEngine())
    {
        for (const char* folder : {"run", "logs", "bin", "data", "home"})
            root.makeFolder(folder);
        if (!HV::Test::installEngine(root.file("bin"), kVersion, engine))
            throw Failure("cannot install the engine " + engine + " in " + root.file("bin"));
        engineProgram = root.file("bin") + "/" + kVersion + "/HalvoSoftphone";
        environment = {{"XDG_RUNTIME_DIR", root.file("run")}, {"HV_SOFTPHONE_LOG_DIR", root.file("logs")},
                       {"__HV_PRODUCT_BIN_DIR", root.file("bin")}, {"XDG_DATA_HOME", root.file("data")},
                       {"HOME", root.file("home")},           {"HV_SOFTPHONE_CI", "1"}};
    }

    // The log folder of a program of the suite (its name), as the
    // environment sets it.
    std::string logFolder(const std::string& name) const
    {
        const auto logs = environment.find("HV_SOFTPHONE_LOG_DIR");
        return (logs != environment.end() && logs->second ? *logs->second : root.file("logs")) + "/" + name;
    }

    // Starts the service program with this environment as its parent and
    // reads its first status; throws Failure, with what the service said,
    // when it does not start. From then on, a page that the service answers
    // with "unable to start softphone" ends the run with the service's words.
    void startService(const std::string& program)
    {
        HV::Test::EngineHarness::Options options;
        options.program = program;
        options.environment = environment;
        options.outputPath = root.file("service-output.txt");
        std::string status;
        ::testing::AssertionResult started = service.start(options);
        if (started)
            started = service.readFrame(status);
        if (!started) {
            service.process().stop();
            throw Failure("cannot start the service: " + firstLineOf(started.message()) +
                          "; the service said: " + programWords(options.outputPath, logFolder("HalvoSoftphoneService")));
        }
        m_words = std::make_unique<ServiceWords>(service, options.outputPath, logFolder("HalvoSoftphoneService"));
    }

    // Starts an engine driven straight through its pipes, in the folder of
    // its program as the service starts its engines, so that its working
    // folder for the channel "bench-direct" is made there, never where the
    // benchmark was started. Throws Failure, with what the engine said, when
    // it does not start.
    void startEngine(HV::Test::EngineHarness& engine) const
    {
        HV::Test::EngineHarness::Options options;
        options.program = engineProgram;
        options.workingDirectory = std::filesystem::path(engineProgram).parent_path().string();
        options.environment = environment;
        options.environment["__HV_SOFTPHONE_IDENTIFIER"] = "bench-direct";
        options.outputPath = root.file("engine-output.txt");
        if (const ::testing::AssertionResult started = engine.start(options); !started) {
            engine.process().stop();
            throw Failure("cannot start the engine: " + firstLineOf(started.message()) +
                          "; the engine said: " + programWords(options.outputPath, logFolder("HalvoSoftphone")));
        }
    }

    // Throws Failure, with what the service said, once the service has
    // ended: what is read of it from then on would be no figure.
    void expectServiceRunning()
    {
        if (!service.process().running())
            throw Failure("the service ended during the run; the service said: " +
                          (m_words ? m_words->said() : std::string("nothing")));
    }

private:
    std::unique_ptr<ServiceWords> m_words;
};

// --- Floors ---------------------------------------------------------------

// CPU seconds the calling thread has used so far.
inline double threadCpuSeconds()
{
    timespec time{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

// Round trips of one side of a floor, in microseconds, and the CPU seconds the
// echoing side spent on them.
struct EchoRun {
    std::vector<double> samples;
    double echoCpuSeconds = 0;
};

// A plain Beast WebSocket echo server on a loopback port of its own: one
// connection, served synchronously by a thread of its own until the peer
// closes.
class WebSocketEcho {
public:
    WebSocketEcho()
        : m_acceptor(m_io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0))
        , m_port(m_acceptor.local_endpoint().port())
        , m_thread([this] { serve(); })
    {
    }
    ~WebSocketEcho() { finish(); }
    WebSocketEcho(const WebSocketEcho&) = delete;
    WebSocketEcho& operator=(const WebSocketEcho&) = delete;

    std::uint16_t port() const { return m_port; }

    // Waits until the connection has ended (no longer for one never made);
    // the CPU seconds the thread spent serving it.
    double finish()
    {
        if (m_thread.joinable()) {
            ::shutdown(m_acceptor.native_handle(), SHUT_RDWR);
            m_thread.join();
        }
        return m_cpuSeconds;
    }

private:
    void serve()
    {
        tcp::socket socket(m_io);
        boost::system::error_code error;
        m_acceptor.accept(socket, error);
        if (error)
            return;
        socket.set_option(tcp::no_delay(true));
        websocket::stream<tcp::socket> stream(std::move(socket));
        stream.accept(error);
        const double start = threadCpuSeconds();
        while (!error) {
            boost::beast::flat_buffer buffer;
            stream.read(buffer, error);
            if (error)
                break;
            stream.text(stream.got_text());
            stream.write(buffer.data(), error);
        }
        m_cpuSeconds = threadCpuSeconds() - start;
    }

    boost::asio::io_context m_io;
    tcp::acceptor m_acceptor;
    const std::uint16_t m_port;
    double m_cpuSeconds = 0;
    std::thread m_thread;
};

// Round trips of a plain Beast WebSocket echo over loopback (one thread each
// side, synchronous).
inline EchoRun webSocketEchoFloor(int requests, const std::string& message)
{
    WebSocketEcho echo;
    EchoRun run;
    {
        boost::asio::io_context clientIo;
        websocket::stream<tcp::socket> client(clientIo);
        client.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), echo.port()));
        client.next_layer().set_option(tcp::no_delay(true));
        client.handshake("127.0.0.1", "/");
        client.text(true);
        for (int i = 0; i < requests; ++i) {
            const auto start = Clock::now();
            client.write(boost::asio::buffer(message));
            boost::beast::flat_buffer buffer;
            client.read(buffer);
            run.samples.push_back(microseconds(Clock::now() - start));
        }
        boost::system::error_code ignored;
        client.close(websocket::close_code::normal, ignored);
    }
    run.echoCpuSeconds = echo.finish();
    return run;
}

inline bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

inline bool readAll(int fd, char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A 4-byte little-endian length, then the payload: the engine's framing.
inline std::string frame(const std::string& payload)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<char>((payload.size() >> (8 * i)) & 0xff);
    return bytes + payload;
}

inline bool readFrame(int fd, std::string& payload)
{
    unsigned char length[4];
    if (!readAll(fd, reinterpret_cast<char*>(length), 4))
        return false;
    const std::size_t size = length[0] | length[1] << 8 | length[2] << 16 | static_cast<std::size_t>(length[3]) << 24;
    payload.resize(size);
    return readAll(fd, payload.data(), size);
}

// Round trips of a framed message through a Unix socket pair to a thread
// that echoes it.
inline EchoRun framedPipeFloor(int requests, const std::string& message)
{
    EchoRun run;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return run;
    std::thread echo([fd = ends[1], &run] {
        const double start = threadCpuSeconds();
        std::string payload;
        while (readFrame(fd, payload)) {
            const std::string bytes = frame(payload);
            if (!writeAll(fd, bytes.data(), bytes.size()))
                break;
        }
        run.echoCpuSeconds = threadCpuSeconds() - start;
    });
    const std::string bytes = frame(message);
    std::string answer;
    for (int i = 0; i < requests; ++i) {
        const auto start = Clock::now();
        if (!writeAll(ends[0], bytes.data(), bytes.size()) || !readFrame(ends[0], answer))
            break;
        run.samples.push_back(microseconds(Clock::now() - start));
    }
    ::shutdown(ends[0], SHUT_RDWR);
    echo.join();
    ::close(ends[0]);
    ::close(ends[1]);
    return run;
}

// The relay's floor: the median round trip and the echoing sides' CPU time
// per round trip, in microseconds.
struct RelayFloor {
    double p50 = 0;
    double cpuPerRequest = 0;
};

// Measures and prints the relay's floor: a Beast WebSocket echo of a channel
// message plus a framed pipe round trip of its body.
inline RelayFloor printRelayFloor(int requests, const std::string& channel)
{
    EchoRun echo = webSocketEchoFloor(requests, channel + "|" + versionRequest("0"));
    EchoRun pipe = framedPipeFloor(requests, versionRequest("0"));
    printPercentiles("floor: Beast WebSocket echo", echo.samples);
    printPercentiles("floor: framed pipe round trip", pipe.samples);
    RelayFloor floor;
    floor.p50 = percentileOf(echo.samples, 0.5) + percentileOf(pipe.samples, 0.5);
    floor.cpuPerRequest = (echo.echoCpuSeconds + pipe.echoCpuSeconds) * 1e6 / requests;
    std::printf("%-40s p50 %8.1f us   echoing CPU %6.1f us per round trip\n", "floor: relay (echo + pipe)",
                floor.p50, floor.cpuPerRequest);
    return floor;
}

// The argument that makes a bench program write one frame to its output and end.
const char* const kWriteOneFrame = "--write-one-frame";

// Call first in main: true when this run is the spawn floor's child.
inline bool writeOneFrameIfAsked(int argc, char** argv)
{
    if (argc < 2 || std::strcmp(argv[1], kWriteOneFrame) != 0)
        return false;
    const std::string bytes = frame("ready");
    writeAll(1, bytes.data(), bytes.size());
    return true;
}

// A bare posix_spawn of this program, from the spawn to its one frame on a
// pipe, in microseconds.
inline std::vector<double> spawnFloor(int runs)
{
    std::vector<double> samples;
    for (int i = 0; i < runs; ++i) {
        int output[2];
        if (::pipe2(output, O_CLOEXEC) != 0)
            break;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        char self[] = "/proc/self/exe";
        char argument[64];
        std::snprintf(argument, sizeof argument, "%s", kWriteOneFrame);
        char* argv[] = {self, argument, nullptr};
        const auto start = Clock::now();
        pid_t pid = 0;
        const int failed = ::posix_spawn(&pid, self, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(output[1]);
        std::string payload;
        const bool got = !failed && readFrame(output[0], payload);
        if (got)
            samples.push_back(microseconds(Clock::now() - start));
        ::close(output[0]);
        if (!failed)
            ::waitpid(pid, nullptr, 0);
        if (!got)
            break;
    }
    return samples;
}

} // namespace HV::Bench
