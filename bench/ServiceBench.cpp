// The relay through the service: a WebSocket client on port 8083 sends
// property reads to an engine on one channel and waits for each answer
// (round trip percentiles and requests per second, one at a time and with a
// window of requests in flight); the time from a new channel's first message
// to its first answer (the engine's start); the same property reads written
// straight into an engine's pipes; and the service's and engines' resident
// memory. Each figure is printed beside its floor measured in the same run: a
// plain Beast WebSocket echo plus a plain framed pipe round trip for the
// relay, a bare posix_spawn of a program that writes one frame for the
// engine's start. The same property reads from Debian's Python websockets
// client, in blocks alternating with that client against a plain Beast
// WebSocket echo. The service's CPU time per request is printed beside the
// CPU time the echoing sides of the relay floor spend per round trip. The
// service runs with its default logging, in a network namespace of the
// bench's own when allowed.
// Run: build/bin/service-bench [requests]
// HV_BENCH_RELOADS=<n> adds n pages that each ask on a channel of their own
// and close, then a new page's channel (answered or refused).
// HV_BENCH_SERVICE=<program> runs that service program instead of this
// build's (another build of it, or a script that execs it under a profiler),
// and waits for its end up to 30 minutes.

#include "HVBuildTree.h"
#include "HVBenchMain.h"
#include "HVBenchMemory.h"
#include "HVBenchNetwork.h"
#include "HVBenchPython.h"
#include "HVBenchSupport.h"
#include "HVServiceTestSupport.h"
#include "HVTestChildProcess.h"
#include "HVTestEngineHarness.h"
#include "HVTestFiles.h"

#include <signal.h>

#include <cstdlib>
#include <optional>

