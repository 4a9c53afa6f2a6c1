#include "HVTestCleanup.h"

#include <unistd.h>

#include <map>
#include <mutex>
#include <utility>

namespace HV::Test {
namespace {

struct Pending {
    pid_t owner;
    std::function<void()> undo;
};

struct Registry {
    std::mutex mutex;
    std::uint64_t next = 0;
    std::map<std::uint64_t, Pending> pending;
};

// Never destroyed: objects with static storage unregister after main().
Registry& registry()
{
    static Registry* const instance = new Registry;
    return *instance;
}

// The cleanup, taken out of the registry; empty when another run took it.
std::function<void()> take(std::uint64_t id)
{
    Registry& all = registry();
    std::lock_guard<std::mutex> lock(all.mutex);
    auto found = all.pending.find(id);
    if (found == all.pending.end())
        return {};
    std::function<void()> undo = std::move(found->second.undo);
    const bool own = found->second.owner == ::getpid();
    all.pending.erase(found);
    return own ? undo : std::function<void()>();
}

} // namespace

Cleanup::Cleanup(std::function<void()> undo)
{
    Registry& all = registry();
    std::lock_guard<std::mutex> lock(all.mutex);
    id_ = ++all.next;
    all.pending.emplace(id_, Pending{::getpid(), std::move(undo)});
}

Cleanup::~Cleanup()
{
    if (auto undo = take(id_))
        undo();
}

void runPendingCleanups()
{
    for (;;) {
        std::uint64_t latest = 0;
        {
            Registry& all = registry();
            std::lock_guard<std::mutex> lock(all.mutex);
            for (auto entry = all.pending.rbegin(); entry != all.pending.rend() && !latest; ++entry) {
                if (entry->second.owner == ::getpid())
                    latest = entry->first;
            }
        }
        if (!latest)
            return;
        if (auto undo = take(latest))
            undo();
    }
}

} // namespace HV::Test
