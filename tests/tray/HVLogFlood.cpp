// Floods a log folder through the programs' own file appender until SIGTERM,
// then closes the log as a program's clean end does. Small files and gzip
// parts and a small folder bound keep it rolling, compressing and removing
// old parts all the time.
//
// hv-log-flood <folder>

#include "HVDailyRollingFileAppender.h"
#include "HVLogCleanup.h"

#include <log4cplus/layout.h>
#include <log4cplus/spi/loggingevent.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr std::uint64_t kFileBytes = 256 << 10;
constexpr std::uint64_t kPartBytes = 64 << 10;
constexpr std::uint64_t kFolderBytes = 1 << 20;
// Records between pauses of a millisecond: some 20 MB a second at most.
constexpr unsigned kBurst = 100;

volatile sig_atomic_t g_stop = 0;

void stop(int)
{
    g_stop = 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: hv-log-flood <folder>\n");
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = stop;
    ::sigaction(SIGTERM, &action, nullptr);

    const std::string live = std::string(argv[1]) + "/" + HV::liveLogFileName(std::time(nullptr), ::getpid());
    log4cplus::SharedAppenderPtr appender(new HV::DailyRollingFileAppender(
        live, {}, {}, std::chrono::milliseconds(50), kFileBytes, kFolderBytes, kPartBytes));
    appender->setLayout(std::make_unique<log4cplus::PatternLayout>("%m%n"));
    std::printf("flooding\n");
    std::fflush(stdout);
    // Records that compress to about half: a counter and a scrambled tail.
    std::uint32_t x = 1;
    for (unsigned long n = 0; !g_stop; ++n) {
        std::string text = "record " + std::to_string(n) + " ";
        for (int i = 0; i < 200; ++i, x = x * 1103515245u + 12345u)
            text += static_cast<char>('!' + (x >> 16) % 90);
        appender->doAppend(
            log4cplus::spi::InternalLoggingEvent("flood", log4cplus::INFO_LOG_LEVEL, text, __FILE__, __LINE__));
        if (n % kBurst == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    appender->close();
    return 0;
}
