#include "HVTestWait.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace HV::Test {
namespace {

// Far above any machine the suite runs on; keeps every scaled time finite.
constexpr unsigned long kMaxScale = 1000;

unsigned readTimeScale()
{
    const char* text = std::getenv("HV_TEST_TIME_SCALE");
    if (!text || *text < '1' || *text > '9' || std::strspn(text, "0123456789") != std::strlen(text))
        return 1;
    return static_cast<unsigned>(std::min(std::strtoul(text, nullptr, 10), kMaxScale));
}

} // namespace

unsigned timeScale()
{
    static const unsigned scale = readTimeScale();
    return scale;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds timeout)
{
    return timeout * timeScale();
}

Clock::time_point deadlineAfter(std::chrono::milliseconds timeout)
{
    return Clock::now() + scaled(timeout);
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = deadlineAfter(timeout);
    for (;;) {
        const auto checking = Clock::now();
        if (condition())
            return true;
        const auto now = Clock::now();
        if (now >= deadline)
            return false;
        // A condition that is costly to check (a log of megabytes read again)
        // takes at most half of a core, however loaded the machine.
        std::this_thread::sleep_for(std::max<Clock::duration>(std::chrono::milliseconds(10), now - checking));
    }
}

} // namespace HV::Test
