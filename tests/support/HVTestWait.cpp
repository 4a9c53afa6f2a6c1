#include "HVTestWait.h"

#include <algorithm>
#include <thread>

namespace HV::Test {

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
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
