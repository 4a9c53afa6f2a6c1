/*
 * Lists a folder with getdents64 one buffer at a time. After each buffer, the thread's innermost
 * FolderPace may pause in proportion to the processor time used. Paces nest per thread through a
 * thread-local pointer that each constructor replaces and its destructor restores, so they must
 * end in reverse order on the thread that made them.
 */
#include "HVLogFolderListing.h"

#include "Linux/HVDescriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>

namespace HV {
namespace {

thread_local FolderPace* t_pace = nullptr;

std::chrono::nanoseconds threadTime()
{
    timespec now {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

} // namespace

bool forEachEntry(int folder, const std::function<void(const char* name, unsigned char type)>& visit,
                  const std::atomic<bool>* cancel, std::size_t* entries)
{
    // An open file of its own: its position is this listing's alone.
    const Descriptor listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder that cannot be opened counts as a finished, empty listing: true, with nothing
    // visited.
    if (!listing.isValid())
        return true;
    alignas(dirent64) char step[kListingStep];
    for (;;) {
        const ssize_t read = ::getdents64(listing.get(), step, sizeof(step));
        if (read <= 0)
            return true;
        for (ssize_t at = 0; at < read;) {
            const auto* entry = reinterpret_cast<const dirent64*>(step + at);
            at += entry->d_reclen;
            if (cancel && cancel->load(std::memory_order_relaxed))
                return false;
            if (entries)
                ++*entries;
            visit(entry->d_name, entry->d_type);
        }
        if (!FolderPace::step())
            return false;
    }
}

bool forEachRegularFile(int folder, const std::function<void(const std::string& name, const struct stat&)>& visit,
                        const std::atomic<bool>* cancel, std::size_t* entries)
{
    return forEachEntry(
        folder,
        [&](const char* name, unsigned char type) {
            // DT_UNKNOWN is checked with fstatat, like DT_REG; any other kind is skipped without a
            // system call.
            if (type != DT_REG && type != DT_UNKNOWN)
                return;
            struct stat status {};
            if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode))
                visit(name, status);
        },
        cancel, entries);
}

FolderPace::FolderPace(Pause pause)
    : m_pause(std::move(pause))
    , m_enclosing(t_pace)
    , m_pausedAt(threadTime())
{
    t_pace = this;
}

FolderPace::~FolderPace()
{
    t_pace = m_enclosing;
}

bool FolderPace::step()
{
    FolderPace* const pace = t_pace;
    if (!pace)
        return true;
    const std::chrono::nanoseconds worked = threadTime() - pace->m_pausedAt;
    // Once ended, a pace stays ended, and m_pause is not called again.
    if (pace->m_ended || worked < kStepWork)
        return !pace->m_ended;
    // With kShare 8, 1 ms of work asks for a 7 ms pause, so the work gets about an eighth of the
    // time.
    pace->m_ended = !pace->m_pause(worked * (kShare - 1));
    // Read after the pause, so the next step's work is measured from its end.
    pace->m_pausedAt = threadTime();
    return !pace->m_ended;
}

} // namespace HV
