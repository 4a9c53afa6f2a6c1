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
// "start": the engines' folder holding the gzip parts of many ended engines
// (of the last four days, as a busy desktop's reloads leave them), beside the
// same work with an empty folder, taken in turns. Floor: the empty folder's
// figures; each figure is to stay within 1.5 times of its floor.
// - a new channel's first answer, the engine started straight through its
//   pipes (an engine's start to its answer to the first request), and that
//   engine's stop (its last compression);
// - through the service, in rounds: 30 new channels in a row from one page
//   (each channel's first message to its answer), then the service's stop
//   with those 30 engines; pages that reload with a fresh channel each at the
//   engine bound 2 (HV_SOFTPHONE_SERVICE_ENGINES=2: each new channel stops
//   an older engine), each page's first message to its answer.
// Usage: log-folder-bench start [files [starts [rounds]]]
//        (50,000 files, 40 starts, 3 rounds)
// HV_BENCH_ENGINE: another engine program to measure instead of the build's
// (e.g. an earlier build's), straight through its pipes and in the service.

#include "HVBenchMain.h"
#include "HVBenchNetwork.h"
#include "HVBenchSupport.h"
#include "HVBuildTree.h"
#include "HVTestChildProcess.h"
#include "HVTestEngineHarness.h"
#include "HVTestFiles.h"
#include "HVTestTempDir.h"
#include "Linux/HVDescriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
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

// Ends the run; its children and folders go as it unwinds.
[[noreturn]] void fail(const std::string& what)
{
    throw HV::Bench::Failure(what);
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

// Closes the input of program (the engine's or the service's signal to stop)
// and waits up to timeout for its end, reading what it still writes until
// then: the time from the close to the end, in milliseconds, as the end
// comes (its pidfd turns readable), not at a poll's next turn; none when it
// did not end cleanly.
std::optional<double> stopOf(EngineHarness& program, std::chrono::milliseconds timeout)
{
    const HV::Descriptor ended(static_cast<int>(::syscall(SYS_pidfd_open, program.pid(), 0)));
    const Clock::time_point stopping = Clock::now();
    program.closeInput();
    std::thread reader([&program, deadline = stopping + timeout] { (void)program.discardOutputUntilEnd(deadline); });
    pollfd end{ended.get(), POLLIN, 0};
    while (ended.isValid() && ::poll(&end, 1, static_cast<int>(timeout.count())) < 0 && errno == EINTR) {
    }
    const Clock::time_point stopped = Clock::now();
    reader.join();
    if (program.waitForExit(timeout) != std::optional<int>(0))
        return std::nullopt;
    return std::chrono::duration<double, std::milli>(stopped - stopping).count();
}

// One engine's life as a new channel's: its start to its answer to the
// first request, and its stop (its last compression included), in
// milliseconds.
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
    const std::optional<double> stop = stopOf(engine, std::chrono::minutes(1));
    if (!stop)
        fail("an engine did not stop cleanly");
    return {std::chrono::duration<double, std::milli>(answered - started).count(), *stop};
}

// A service of the suite whose programs log into logs, with its engines
// bounded when engineBound is given; started by the constructor.
class ServiceRun {
public:
    ServiceRun(const HV::Test::TempDir& logs, std::optional<int> engineBound)
    {
        m_suite.prepare(engineProgram());
        m_suite.environment["HV_SOFTPHONE_LOG_DIR"] = logs.path();
        if (engineBound)
            m_suite.environment["HV_SOFTPHONE_SERVICE_ENGINES"] = std::to_string(*engineBound);
        m_suite.startService(HV::Test::builtFile(HV_SERVICE_PROGRAM));
    }

    // The service's normal stop, its engines' included: from the close of
    // its input to its end, in milliseconds.
    double stop()
    {
        const std::optional<double> stop = stopOf(m_suite.service, std::chrono::minutes(5));
        if (!stop)
            throw HV::Bench::Failure("the service did not stop cleanly");
        return *stop;
    }

private:
    HV::Bench::ServiceRoot m_suite;
};

// A new channel's first message to its answer, in milliseconds.
double firstAnswer(HV::Bench::Page& page, const std::string& channel)
{
    const Clock::time_point asked = Clock::now();
    page.write(channel + "|" + HV::Bench::versionRequest("1"));
    page.readAnswer("1");
    return std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
}

constexpr int kChannelsInARow = 30;
constexpr int kReloads = 30;

// What the service's rounds measured with one folder, in milliseconds.
struct ServiceFigures {
    std::vector<double> inARow;
    std::vector<double> stops;
    std::vector<double> reloads;
};

// One round with the folder logs: 30 new channels in a row from one page and
// the service's stop with their engines; then pages that each reload with a
// channel of their own at the engine bound 2.
void serviceRound(const HV::Test::TempDir& logs, const std::string& name, ServiceFigures& figures)
{
    {
        ServiceRun service(logs, std::nullopt);
        // Open through the stop: its channels keep their engines.
        HV::Bench::Page page(std::chrono::seconds(60));
        for (int i = 0; i < kChannelsInARow; ++i)
            figures.inARow.push_back(firstAnswer(page, name + "-row" + std::to_string(i)));
        figures.stops.push_back(service.stop());
    }
    ServiceRun service(logs, 2);
    for (int i = 0; i < kReloads; ++i) {
        HV::Bench::Page page(std::chrono::seconds(60));
        figures.reloads.push_back(firstAnswer(page, name + "-reload" + std::to_string(i)));
        page.close();
    }
    service.stop();
}

