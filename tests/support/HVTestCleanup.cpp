#include "HVTestCleanup.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

namespace HV::Test {
namespace {

// How long the program's end waits for a cleanup that another thread runs.
constexpr std::chrono::seconds kRunningCleanupWait{60};

struct Pending {
    pid_t owner;
    std::function<void()> undo;
    bool running = false;
};

struct Registry {
    std::mutex mutex;
    std::condition_variable finished;
    std::uint64_t next = 0;
    std::map<std::uint64_t, Pending> pending;
};

// Never destroyed: objects with static storage unregister after main().
Registry& registry()
{
    static Registry* const instance = new Registry;
    return *instance;
}

// The cleanup, marked running; empty when another run took it, or when
// another process made it.
std::function<void()> take(std::uint64_t id)
{
    Registry& all = registry();
    std::lock_guard<std::mutex> lock(all.mutex);
    auto found = all.pending.find(id);
    if (found == all.pending.end() || found->second.running)
        return {};
    if (found->second.owner != ::getpid()) {
        all.pending.erase(found);
        return {};
    }
    found->second.running = true;
    return std::move(found->second.undo);
}

void finish(std::uint64_t id)
{
    Registry& all = registry();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.pending.erase(id);
    all.finished.notify_all();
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
    if (auto undo = take(id_)) {
        undo();
        finish(id_);
    }
}

void runPendingCleanups()
{
    for (;;) {
        std::uint64_t latest = 0;
        {
            Registry& all = registry();
            std::unique_lock<std::mutex> lock(all.mutex);
            const auto ownWaiting = [&all, &latest] {
                for (auto entry = all.pending.rbegin(); entry != all.pending.rend(); ++entry) {
                    if (entry->second.owner == ::getpid() && !entry->second.running) {
                        latest = entry->first;
                        return true;
                    }
                }
                return false;
            };
            const auto ownRunning = [&all] {
                for (const auto& [id, entry] : all.pending) {
                    if (entry.owner == ::getpid() && entry.running)
                        return true;
                }
                return false;
            };
            // What another thread has begun to undo (a folder half removed)
            // is waited for, so that the program does not end in its midst.
            all.finished.wait_for(lock, kRunningCleanupWait, [&] { return ownWaiting() || !ownRunning(); });
        }
        if (!latest)
            return;
        if (auto undo = take(latest)) {
            undo();
            finish(latest);
        }
    }
}

} // namespace HV::Test
