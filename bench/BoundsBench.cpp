// What one page can make the service hold at each count bound, its
// bookkeeping included: the service's resident memory (VmRSS) before a flood
// and at its peak, with a fresh service for each case and its default
// logging.
// - A connection whose page never reads while its engine answers: the
//   answers wait for the page until the service closes the connection (the
//   log's line says how many messages of how many bytes waited then).
//   Small answers meet the count bound; answers of the byte bound divided by
//   the count bound meet both at once (the most one connection holds).
// - An engine that takes nothing (stopped by SIGSTOP) while its page sends:
//   the requests wait for the engine until its channel is held (the log's
//   line says how many of how many bytes). The same two sizes.
// Each case prints the messages and their bytes at the bound, the service's
// growth, and the growth less the messages' own bytes divided by their
// number: the bookkeeping of one waiting message. The benchmark fails when a
// growth is over the total docs/limits.md states for its bound.
// Run: build/bin/bounds-bench

#include "HVBenchMain.h"
#include "HVBenchMemory.h"
#include "HVBenchNetwork.h"
#include "HVBenchSupport.h"
#include "HVBuildTree.h"
#include "HVServiceTestSupport.h"
#include "HVSoftphoneSession.h"
#include "HVTestChildProcess.h"
#include "HVTestEngineHarness.h"
#include "HVWebSocket.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace HV::Bench;

// The totals docs/limits.md states: what one connection's waiting messages
// and one engine's backlog may make the service hold, bookkeeping included.
constexpr long kConnectionTotalKiB = 32 * 1024;
constexpr long kBacklogTotalKiB = 8 * 1024;

// What the service's log files gained since the last call; a compressed part
// that has grown meanwhile is searched whole.
class LogTail {
public:
    explicit LogTail(std::string folder)
        : m_folder(std::move(folder))
    {
    }

    // The numbers "<count> messages of <bytes> bytes" that follow marker in
    // the log, once it has been written.
    std::optional<std::pair<std::size_t, std::size_t>> find(const std::string& marker)
    {
        std::error_code error;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_folder, error)) {
            if (!entry.is_regular_file(error))
                continue;
            // A file is known by its inode: a live file that rolls over keeps
            // it under its new name, the new live file gets another.
            struct stat status {};
            if (::stat(entry.path().c_str(), &status) != 0)
                continue;
            if (entry.path().extension() == ".gz") {
                // A day's part, to which each rolled file is added compressed:
                // searched whole each time it has grown.
                std::uintmax_t& size = m_readTo[status.st_ino];
                if (size != static_cast<std::uintmax_t>(status.st_size)) {
                    size = static_cast<std::uintmax_t>(status.st_size);
                    if (const auto found = parse(searchCompressed(entry.path().string(), marker), marker))
                        return found;
                }
                continue;
            }
            std::uintmax_t& from = m_readTo[status.st_ino];
            // A line cut by the last read is read whole now.
            const std::uintmax_t start = from >= 4096 ? from - 4096 : 0;
            std::ifstream file(entry.path(), std::ios::binary);
            file.seekg(static_cast<std::streamoff>(start));
            const std::string added{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
            from = start + added.size();
            if (const auto found = parse(added, marker))
                return found;
        }
        return std::nullopt;
    }

private:
    static std::optional<std::pair<std::size_t, std::size_t>> parse(const std::string& text,
                                                                    const std::string& marker)
    {
        for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
            std::size_t count = 0;
            std::size_t bytes = 0;
            if (std::sscanf(text.c_str() + at + marker.size(), "%zu messages of %zu bytes", &count, &bytes) == 2)
                return std::make_pair(count, bytes);
        }
        return std::nullopt;
    }

    // The lines of a gzip file that hold marker. A part still being written
    // ends early, which zcat would complain of: its lines so far are read.
    static std::string searchCompressed(const std::string& path, const std::string& marker)
    {
        std::string lines;
        const std::string command = "zcat '" + path + "' 2>/dev/null | grep -a -F -e '" + marker + "'";
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
                lines.append(buffer, got);
            ::pclose(pipe);
        }
        return lines;
    }

    std::string m_folder;
    std::map<ino_t, std::uintmax_t> m_readTo;
};

struct Case {
    const char* name;
    bool engineStopped; // the engine's backlog, else the connection's queue
    std::size_t messageBytes;
};

// A request whose answer is about size bytes: the id carries the padding.
std::string requestOfSize(int id, std::size_t size)
{
    const std::string base = "bench|" + versionRequest(std::to_string(id) + "-");
    const std::size_t padding = size > base.size() ? size - base.size() : 0;
    return "bench|" + versionRequest(std::to_string(id) + "-" + std::string(padding, 'x'));
}

