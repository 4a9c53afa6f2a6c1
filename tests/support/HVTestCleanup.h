#pragma once

#include <cstdint>
#include <functional>

namespace HV::Test {

// Undoes something a test made (a folder, a user) when the object goes, or,
// when the program is stopped by a signal first, from the signal's watcher
// (see ChildProcess::stopChildrenOnSignals). Either runs `undo`, never both.
// A process made by fork() does not run the cleanups of its parent.
class Cleanup {
public:
    explicit Cleanup(std::function<void()> undo);
    ~Cleanup();
    Cleanup(const Cleanup&) = delete;
    Cleanup& operator=(const Cleanup&) = delete;

private:
    std::uint64_t id_;
};

// Runs every pending cleanup of this process, the latest first, and waits
// (up to a minute) for those that another thread runs meanwhile to end.
void runPendingCleanups();

} // namespace HV::Test
