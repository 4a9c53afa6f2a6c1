// A soak of the relay: one page sends property reads on one channel, one at
// a time, then connects, asks once and closes again and again. Every request
// must be answered; the descriptor counts and the resident memory of the
// service and of its engine are printed as they go. The descriptor counts
// are compared in like states, one page connected and answered: after the
// warm-up and after the soak; growth that does not settle within 5 s fails
// the run (a connection's socket is one of the service's descriptors).
// The service runs with a 1 ms accept pause, in a network namespace of the
// bench's own when allowed.
// Run: build/bin/relay-soak [requests [connections]] (100000 and 1000);
// HV_BENCH_NO_SERVICE_LOG=1 runs the service without its log.

#include "HVBuildTree.h"
#include "HVBenchMain.h"
#include "HVBenchMemory.h"
#include "HVBenchNetwork.h"
#include "HVBenchSupport.h"
#include "HVSoakCheck.h"
#include "HVServiceTestSupport.h"
#include "HVTestEngineHarness.h"
#include "HVTestFiles.h"
#include "HVTestTempDir.h"

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using HV::Bench::Page;
using HV::Bench::residentKiB;

constexpr std::chrono::seconds kAnswerBound{10};

// A version read on the soak's channel.
std::string request(const std::string& id)
{
    return "soak|" + HV::Bench::versionRequest(id);
}

long descriptors(pid_t pid)
{
    std::error_code error;
    long count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error))
        ++count;
    return error ? -1 : count;
}

struct Figures {
    long serviceFds = 0;
    long serviceKiB = 0;
    long engineFds = 0;
    long engineKiB = 0;
};

class Soak {
public:
    Soak(pid_t service, pid_t engine) : m_service(service), m_engine(engine) {}

    Figures sample() const
    {
        return {descriptors(m_service), residentKiB(m_service), descriptors(m_engine), residentKiB(m_engine)};
    }

    void print(const std::string& when) const
    {
        const Figures f = sample();
        std::printf("%-28s service %3ld fds %7ld KiB   engine %3ld fds %7ld KiB\n", when.c_str(), f.serviceFds,
                    f.serviceKiB, f.engineFds, f.engineKiB);
    }

    // The descriptor counts once no more are above the baseline's (closed
    // connections may still be finishing), waiting 5 s at the most.
    HV::Bench::DescriptorCounts settled(const HV::Bench::DescriptorCounts& baseline) const
    {
        return HV::Bench::settle([this] { return HV::Bench::DescriptorCounts{descriptors(m_service), descriptors(m_engine)}; },
                                 baseline, 250, [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
    }

private:
    pid_t m_service;
    pid_t m_engine;
};

} // namespace

static int run(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const long requests = argc > 1 ? std::atol(argv[1]) : 100000;
    const long connections = argc > 2 ? std::atol(argv[2]) : 1000;

    HV::Bench::ServiceRoot bench;
    bench.prepare();
    // HV_BENCH_NO_SERVICE_LOG=1: a file where the service's log folder would
    // be, so that the service runs without its log (the engine still logs).
    if (std::getenv("HV_BENCH_NO_SERVICE_LOG"))
        HV::Test::writeTextFile(bench.logFolder("HalvoSoftphoneService"), "");
    bench.startService(HV::Test::builtFile(HV_SOAK_SERVICE_PROGRAM));
    const HV::Test::EngineHarness& service = bench.service;

    // The suite answers, or the run ends with the service's words.
    Page page(kAnswerBound);
    for (int i = 0; i < 1000; ++i) {
        page.write(request("w" + std::to_string(i)));
        page.readAnswer("w" + std::to_string(i));
    }
    const std::vector<pid_t> engines = HV::Test::childProcesses(service.pid(), bench.engineProgram);
    if (engines.size() != 1)
        throw HV::Bench::Failure("expected one engine, found " + std::to_string(engines.size()));

    long unanswered = 0;
    int exitCode = 0;
    try {
        const Soak soak(service.pid(), engines.front());
        const Figures start = soak.sample();
        const HV::Bench::DescriptorCounts baseline{start.serviceFds, start.engineFds};
        soak.print("after 1,000 warm-up reads");

        const auto begin = Clock::now();
        for (long i = 0; i < requests; ++i) {
            const std::string id = std::to_string(i);
            page.write(request(id));
            try {
                page.readAnswer(id);
            } catch (const std::exception&) {
                ++unanswered;
                throw;
            }
            if ((i + 1) % (requests / 10 > 0 ? requests / 10 : 1) == 0)
                soak.print(std::to_string(i + 1) + " requests");
        }
        std::printf("%ld requests in %.1f s, %ld unanswered\n", requests,
                    std::chrono::duration<double>(Clock::now() - begin).count(), unanswered);
        page.close();

        for (long i = 0; i < connections; ++i) {
            Page visitor(kAnswerBound);
            const std::string id = "c" + std::to_string(i);
            visitor.write(request(id));
            try {
                visitor.readAnswer(id);
            } catch (const std::exception&) {
                ++unanswered;
                throw;
            }
            visitor.close();
            if ((i + 1) % (connections / 10 > 0 ? connections / 10 : 1) == 0)
                soak.print(std::to_string(i + 1) + " page connections");
        }
        // One page connected and answered again, as at the baseline.
        Page last(kAnswerBound);
        last.write(request("last"));
        last.readAnswer("last");
        const HV::Bench::DescriptorCounts end = soak.settled(baseline);
        const Figures endFigures = soak.sample();
        last.close();
        std::printf("descriptors, one page connected: service %ld -> %ld, engine %ld -> %ld\n", baseline.service,
                    end.service, baseline.engine, end.engine);
        std::printf("resident memory: service %ld -> %ld KiB, engine %ld -> %ld KiB\n", start.serviceKiB,
                    endFigures.serviceKiB, start.engineKiB, endFigures.engineKiB);
        const std::vector<std::string> grown = HV::Bench::descriptorGrowth(baseline, end);
        for (const std::string& growth : grown)
            std::cerr << "descriptors grew: " << growth << std::endl;
        if (!grown.empty())
            exitCode = 1;
    } catch (const std::exception& e) {
        std::cerr << "relay-soak: " << e.what() << " (" << unanswered << " unanswered)" << std::endl;
        exitCode = 1;
    }
    bench.service.closeInput();
    bench.service.waitForExit();
    return exitCode;
}

int main(int argc, char** argv)
{
    if (!HV::Bench::ownServicePort())
        return 1;
    return HV::Bench::runBenchmark("relay-soak", [&] { return run(argc, argv); });
}
