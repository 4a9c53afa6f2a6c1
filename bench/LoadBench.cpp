// Load on the service: 50 pages, each on a channel of its own (so each with
// its engine), each sending property reads one after another, all at once,
// for 30 s. Prints the throughput, the round trip percentiles, the errors
// (a failed read or write, or an answer later than 10 s, counts as one), and
// the service's and engines' resident memory every 5 s, so that growth shows.
// The floor beside the round trip: a plain Beast WebSocket echo plus a plain
// framed pipe round trip, one at a time, measured in the same run.
// Run: build/bin/load-bench [pages] [seconds]

#include "HVBuildTree.h"
#include "HVBenchMain.h"
#include "HVBenchMemory.h"
#include "HVBenchNetwork.h"
#include "HVBenchSupport.h"
#include "HVServiceTestSupport.h"
#include "HVTestChildProcess.h"
#include "HVTestEngineHarness.h"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>

namespace {

using namespace HV::Bench;

struct PageResult {
    std::vector<double> samples;
    long errors = 0;
    std::string firstError;
};

struct Memory {
    long serviceKiB = 0;
    long enginesKiB = 0;
    std::size_t engines = 0;
};

Memory memoryOf(pid_t service, const std::string& engineProgram)
{
    Memory memory;
    memory.serviceKiB = residentKiB(service);
    for (pid_t pid : HV::Test::childProcesses(service, engineProgram)) {
        memory.enginesKiB += residentKiB(pid);
        ++memory.engines;
    }
    return memory;
}

void printMemory(const char* when, const Memory& memory)
{
    std::printf("  %-12s service %7ld KiB   %zu engines %8ld KiB (%6.0f KiB each)\n", when, memory.serviceKiB,
                memory.engines, memory.enginesKiB,
                memory.engines ? static_cast<double>(memory.enginesKiB) / static_cast<double>(memory.engines) : 0.0);
}

} // namespace

static int run(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    const int pageCount = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;

    ServiceRoot bench;
    bench.prepare();
    const double relayFloor = printRelayFloor(5000, "load-0").p50;

    bench.startService(HV::Test::builtFile(HV_SERVICE_PROGRAM));
    HV::Test::EngineHarness& service = bench.service;

    // Every page opens its channel (its engine starts) before the load.
    std::vector<std::unique_ptr<Page>> pages;
    try {
        for (int i = 0; i < pageCount; ++i) {
            pages.push_back(std::make_unique<Page>());
            pages.back()->write("load-" + std::to_string(i) + "|" + versionRequest("start"));
            pages.back()->readAnswer("start");
        }
    } catch (const std::exception& error) {
        throw Failure("cannot open page " + std::to_string(pages.size()) + ": " + error.what());
    }

    std::printf("\n%d pages, each with its engine, requests one after another for %d s\n", pageCount, seconds);
    std::printf("resident memory (VmRSS)\n");
    std::vector<Memory> memory{memoryOf(service.pid(), bench.engineProgram)};
    printMemory("start", memory.back());

    std::atomic<bool> stop{false};
    std::vector<PageResult> results(static_cast<std::size_t>(pageCount));
    std::vector<std::thread> threads;
    const std::optional<double> serviceCpu = cpuSeconds(service.pid());
    const auto begin = Clock::now();
    for (int i = 0; i < pageCount; ++i) {
        threads.emplace_back([&, i] {
            Page& page = *pages[static_cast<std::size_t>(i)];
            PageResult& result = results[static_cast<std::size_t>(i)];
            const std::string channel = "load-" + std::to_string(i) + "|";
            result.samples.reserve(200000);
            for (long n = 0; !stop; ++n) {
                const std::string id = std::to_string(n);
                const auto start = Clock::now();
                try {
                    page.write(channel + versionRequest(id));
                    page.readAnswer(id);
                } catch (const std::exception& error) {
                    if (result.errors++ == 0)
                        result.firstError = error.what();
                    return;
                }
                result.samples.push_back(microseconds(Clock::now() - start));
            }
        });
    }

    // Memory every 5 s while the load runs.
    const auto end = begin + std::chrono::seconds(seconds);
    for (auto next = begin + std::chrono::seconds(5); next < end; next += std::chrono::seconds(5)) {
        std::this_thread::sleep_until(next);
        memory.push_back(memoryOf(service.pid(), bench.engineProgram));
        const std::string when = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(next - begin).count()) + " s";
        printMemory(when.c_str(), memory.back());
    }
    std::this_thread::sleep_until(end);
    stop = true;
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    // Each page ends after its current round trip; one whose answer does not
    // come within 10 s is aborted and counts as an error.
    std::mutex mutex;
    std::condition_variable joined;
    bool allJoined = false;
    bool aborted = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (joined.wait_for(lock, std::chrono::seconds(10), [&] { return allJoined; }))
            return;
        aborted = true;
        for (auto& page : pages)
            page->abort();
    });
    for (std::thread& thread : threads)
        thread.join();
    {
        std::lock_guard<std::mutex> lock(mutex);
        allJoined = true;
    }
    joined.notify_one();
    watchdog.join();
    const bool stuck = aborted;
    const std::optional<double> serviceCpuAfter = cpuSeconds(service.pid());
    memory.push_back(memoryOf(service.pid(), bench.engineProgram));
    printMemory("end", memory.back());

    std::vector<double> all;
    long errors = stuck ? 1 : 0;
    std::string firstError = stuck ? "an answer did not come within 10 s" : "";
    for (const PageResult& result : results) {
        all.insert(all.end(), result.samples.begin(), result.samples.end());
        errors += result.errors;
        if (firstError.empty() && !result.firstError.empty())
            firstError = result.firstError;
    }
    std::printf("\n");
    printPercentiles("round trip under load", all);
    std::printf("%-40s %8.0f requests/s   service CPU %s per request\n", "throughput",
                static_cast<double>(all.size()) / elapsed,
                cpuText(cpuPerRequest(serviceCpu, serviceCpuAfter, std::max<double>(1, all.size()))).c_str());
    std::printf("%-40s %8.1f x the relay floor (p50s, the floor one at a time)\n", "", percentileOf(all, 0.5) / relayFloor);
    std::printf("%-40s %ld%s%s\n", "errors", errors, firstError.empty() ? "" : ": ", firstError.c_str());
    const Memory& first = memory.front();
    const Memory& last = memory.back();
    std::printf("%-40s service %+ld KiB   engines %+ld KiB\n", "memory growth over the run",
                last.serviceKiB - first.serviceKiB, last.enginesKiB - first.enginesKiB);

    pages.clear();
    service.closeInput();
    service.waitForExit();
    return errors == 0 ? 0 : 1;
}

int main(int argc, char** argv)
{
    if (!ownServicePort())
        return 1;
    return runBenchmark("load-bench", [&] { return run(argc, argv); });
}
