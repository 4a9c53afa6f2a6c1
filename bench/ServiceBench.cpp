// The relay through the service: a WebSocket client on port 8083 sends
// property reads to an engine on one channel and waits for each answer
// (round trip percentiles and requests per second, one at a time and with a
// window of requests in flight); the time from a new channel's first message
// to its first answer (the engine's start); and, for comparison, the same
// property reads written straight into an engine's pipes. The service runs
// with its default logging, in a network namespace of the bench's own when
// allowed. Run: build/bin/service-bench [requests]

#include "HVBenchPage.h"
#include "HVServiceTestSupport.h"
#include "HVTestEngineHarness.h"
#include "HVTestFiles.h"
#include "HVTestTempDir.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using HV::Bench::Page;

double microseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::micro>(duration).count();
}

void printPercentiles(const std::string& name, std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
    std::printf("%-36s p50 %8.1f us   p99 %8.1f us   min %8.1f us   (%zu samples)\n", name.c_str(), at(0.5), at(0.99),
                samples.front(), samples.size());
}

// CPU seconds a process has used so far.
double cpuSeconds(pid_t pid)
{
    std::string stat;
    FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!file)
        return 0;
    char buffer[4096];
    const std::size_t size = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    stat.assign(buffer, size);
    const std::size_t close = stat.rfind(')');
    unsigned long utime = 0;
    unsigned long stime = 0;
    // Fields after the name: state is field 3, utime 14, stime 15.
    std::sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string request(const std::string& id)
{
    return R"({"id":")" + id + R"(","hostId":"h1","request":{"objectId":"softphone","attrName":"version","verb":"get"}})";
}

} // namespace

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    const int requests = argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000;
    if (!HV::Test::enterPrivateNetwork())
        std::cerr << "no network namespace of its own: using port 8083 of the machine" << std::endl;

    HV::Test::TempDir root("hv-service-bench");
    for (const char* folder : {"run", "logs", "bin", "data", "home"})
        root.makeFolder(folder);
    if (!HV::Test::installEngine(root.file("bin"), "12.5.4")) {
        std::cerr << "cannot install the engine" << std::endl;
        return 1;
    }
    // HV_BENCH_NO_SERVICE_LOG=1: a file where the service's log folder would
    // be, so that the service runs without its log (the engines still log).
    const bool noServiceLog = std::getenv("HV_BENCH_NO_SERVICE_LOG") != nullptr;
    if (noServiceLog)
        HV::Test::writeTextFile(root.file("logs") + "/HalvoSoftphoneService", "");
    const std::map<std::string, std::optional<std::string>> environment = {
        {"XDG_RUNTIME_DIR", root.file("run")}, {"HV_SOFTPHONE_LOG_DIR", root.file("logs")},
        {"__HV_PRODUCT_BIN_DIR", root.file("bin")}, {"XDG_DATA_HOME", root.file("data")},
        {"HOME", root.file("home")},           {"HV_SOFTPHONE_CI", "1"}};

    // The engine alone, straight through its pipes.
    {
        HV::Test::EngineHarness engine;
        HV::Test::EngineHarness::Options options;
        options.program = root.file("bin") + "/12.5.4/HalvoSoftphone";
        options.environment = environment;
        options.environment["__HV_SOFTPHONE_IDENTIFIER"] = "bench-direct";
        if (!engine.start(options)) {
            std::cerr << "cannot start the engine" << std::endl;
            return 1;
        }
        std::string answer;
        std::vector<double> samples;
        for (int i = 0; i < requests; ++i) {
            const auto start = Clock::now();
            if (!engine.request(request(std::to_string(i)), answer)) {
                std::cerr << "the engine does not answer" << std::endl;
                return 1;
            }
            samples.push_back(microseconds(Clock::now() - start));
        }
        printPercentiles("engine pipes round trip", samples);
    }

    HV::Test::EngineHarness service;
    HV::Test::EngineHarness::Options options;
    options.program = HV_SERVICE_PROGRAM;
    options.environment = environment;
    if (!service.start(options)) {
        std::cerr << "cannot start the service" << std::endl;
        return 1;
    }
    std::string status;
    service.readFrame(status);

    Page page;
    // Engine start: each new channel's first message to its answer.
    std::vector<double> starts;
    for (int i = 0; i < 10; ++i) {
        const std::string channel = "start" + std::to_string(i);
        const auto begin = Clock::now();
        page.write(channel + "|" + request("s"));
        page.readAnswer("s");
        starts.push_back(microseconds(Clock::now() - begin));
    }
    printPercentiles("new channel: first message to answer", starts);

    // Warm-up, then one request at a time.
    for (int i = 0; i < 200; ++i) {
        page.write("bench|" + request("w" + std::to_string(i)));
        page.readAnswer("w" + std::to_string(i));
    }
    const std::vector<pid_t> engines = HV::Test::childProcesses(service.pid(), root.file("bin") + "/12.5.4/HalvoSoftphone");
    const double serviceCpu = cpuSeconds(service.pid());
    double engineCpu = 0;
    for (pid_t pid : engines)
        engineCpu += cpuSeconds(pid);

    std::vector<double> samples;
    const auto begin = Clock::now();
    for (int i = 0; i < requests; ++i) {
        const std::string id = std::to_string(i);
        const auto start = Clock::now();
        page.write("bench|" + request(id));
        page.readAnswer(id);
        samples.push_back(microseconds(Clock::now() - start));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    printPercentiles("service round trip (one at a time)", samples);
    std::printf("%-36s %8.0f requests/s\n", "one at a time", requests / seconds);

    double engineCpuAfter = 0;
    for (pid_t pid : engines)
        engineCpuAfter += cpuSeconds(pid);
    std::printf("%-36s service %6.1f us   engines %6.1f us\n", "CPU per request",
                (cpuSeconds(service.pid()) - serviceCpu) * 1e6 / requests, (engineCpuAfter - engineCpu) * 1e6 / requests);

    // A window of 32 requests in flight.
    const int window = 32;
    const auto pipelined = Clock::now();
    int sent = 0;
    int answered = 0;
    while (answered < requests) {
        while (sent < requests && sent - answered < window) {
            page.write("bench|" + request("p" + std::to_string(sent)));
            ++sent;
        }
        page.readAnswer("p" + std::to_string(answered));
        ++answered;
    }
    std::printf("%-36s %8.0f requests/s\n", "window of 32",
                requests / std::chrono::duration<double>(Clock::now() - pipelined).count());

    const std::string logs = HV::Test::readLogFolder(root.file("logs") + "/HalvoSoftphoneService");
    std::printf("%-36s %8.0f bytes/request (whole run)\n", "service log", static_cast<double>(logs.size()) /
                                                                             (2 * requests + 210));
    service.closeInput();
    service.waitForExit();
    return 0;
}
