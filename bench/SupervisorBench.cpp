// Time from the supervisor's start to the first answer a page gets: on a
// first run (the supervisor unpacks the shipped package into an empty bin
// folder, then starts the service, which starts an engine for the page) and
// on a later run (the version is installed). The supervisor runs from an
// installation folder holding the build's package, in a network namespace
// of the bench's own as root (as another user, on the machine's port 8083
// while nothing holds it).
// Run: build/bin/supervisor-bench [rounds]

#include "HVBenchMain.h"
#include "HVBenchNetwork.h"
#include "HVBenchWords.h"
#include "HVBuildTree.h"
#include "HVServiceTestSupport.h"
#include "HVTestChildProcess.h"
#include "HVTestTempDir.h"
#include "HVWebSocketTestSupport.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long the suite has to answer a page.
constexpr std::chrono::seconds kAnswerBound{30};

// Milliseconds from the supervisor's start to the page's first answer;
// throws, with what the supervisor said, when no answer came: at once when
// the supervisor ends first, else after kAnswerBound.
double firstAnswer(const HV::Test::TempDir& root, int round)
{
    HV::Test::ChildOptions options;
    options.argv = {root.file("install") + "/HalvoSoftphoneSupervisor"};
    options.environment = {{"XDG_RUNTIME_DIR", root.file("run")},   {"HV_SOFTPHONE_LOG_DIR", root.file("logs")},
                           {"XDG_DATA_HOME", root.file("data")},    {"HOME", root.file("home")},
                           {"HV_SOFTPHONE_CI", "1"},                {"__HV_PRODUCT_BIN_DIR", std::nullopt},
                           {"__HV_PRODUCT_INSTALLATION_DIR", std::nullopt}};
    options.workingDirectory = root.file("install");
    options.outputPath = root.file("output.txt");

    HV::Test::ChildProcess supervisor;
    const Clock::time_point start = Clock::now();
    if (const ::testing::AssertionResult started = supervisor.start(options); !started)
        throw HV::Bench::Failure("round " + std::to_string(round) + ": cannot start the supervisor: " +
                                 started.message());
    const std::string channel = "bench" + std::to_string(round);
    const std::string expected = channel + R"(|{"hostId":"h1","id":"1","response":"12.5.4"})";
    double elapsed = -1;
    while (Clock::now() - start < kAnswerBound && elapsed < 0 && supervisor.running()) {
        HV::Test::ClientOptions client;
        client.port = 8083;
        client.origin = HV::Test::testExtensionOrigin();
        HV::Test::RawClient page(client);
        if (!page.open()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        if (!page.write(HV::Test::getRequest(channel, "1", "softphone", "version")))
            break;
        for (int i = 0; i < 100; ++i) {
            std::string text;
            if (!page.read(text))
                break;
            if (text == expected) {
                elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                break;
            }
        }
        page.close();
    }
    const bool ended = !supervisor.running();
    if (!ended) {
        // Its log then holds every record.
        ::kill(supervisor.pid(), SIGTERM);
        supervisor.waitForExit(std::chrono::seconds(30));
    }
    if (elapsed < 0) {
        const std::string stopped =
            ended ? "the supervisor ended (status " + std::to_string(supervisor.exitStatus().value_or(-1)) + ")"
                  : "no answer from the suite within " + std::to_string(kAnswerBound.count()) + " s";
        throw HV::Bench::Failure("round " + std::to_string(round) + ": " + stopped + "; the supervisor said: " +
                                 HV::Bench::programWords(options.outputPath,
                                                         root.file("logs") + "/HalvoSoftphoneSupervisor"));
    }
    return elapsed;
}

void report(const char* what, std::vector<double> figures)
{
    std::sort(figures.begin(), figures.end());
    std::printf("%-34s median %8.1f ms  min %8.1f ms  max %8.1f ms  (%zu runs)\n", what,
                figures[figures.size() / 2], figures.front(), figures.back(), figures.size());
}

int run(int rounds)
{
    std::vector<double> firstRuns;
    std::vector<double> laterRuns;
    for (int round = 0; round < rounds; ++round) {
        HV::Test::TempDir root("hv-supervisor-bench");
        for (const char* folder : {"run", "logs", "data", "home", "install"})
            root.makeFolder(folder);
        fs::copy_file(HV::Test::builtFile(HV_SUPERVISOR_PROGRAM), root.file("install") + "/HalvoSoftphoneSupervisor");
        fs::copy_file(HV::Test::builtFile(HV_PACKAGE), root.file("install") + "/HalvoSoftphone-Win.zip");
        firstRuns.push_back(firstAnswer(root, round));
        laterRuns.push_back(firstAnswer(root, round));
    }
    report("first run (install from package):", firstRuns);
    report("later run (version installed):", laterRuns);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (!HV::Bench::ownServicePort())
        return 1;
    return HV::Bench::runBenchmark("supervisor-bench", [&] { return run(rounds); });
}