// Runs one case on a fresh service; false when it could not be measured or
// its growth is over total.
bool run(const Case& c, long totalKiB)
{
    ServiceRoot bench;
    bench.prepare();
    bench.startService(HV::Test::builtFile(HV_SERVICE_PROGRAM));
    HV::Test::EngineHarness& service = bench.service;

    // A page that never reads takes a small receive buffer, so that the
    // answers wait in the service rather than in the kernel.
    Page page(std::chrono::milliseconds(0), 8083, c.engineStopped ? 0 : 4096);
    page.write("bench|" + versionRequest("warm"));
    page.readAnswer("warm");
    const std::vector<pid_t> engines = HV::Test::childProcesses(service.pid(), bench.engineProgram);
    if (engines.size() != 1) {
        std::cerr << "no engine" << std::endl;
        return false;
    }
    if (c.engineStopped)
        ::kill(engines.front(), SIGSTOP);

    const long before = residentKiB(service.pid());
    long peak = before;
    LogTail log(bench.logFolder("HalvoSoftphoneService"));
    const std::string marker = c.engineStopped ? "] has " : ": its peer leaves ";
    std::optional<std::pair<std::size_t, std::size_t>> bound;
    int sent = 0;
    constexpr int kBatch = 256;
    constexpr int kMostRequests = 1000000;
    // The service may reset the connection once it has closed it.
    bool isOpen = true;
    while (!bound && isOpen && sent < kMostRequests) {
        try {
            for (int i = 0; i < kBatch; ++i)
                page.write(requestOfSize(++sent, c.messageBytes));
        } catch (const std::exception&) {
            isOpen = false;
        }
        throwIfInterrupted();
        peak = std::max(peak, residentKiB(service.pid()));
        bound = log.find(marker);
    }
    for (int wait = 0; !bound && wait < 100; ++wait) {
        throwIfInterrupted();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        bound = log.find(marker);
    }
    peak = std::max(peak, residentKiB(service.pid()));
    if (c.engineStopped)
        ::kill(engines.front(), SIGCONT);
    page.abort();
    if (!bound) {
        std::cerr << c.name << ": no bound met after " << sent << " requests"
                  << (isOpen ? "" : ", the connection reset") << std::endl;
        return false;
    }
    const long growth = peak - before;
    const double perMessage =
        (static_cast<double>(growth) * 1024 - static_cast<double>(bound->second)) / static_cast<double>(bound->first);
    std::printf("%-44s %7zu messages %6.1f MiB   service %6.1f -> %6.1f MiB (+%5.1f)   bookkeeping %4.0f B/message"
                "   stated total %5.1f MiB\n",
                c.name, bound->first, static_cast<double>(bound->second) / (1024 * 1024),
                static_cast<double>(before) / 1024, static_cast<double>(peak) / 1024,
                static_cast<double>(growth) / 1024, perMessage, static_cast<double>(totalKiB) / 1024);
    std::fflush(stdout);
    service.closeInput();
    service.waitForExit(std::chrono::seconds(30));
    return growth <= totalKiB;
}

} // namespace

int main()
{
    if (!ownServicePort())
        return 1;
    ::signal(SIGPIPE, SIG_IGN);

    const std::size_t queueBoth = HV::WebSocket::kWriteQueueLimit / HV::WebSocket::kWriteQueueCountLimit;
    const std::size_t backlogBoth = HV::SoftphoneSession::kBacklogLimit / HV::SoftphoneSession::kBacklogCountLimit;
    std::printf("bounds: a connection's waiting messages %zu bytes, %zu messages; an engine's backlog %zu bytes, "
                "%zu messages\n",
                HV::WebSocket::kWriteQueueLimit, HV::WebSocket::kWriteQueueCountLimit,
                HV::SoftphoneSession::kBacklogLimit, HV::SoftphoneSession::kBacklogCountLimit);
    const Case cases[] = {
        {"connection, small answers", false, 0},
        {"connection, answers meeting both bounds", false, queueBoth},
        {"engine backlog, small requests", true, 0},
        {"engine backlog, requests meeting both bounds", true, backlogBoth},
    };
    return runBenchmark("bounds-bench", [&] {
        bool withinTotals = true;
        for (const Case& c : cases)
            withinTotals = run(c, c.engineStopped ? kBacklogTotalKiB : kConnectionTotalKiB) && withinTotals;
        if (!withinTotals)
            std::printf("a growth is over the total docs/limits.md states\n");
        return withinTotals ? 0 : 1;
    });
}
