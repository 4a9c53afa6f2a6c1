// The engine over its pipes, driven by a real parent: requests per second and
// latency of a property read (logging at its default levels, then with file
// logging off), time from start to "ready", resident memory when idle.
// Usage: engine-bench [requests]

#include "HVBuildTree.h"
#include "HVBenchMemory.h"
#include "HVTestEngineHarness.h"
#include "HVTestTempDir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using HV::Bench::residentKiB;
using HV::Test::EngineHarness;

const std::string kRead =
    R"({"id":"1","hostId":"bench","request":{"objectId":"softphone","attrName":"version","verb":"get"}})";
const std::string kFileLoggingOff = R"({"id":"2","hostId":"bench","request":{"objectId":"softphone",)"
                                    R"("attrName":"setLogLevel","verb":"post","args":{"file":"none"}}})";

struct Sandbox {
    HV::Test::TempDir root{"hv-engine-bench"};
    EngineHarness::Options options = HV::Test::sandboxOptions(root, HV::Test::builtFile(HV_ENGINE_PROGRAM), "bench");
};

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "engine-bench: %s\n", what.c_str());
    std::exit(1);
}

void check(const ::testing::AssertionResult& result, const char* step)
{
    if (!result)
        fail(std::string(step) + ": " + result.message());
}

double milliseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

// Starts the engine and waits for "ready"; the time it took.
Clock::duration startEngine(EngineHarness& engine, const Sandbox& sandbox)
{
    const auto begin = Clock::now();
    check(engine.start(sandbox.options), "start");
    std::string ready;
    check(engine.readFrame(ready), "ready");
    const auto end = Clock::now();
    if (!HV::Test::isEngineEvent(ready))
        fail("first frame is no event: " + ready);
    return end - begin;
}

void readRequests(EngineHarness& engine, int count, const char* label)
{
    std::string answer;
    for (int i = 0; i < count / 10; ++i)
        check(engine.request(kRead, answer), "warm-up");
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(count));
    const auto begin = Clock::now();
    for (int i = 0; i < count; ++i) {
        const auto sent = Clock::now();
        check(engine.request(kRead, answer), "request");
        latencies.push_back(milliseconds(Clock::now() - sent));
    }
    const double total = milliseconds(Clock::now() - begin);
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&latencies](double share) {
        return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(share * latencies.size()))];
    };
    std::printf("property read, %-22s %8.0f requests/s   p50 %.3f ms   p99 %.3f ms   (%d requests)\n", label,
                count / (total / 1000.0), at(0.50), at(0.99), count);
}

} // namespace

int main(int argc, char** argv)
{
    const int requests = argc > 1 ? std::atoi(argv[1]) : 20000;

    std::vector<double> starts;
    for (int run = 0; run < 10; ++run) {
        Sandbox sandbox;
        EngineHarness engine;
        starts.push_back(milliseconds(startEngine(engine, sandbox)));
        engine.closeInput();
        engine.waitForExit();
    }
    std::sort(starts.begin(), starts.end());
    std::printf("start to \"ready\": median %.1f ms, min %.1f ms, max %.1f ms (10 starts)\n", starts[5], starts[0],
                starts[9]);

    Sandbox sandbox;
    EngineHarness engine;
    startEngine(engine, sandbox);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("resident memory when idle: %ld KiB\n", residentKiB(engine.pid()));

    readRequests(engine, requests, "default logging:");
    std::string answer;
    check(engine.request(kFileLoggingOff, answer), "setLogLevel");
    readRequests(engine, requests, "file logging off:");
    std::printf("resident memory after the requests: %ld KiB\n", residentKiB(engine.pid()));

    engine.closeInput();
    const auto code = engine.waitForExit();
    return code == 0 ? 0 : 1;
}