namespace {

using namespace HV::Bench;

int run(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    const int requests = argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000;

    ServiceRoot bench;
    bench.prepare();

    // Floors of this machine, this run.
    const RelayFloor relayFloor = printRelayFloor(requests, "bench");
    std::vector<double> spawn = spawnFloor(20);
    printPercentiles("floor: posix_spawn to one frame", spawn);
    // HV_BENCH_NO_SERVICE_LOG=1: a file where the service's log folder would
    // be, so that the service runs without its log (the engines still log).
    const bool noServiceLog = std::getenv("HV_BENCH_NO_SERVICE_LOG") != nullptr;
    if (noServiceLog)
        HV::Test::writeTextFile(bench.logFolder("HalvoSoftphoneService"), "");

    // The engine alone, straight through its pipes.
    {
        HV::Test::EngineHarness engine;
        bench.startEngine(engine);
        std::string answer;
        std::vector<double> samples;
        for (int i = 0; i < requests; ++i) {
            const auto start = Clock::now();
            if (const auto asked = engine.request(versionRequest(std::to_string(i)), answer); !asked)
                throw Failure("the engine does not answer: " + firstLineOf(asked.message()));
            samples.push_back(microseconds(Clock::now() - start));
        }
        printPercentiles("engine pipes round trip", samples);
    }

    const char* otherService = std::getenv("HV_BENCH_SERVICE");
    bench.startService(otherService && *otherService ? otherService : HV::Test::builtFile(HV_SERVICE_PROGRAM));
    HV::Test::EngineHarness& service = bench.service;

    Page page;
    // Engine start: each new channel's first message to its answer.
    std::vector<double> starts;
    for (int i = 0; i < 10; ++i) {
        const std::string channel = "start" + std::to_string(i);
        const auto begin = Clock::now();
        page.write(channel + "|" + versionRequest("s"));
        page.readAnswer("s");
        starts.push_back(microseconds(Clock::now() - begin));
    }
    printPercentiles("new channel: first message to answer", starts);
    std::printf("%-40s %8.1f x the spawn floor (p50s)\n", "", percentileOf(starts, 0.5) / percentileOf(spawn, 0.5));

    // Warm-up, then one request at a time.
    for (int i = 0; i < 200; ++i) {
        page.write("bench|" + versionRequest("w" + std::to_string(i)));
        page.readAnswer("w" + std::to_string(i));
    }
    const std::vector<pid_t> engines = HV::Test::childProcesses(service.pid(), bench.engineProgram);
    const std::optional<double> serviceCpu = cpuSeconds(service.pid());
    const std::optional<double> engineCpu = cpuSeconds(engines);

    std::vector<double> samples;
    const auto begin = Clock::now();
    for (int i = 0; i < requests; ++i) {
        const std::string id = std::to_string(i);
        const auto start = Clock::now();
        page.write("bench|" + versionRequest(id));
        page.readAnswer(id);
        samples.push_back(microseconds(Clock::now() - start));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    printPercentiles("service round trip (one at a time)", samples);
    std::printf("%-40s %8.1f x the relay floor (p50s)\n", "", percentileOf(samples, 0.5) / relayFloor.p50);
    std::printf("%-36s %8.0f requests/s\n", "one at a time", requests / seconds);

    bench.expectServiceRunning();
    const std::optional<double> serviceCpuPerRequest = cpuPerRequest(serviceCpu, cpuSeconds(service.pid()), requests);
    const std::optional<double> engineCpuPerRequest = cpuPerRequest(engineCpu, cpuSeconds(engines), requests);
    std::printf("%-36s service %s   engines %s\n", "CPU per request", cpuText(serviceCpuPerRequest).c_str(),
                cpuText(engineCpuPerRequest).c_str());
    if (serviceCpuPerRequest)
        std::printf("%-40s %8.1f x the floor's echoing CPU (%.1f us)\n", "", *serviceCpuPerRequest / relayFloor.cpuPerRequest,
                    relayFloor.cpuPerRequest);

    // A window of 32 requests in flight.
    const int window = 32;
    const auto pipelined = Clock::now();
    int sent = 0;
    int answered = 0;
    while (answered < requests) {
        while (sent < requests && sent - answered < window) {
            page.write("bench|" + versionRequest("p" + std::to_string(sent)));
            ++sent;
        }
        page.readAnswer("p" + std::to_string(answered));
        ++answered;
    }
    std::printf("%-36s %8.0f requests/s\n", "window of 32",
                requests / std::chrono::duration<double>(Clock::now() - pipelined).count());

    // The same reads from Debian's Python client, in blocks alternating with
    // that client against a plain Beast WebSocket echo (its floor), so that
    // both figures see the same moments of a shared machine. It speaks on the
    // page's channel, so the service closes the page's older session: it
    // comes last.
    {
        WebSocketEcho echo;
        const std::string python = runPythonClient(
            HV::Test::sourceFile(HV_WEB_SOCKET_CLIENT_SCRIPT), "ws://127.0.0.1:8083/",
            {"--requests", std::to_string(requests), "--origin", kPageOrigin, "--floor-url",
             "ws://127.0.0.1:" + std::to_string(echo.port()) + "/"});
        std::printf("%-40s p50 %8.1f us   p99 %8.1f us\n", "floor: Python client, Beast echo",
                    pythonFigure(python, "floor-request-p50-us"), pythonFigure(python, "floor-request-p99-us"));
        std::printf("%-40s p50 %8.1f us   p99 %8.1f us\n", "Python client round trip (one at a time)",
                    pythonFigure(python, "request-p50-us"), pythonFigure(python, "request-p99-us"));
        std::printf("%-40s %8.1f x the Python floor (p50s)\n", "",
                    pythonFigure(python, "request-p50-us") / pythonFigure(python, "floor-request-p50-us"));
    }

    bench.expectServiceRunning();
    long enginesKiB = 0;
    for (pid_t pid : HV::Test::childProcesses(service.pid(), bench.engineProgram))
        enginesKiB += residentKiB(pid);
    std::printf("%-40s service %6ld KiB   engines %6ld KiB (%zu)\n", "resident memory (VmRSS)",
                residentKiB(service.pid()), enginesKiB, engines.size());

    const std::string logs = HV::Test::readLogFolder(bench.logFolder("HalvoSoftphoneService"));
    std::printf("%-36s %8.0f bytes/request (whole run)\n", "service log", static_cast<double>(logs.size()) /
                                                                             (3 * requests + 210));

    // HV_BENCH_RELOADS=<n>: n pages in turn connect, ask on a channel of their
    // own and close (a page that reloads with a fresh channel name), then a
    // new page asks on a new channel: answered, or refused at the engine bound.
    const char* reloadsText = std::getenv("HV_BENCH_RELOADS");
    if (const int reloads = reloadsText ? std::atoi(reloadsText) : 0; reloads > 0) {
        const std::string refusal = "unable to start softphone";
        int refused = 0;
        const auto begin = Clock::now();
        for (int i = 0; i < reloads; ++i) {
            Page reloading(std::chrono::seconds(60));
            reloading.write("reload" + std::to_string(i) + "|" + versionRequest("r"));
            refused += reloading.read().find(refusal) != std::string::npos;
            reloading.close();
        }
        const double cycles = std::chrono::duration<double>(Clock::now() - begin).count();
        Page fresh(std::chrono::seconds(60));
        const auto asked = Clock::now();
        fresh.write("fresh|" + versionRequest("f"));
        const bool answered = fresh.read().find(refusal) == std::string::npos;
        std::printf("%-36s %d cycles in %.1f s (%d refused); then a new channel %s in %.1f ms, %zu engines\n",
                    "reloading pages", reloads, cycles, refused, answered ? "answered" : "refused",
                    microseconds(Clock::now() - asked) / 1000.0,
                    HV::Test::childProcesses(service.pid(), bench.engineProgram).size());
    }
    // The service's stop, waited for: a service under a profiler
    // (HV_BENCH_SERVICE) writes its profile as it ends, in as long as that
    // takes on a loaded machine, and a kill would cut it short.
    service.closeInput();
    const bool profiled = otherService && *otherService;
    const std::chrono::milliseconds patience = profiled ? std::chrono::minutes(30) : HV::Test::EngineHarness::kTimeout;
    if (!service.waitForExit(patience))
        throw Failure("the service did not end within " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(patience).count()) +
                      " s of its input's close");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (writeOneFrameIfAsked(argc, argv))
        return 0;
    if (!ownServicePort())
        return 1;
    return runBenchmark("service-bench", [&] { return run(argc, argv); });
}