// A figure with many old files beside its floor, the empty folder's.
void printBeside(const char* what, int files, std::vector<double> full, std::vector<double> empty)
{
    const double fullMedian = HV::Bench::percentileOf(full, 0.5);
    const double emptyMedian = HV::Bench::percentileOf(empty, 0.5);
    std::printf("%s\n", what);
    std::printf("  folder with %6d old files     p50 %8.1f ms   p90 %8.1f ms\n", files, fullMedian,
                HV::Bench::percentileOf(full, 0.9));
    std::printf("  empty folder (floor)            p50 %8.1f ms   p90 %8.1f ms\n", emptyMedian,
                HV::Bench::percentileOf(empty, 0.9));
    std::printf("  ratio of the medians            %8.2f (to stay within 1.5)\n", fullMedian / emptyMedian);
}

int startBench(int files, int starts, int rounds)
{
    ::signal(SIGPIPE, SIG_IGN);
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
    std::printf("%d starts each, in turns, straight through the engine's pipes\n", starts);
    printBeside("an engine's start to its first answer", files, fullAnswers, emptyAnswers);
    printBeside("its stop (its last compression)", files, fullStops, emptyStops);

    // In turns, the order changed each round: both folders see the same
    // moments of a shared machine.
    ServiceFigures inEmpty;
    ServiceFigures inFull;
    for (int round = 0; round < rounds; ++round) {
        const std::string name = "round" + std::to_string(round);
        if (round % 2 == 0) {
            serviceRound(empty, name, inEmpty);
            serviceRound(full, name, inFull);
        } else {
            serviceRound(full, name, inFull);
            serviceRound(empty, name, inEmpty);
        }
    }
    std::printf("through the service, %d rounds each, in turns\n", rounds);
    printBeside("30 new channels in a row: each one's first message to its answer", files, inFull.inARow,
                inEmpty.inARow);
    printBeside("reloads at the engine bound 2: each page's first message to its answer", files, inFull.reloads,
                inEmpty.reloads);
    printBeside("the service's stop with 30 engines", files, inFull.stops, inEmpty.stops);
    return 0;
}

// Threads that end once stop is set: stop set and the threads joined however
// the run ends.
class JoinedThreads {
public:
    explicit JoinedThreads(std::atomic<bool>& stop) : m_stop(stop) {}
    ~JoinedThreads() { join(); }
    JoinedThreads(const JoinedThreads&) = delete;
    JoinedThreads& operator=(const JoinedThreads&) = delete;

    template <class Work>
    void add(Work&& work)
    {
        m_threads.emplace_back(std::forward<Work>(work));
    }

    void join()
    {
        m_stop = true;
        for (std::thread& thread : m_threads) {
            if (thread.joinable())
                thread.join();
        }
    }

private:
    std::atomic<bool>& m_stop;
    std::vector<std::thread> m_threads;
};

int floodBench(int engines, int seconds)
{
    ::signal(SIGPIPE, SIG_IGN);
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
    JoinedThreads floods(stop);
    for (const auto& harness : harnesses) {
        floods.add([&, engine = harness.get()] {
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
    while (Clock::now() < end && !failed) {
        HV::Bench::throwIfInterrupted();
        last = measure(folder);
        peak.all = std::max(peak.all, last.all);
        peak.live = std::max(peak.live, last.live);
        peak.parts = std::max(peak.parts, last.parts);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    floods.join();
    if (failed)
        fail(std::to_string(failed.load()) + " engines stopped answering");

    // The service's normal stop: every engine's input closes at once, and
    // what each still writes is read until its end.
    const Clock::time_point stopping = Clock::now();
    for (const auto& harness : harnesses)
        harness->closeInput();
    std::atomic<int> unclean{0};
    JoinedThreads stops(stop);
    for (const auto& harness : harnesses) {
        stops.add([&, engine = harness.get()] {
            const ::testing::AssertionResult read = engine->discardOutputUntilEnd(stopping + std::chrono::minutes(5));
            if (!read || engine->waitForExit(std::chrono::seconds(30)) != std::optional<int>(0))
                ++unclean;
        });
    }
    stops.join();
    if (unclean)
        fail(std::to_string(unclean.load()) + " engines did not stop cleanly");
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

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "start") {
        // The service's port 8083: a network namespace of the bench's own as root.
        if (!HV::Bench::ownServicePort())
            return 1;
        return HV::Bench::runBenchmark("log-folder-bench", [&] {
            return startBench(argc > 2 ? std::max(1, std::atoi(argv[2])) : 50000,
                              argc > 3 ? std::max(1, std::atoi(argv[3])) : 40,
                              argc > 4 ? std::max(1, std::atoi(argv[4])) : 3);
        });
    }
    return HV::Bench::runBenchmark("log-folder-bench", [&] {
        return floodBench(argc > 1 ? std::max(1, std::atoi(argv[1])) : 24,
                          argc > 2 ? std::max(1, std::atoi(argv[2])) : 60);
    });
}
