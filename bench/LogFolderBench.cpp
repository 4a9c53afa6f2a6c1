// The engines' shared log folder under a flood: many engines, each in a
// sandbox of its own but all logging into one folder (as the service's
// engines do), answer requests as fast as they can, each request an ERROR
// line of about 4 KB (an object that is not found); then all stop together,
// as at the service's normal stop. Printed: the folder's size (its gzip
// parts, live files and rolled files waiting for their compression) at its
// peak and just before the stop, its live files at their peak, and the
// folder once every engine has ended, beside the folder's bound. No floor:
// the figures are sizes, compared with the bound.
// Usage: log-folder-bench [engines [seconds]]   (24 engines, 60 s)
//
// "start": a new channel's first answer (an engine's start to its answer to
// the first request, as the service starts one for a new channel) with the
// engines' folder holding the gzip parts of many ended engines (of the last
// four days, as a busy desktop's reloads leave them), beside the same starts
// with an empty folder, taken in turns. Floor: the empty folder's starts;
// the figure is to stay within 1.5 times of it. Also printed: each engine's
// stop (no floor), which lists the folder for its last compression and the
// folder's bound.
// Usage: log-folder-bench start [files [starts]]   (50,000 files, 40 starts)
// HV_BENCH_ENGINE: another engine program to measure instead of the build's
// (e.g. an earlier build's).

#include "HVBenchSupport.h"
#include "HVBuildTree.h"
#include "HVTestEngineHarness.h"
#include "HVTestFiles.h"
#include "HVTestTempDir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using HV::Test::EngineHarness;

// LogCleanupThread::kMaxFolderBytes.
constexpr std::uint64_t kFolderBound = std::uint64_t{1} << 30;
constexpr double kMiB = 1024.0 * 1024.0;

std::string engineProgram()
{
    const char* other = std::getenv("HV_BENCH_ENGINE");
    return other && *other ? other : HV::Test::builtFile(HV_ENGINE_PROGRAM);
}

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "log-folder-bench: %s\n", what.c_str());
    std::exit(1);
}

struct FolderBytes {
    std::uint64_t all = 0;
    std::uint64_t live = 0;
    std::uint64_t parts = 0;
};

// What the folder's files take now; a file may go while it is looked at.
FolderBytes measure(const std::filesystem::path& folder)
{
    // "<UTC start>_UTC-<version>-<pid>"; a rolled file goes on with its day.
    static const std::regex livePattern(R"(.*_UTC-[^-]+-[0-9]+)");
    FolderBytes bytes;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        std::error_code sizeError;
        const std::uint64_t size = entry->file_size(sizeError);
        if (sizeError)
            continue;
        const std::string name = entry->path().filename().string();
        bytes.all += size;
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0)
            bytes.parts += size;
        else if (std::regex_match(name, livePattern))
            bytes.live += size;
    }
    return bytes;
}

// Old gzip parts of ended engines, one per engine, spread over the last
// four days (the clean-up keeps them), each of a few hundred bytes.
void fillFolder(const std::filesystem::path& folder, int files)
{
    std::filesystem::create_directories(folder);
    const std::time_t now = std::time(nullptr);
    const std::string content(300, 'x');
    for (int i = 0; i < files; ++i) {
        const std::time_t written = now - 60 - static_cast<std::time_t>(i) * (4 * 86400 - 3600) / files;
        std::tm utc{};
        ::gmtime_r(&written, &utc);
        char start[32];
        std::strftime(start, sizeof start, "%Y-%m-%d_%H%M%S", &utc);
        std::tm local{};
        ::localtime_r(&written, &local);
        char day[16];
        std::strftime(day, sizeof day, "%Y-%m-%d", &local);
        const std::filesystem::path file =
            folder / (std::string(start) + "_UTC-12.5.4-" + std::to_string(4000000 + i) + "." + day + ".gz");
        if (!HV::Test::writeTextFile(file.string(), content))
            fail("cannot write " + file.string());
        const timespec times[2] = {{written, 0}, {written, 0}};
        ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    }
}

// One engine's life as a new channel's: its start to its answer to the
// first request, and its stop (its last compression and the folder's bound
// included), in milliseconds.
struct Life {
    double firstAnswer;
    double stop;
};

Life engineLife(const HV::Test::TempDir& logs, int run)
{
    const HV::Test::TempDir sandbox("hv-log-folder-bench-start");
    EngineHarness::Options options = HV::Test::sandboxOptions(sandbox, engineProgram(), "start-" + std::to_string(run));
    options.environment["HV_SOFTPHONE_LOG_DIR"] = logs.path();
    EngineHarness engine;
    const Clock::time_point started = Clock::now();
    if (const ::testing::AssertionResult ready = HV::Test::startEngine(engine, options, HV::Test::kEngineReady); !ready)
        fail("an engine did not start: " + std::string(ready.message()));
    std::string answer;
    if (!engine.request(HV::Test::engineGet("1", "softphone", "version"), answer))
        fail("an engine did not answer");
    const Clock::time_point answered = Clock::now();
    engine.closeInput();
    if (engine.waitForExit(std::chrono::minutes(1)) != std::optional<int>(0))
        fail("an engine did not stop cleanly");
    return {std::chrono::duration<double, std::milli>(answered - started).count(),
            std::chrono::duration<double, std::milli>(Clock::now() - answered).count()};
}

