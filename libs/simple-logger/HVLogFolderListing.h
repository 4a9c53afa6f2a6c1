#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace HV {

// A listing of a folder holds the folder's lock in the kernel, which every
// program that makes, renames or removes a file there waits for, while it
// reads entries. A step of a listing reads at most kListingStep bytes of them
// (a few dozen entries); what is done with them comes after.
constexpr std::size_t kListingStep = 4096;

// Calls visit(name, type) (type: the entry's DT_ kind, DT_UNKNOWN when the
// file system does not say) for each entry of the open folder, read through
// an open file of its own from the folder's start, a step at a time; entries,
// when given, counts the entries read. False when cancel was set, or the pace
// of this thread ended the work (FolderPace::step), before the listing's end:
// nothing more is visited.
bool forEachEntry(int folder, const std::function<void(const char* name, unsigned char type)>& visit,
                  const std::atomic<bool>* cancel = nullptr, std::size_t* entries = nullptr);

// As forEachEntry, for each regular file, with its status read without
// following a link (a link is never one).
bool forEachRegularFile(int folder, const std::function<void(const std::string& name, const struct stat&)>& visit,
                        const std::atomic<bool>* cancel = nullptr, std::size_t* entries = nullptr);

// The pace of the work on log folders that the thread that makes it does
// while the object lives, for work that is to take a small share of the
// processor and yet run at the program's own priority: at a lower one a busy
// machine would hold it, and with it the folder's lock and the program's
// exit, as long as it stays busy. Once the work has used kStepWork of the
// thread's processor time since the last pause, it pauses kShare - 1 times as
// long at the end of its step.
class FolderPace {
public:
    static constexpr std::chrono::microseconds kStepWork{1000};
    static constexpr int kShare = 8;

    // Waits for the time given, or less when the work is to end; false when
    // it is to end.
    using Pause = std::function<bool(std::chrono::nanoseconds)>;

    explicit FolderPace(Pause pause);
    ~FolderPace();
    FolderPace(const FolderPace&) = delete;
    FolderPace& operator=(const FolderPace&) = delete;

    // At the end of a step of work on this thread: pauses when the pace of
    // the thread asks for it. False when the work is to end, and from then on;
    // true at once on a thread without a pace.
    static bool step();

private:
    Pause m_pause;
    FolderPace* const m_enclosing;
    // The thread's processor time at the last pause.
    std::chrono::nanoseconds m_pausedAt;
    bool m_ended = false;
};

} // namespace HV
