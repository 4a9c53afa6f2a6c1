// The engine over its pipes, driven by a real parent: requests per second and
// latency of a property read (logging at its default levels, then with file
// logging off), time from start to "ready" and to the answer of a request
// served on the main loop, written as soon as the pipes are open (as the
// service writes a new channel's first message), and between the two,
// resident memory when idle.
// Floors measured in the same run: a bare posix_spawn of this program to its
// one frame on a pipe (beside the start) and a framed round trip of the same
// request through a socket pair to an echoing thread (beside the reads).
// Usage: engine-bench [requests] [starts]   (starts: timed starts, default 10)
// HV_BENCH_ENGINE: another engine program to measure instead of the build's
// (e.g. a copy of an earlier build, run in turns with this one);
// HV_BENCH_BASELINE_ENGINE: an engine program whose starts alternate with the
// measured engine's, start by start, so that both see the same moments of the
// machine; its figures and the median difference are printed too.

#include "HVBuildTree.h"
#include "HVBenchMain.h"
#include "HVBenchMemory.h"
#include "HVBenchSupport.h"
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
// Served on the engine's main loop, behind the work queued there at start-up;
// without an engine named it creates nothing.
const std::string kMainLoopCall = R"({"id":"0","hostId":"bench","request":{"objectId":"softphone",)"
                                  R"("attrName":"createPhone","verb":"post","args":{}}})";
const std::string kFileLoggingOff = R"({"id":"2","hostId":"bench","request":{"objectId":"softphone",)"
                                    R"("attrName":"setLogLevel","verb":"post","args":{"file":"none"}}})";

std::string engineProgram()
{
    const char* other = std::getenv("HV_BENCH_ENGINE");
    return other && *other ? other : HV::Test::builtFile(HV_ENGINE_PROGRAM);
}

struct Sandbox {
    explicit Sandbox(const std::string& program = engineProgram())
        : options(HV::Test::sandboxOptions(root, program, "bench"))
    {
    }
    HV::Test::TempDir root{"hv-engine-bench"};
    EngineHarness::Options options;
};

// Ends the run; its engines and folders go as it unwinds.
[[noreturn]] void fail(const std::string& what)
{
    throw HV::Bench::Failure(what);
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

struct StartTimes {
    Clock::duration ready;
    Clock::duration firstAnswer;
};

// Starts the engine, writes a request as soon as its pipes are open and waits
// for "ready" and the answer.
StartTimes startEngine(EngineHarness& engine, const Sandbox& sandbox)
{
    const auto begin = Clock::now();
    check(engine.start(sandbox.options), "start");
    check(engine.send(kMainLoopCall), "first request");
    std::string frame;
    check(engine.readFrame(frame), "ready");
    const auto ready = Clock::now();
    if (!HV::Test::isEngineEvent(frame))
        fail("first frame is no event: " + frame);
    do
        check(engine.readFrame(frame), "first answer");
    while (HV::Test::isEngineEvent(frame));
    return {ready - begin, Clock::now() - begin};
}

// Reads the property count times and prints the figures; the p50 in ms.
double readRequests(EngineHarness& engine, int count, const char* label)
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
    return at(0.50);
}

int run(int argc, char** argv)
{
    const int requests = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int starts = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;

    const char* baseline = std::getenv("HV_BENCH_BASELINE_ENGINE");
    const bool compared = baseline && *baseline;

    // One start's times of the measured engine and, when compared, of the
    // baseline started right before it.
    struct Samples {
        std::vector<double> readies, answers;
        void add(const StartTimes& times)
        {
            readies.push_back(milliseconds(times.ready));
            answers.push_back(milliseconds(times.firstAnswer));
        }
    } measured, before;
    const auto timeStart = [](const std::string& program) {
        Sandbox sandbox(program);
        EngineHarness engine;
        const StartTimes times = startEngine(engine, sandbox);
        engine.closeInput();
        engine.waitForExit();
        return times;
    };
    for (int run = 0; run < starts; ++run) {
        if (compared)
            before.add(timeStart(baseline));
        measured.add(timeStart(engineProgram()));
    }
    const auto median = [](std::vector<double> samples) {
        std::sort(samples.begin(), samples.end());
        return samples[samples.size() / 2];
    };
    const auto print = [&median](const char* label, const std::vector<double>& samples) {
        std::printf("%s: median %.1f ms, min %.1f ms, max %.1f ms (%zu starts)\n", label, median(samples),
                    *std::min_element(samples.begin(), samples.end()),
                    *std::max_element(samples.begin(), samples.end()), samples.size());
    };
    std::vector<double> spawn = HV::Bench::spawnFloor(20);
    if (spawn.empty())
        fail("the spawn floor");
    const double spawnMs = HV::Bench::percentileOf(spawn, 0.5) / 1000;
    std::printf("floor: posix_spawn to one frame: median %.1f ms (%zu spawns)\n", spawnMs, spawn.size());
    print("start to \"ready\"", measured.readies);
    std::printf("  %.1f x the spawn floor (medians)\n", median(measured.readies) / spawnMs);
    print("start to the first answer", measured.answers);
    // What the engine does after "ready" before it reads its first request
    // (threads it makes then, say) shows here, not in "ready".
    const auto afterReady = [](const Samples& samples) {
        std::vector<double> gaps;
        for (std::size_t i = 0; i < samples.answers.size(); ++i)
            gaps.push_back(samples.answers[i] - samples.readies[i]);
        return gaps;
    };
    print("\"ready\" to the first answer", afterReady(measured));
    if (compared) {
        print("baseline: start to \"ready\"", before.readies);
        print("baseline: start to the first answer", before.answers);
        print("baseline: \"ready\" to the first answer", afterReady(before));
        const auto difference = [&median](const std::vector<double>& ours, const std::vector<double>& theirs) {
            std::vector<double> differences;
            for (std::size_t i = 0; i < ours.size(); ++i)
                differences.push_back(ours[i] - theirs[i]);
            return median(differences);
        };
        std::printf("median difference to the baseline's start before it: \"ready\" %+.1f ms, first answer %+.1f ms\n",
                    difference(measured.readies, before.readies), difference(measured.answers, before.answers));
    }

    Sandbox sandbox;
    EngineHarness engine;
    startEngine(engine, sandbox);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("resident memory when idle: %ld KiB\n", residentKiB(engine.pid()));

    HV::Bench::EchoRun pipe = HV::Bench::framedPipeFloor(requests, kRead);
    const double pipeMs = HV::Bench::percentileOf(pipe.samples, 0.5) / 1000;
    std::printf("floor: framed pipe round trip:  p50 %.3f ms   (%zu requests)\n", pipeMs, pipe.samples.size());
    const double logged = readRequests(engine, requests, "default logging:");
    std::printf("  %.1f x the pipe floor (p50s)\n", logged / pipeMs);
    std::string answer;
    check(engine.request(kFileLoggingOff, answer), "setLogLevel");
    const double quiet = readRequests(engine, requests, "file logging off:");
    std::printf("  %.1f x the pipe floor (p50s)\n", quiet / pipeMs);
    std::printf("resident memory after the requests: %ld KiB\n", residentKiB(engine.pid()));

    engine.closeInput();
    const auto code = engine.waitForExit();
    return code == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (HV::Bench::writeOneFrameIfAsked(argc, argv))
        return 0;
    return HV::Bench::runBenchmark("engine-bench", [&] { return run(argc, argv); });
}