int startBench(int files, int starts)
{
    const HV::Test::TempDir empty("hv-log-folder-bench-empty");
    const HV::Test::TempDir full("hv-log-folder-bench-full");
    fillFolder(std::filesystem::path(full.path()) / "HalvoSoftphone", files);
    // One start each first, unmeasured: the program's pages in memory.
    engineLife(empty, -1);
    engineLife(full, -2);
    std::vector<double> emptyAnswers;
    std::vector<double> fullAnswers;
    std::vector<double> emptyStops;
    std::vector<double> fullStops;
    for (int run = 0; run < starts; ++run) {
        const Life inEmpty = engineLife(empty, 2 * run);
        const Life inFull = engineLife(full, 2 * run + 1);
        emptyAnswers.push_back(inEmpty.firstAnswer);
        emptyStops.push_back(inEmpty.stop);
        fullAnswers.push_back(inFull.firstAnswer);
        fullStops.push_back(inFull.stop);
    }
    const double emptyMedian = HV::Bench::percentileOf(emptyAnswers, 0.5);
    const double fullMedian = HV::Bench::percentileOf(fullAnswers, 0.5);
    std::printf("%d starts each, in turns: an engine's start to its first answer, then its stop\n", starts);
    std::printf("first answer, folder with %6d old files   p50 %8.1f ms   p90 %8.1f ms\n", files, fullMedian,
                HV::Bench::percentileOf(fullAnswers, 0.9));
    std::printf("first answer, empty folder (floor)         p50 %8.1f ms   p90 %8.1f ms\n", emptyMedian,
                HV::Bench::percentileOf(emptyAnswers, 0.9));
    std::printf("ratio of the medians                       %8.2f (to stay within 1.5)\n", fullMedian / emptyMedian);
    std::printf("stop, folder with %6d old files           p50 %8.1f ms\n", files,
                HV::Bench::percentileOf(fullStops, 0.5));
    std::printf("stop, empty folder                         p50 %8.1f ms\n", HV::Bench::percentileOf(emptyStops, 0.5));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "start")
        return startBench(argc > 2 ? std::max(1, std::atoi(argv[2])) : 50000,
                          argc > 3 ? std::max(1, std::atoi(argv[3])) : 40);
    const int engines = argc > 1 ? std::max(1, std::atoi(argv[1])) : 24;
    const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;

    const HV::Test::TempDir logs("hv-log-folder-bench");
    const std::filesystem::path folder = std::filesystem::path(logs.path()) / "HalvoSoftphone";
    std::vector<std::unique_ptr<HV::Test::TempDir>> sandboxes;
    std::vector<std::unique_ptr<EngineHarness>> harnesses;
    for (int i = 0; i < engines; ++i) {
        sandboxes.push_back(std::make_unique<HV::Test::TempDir>("hv-log-folder-bench-engine"));
        EngineHarness::Options options =
            HV::Test::sandboxOptions(*sandboxes.back(), engineProgram(), "bench-" + std::to_string(i));
        options.environment["HV_SOFTPHONE_LOG_DIR"] = logs.path();
        harnesses.push_back(std::make_unique<EngineHarness>());
        const ::testing::AssertionResult started =
            HV::Test::startEngine(*harnesses.back(), options, HV::Test::kEngineReady);
        if (!started)
            fail("engine " + std::to_string(i) + ": " + started.message());
    }

    const std::string request = HV::Test::engineGet("1", std::string(4000, 'x'), "version");
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> answered{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> floods;
    for (const auto& harness : harnesses) {
        floods.emplace_back([&, engine = harness.get()] {
            std::string answer;
            while (!stop) {
                if (!engine->request(request, answer)) {
                    ++failed;
                    return;
                }
                ++answered;
            }
        });
    }

    FolderBytes peak;
    FolderBytes last;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        last = measure(folder);
        peak.all = std::max(peak.all, last.all);
        peak.live = std::max(peak.live, last.live);
        peak.parts = std::max(peak.parts, last.parts);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop = true;
    for (std::thread& flood : floods)
        flood.join();
    if (failed)
        fail(std::to_string(failed.load()) + " engines stopped answering");

    // The service's normal stop: every engine's input closes at once.
    const Clock::time_point stopping = Clock::now();
    for (const auto& harness : harnesses)
        harness->closeInput();
    for (const auto& harness : harnesses) {
        if (harness->waitForExit(std::chrono::minutes(5)) != std::optional<int>(0))
            fail("an engine did not stop cleanly");
    }
    const double stopSeconds = std::chrono::duration<double>(Clock::now() - stopping).count();
    const FolderBytes after = measure(folder);

    std::printf("%d engines flooding for %d s: %.0f requests/s in all (ERROR lines of about 4 KB)\n", engines,
                seconds, static_cast<double>(answered.load()) / seconds);
    std::printf("folder bound                       %8.0f MiB\n", kFolderBound / kMiB);
    std::printf("folder at its peak                 %8.0f MiB (parts at their peak %.0f MiB)\n", peak.all / kMiB,
                peak.parts / kMiB);
    std::printf("live files at their peak           %8.0f MiB\n", peak.live / kMiB);
    std::printf("folder before the stop             %8.0f MiB (parts %.0f MiB, live files %.0f MiB)\n",
                last.all / kMiB, last.parts / kMiB, last.live / kMiB);
    std::printf("folder after the stop              %8.0f MiB (all engines ended in %.1f s)\n", after.all / kMiB,
                stopSeconds);
    return 0;
}
