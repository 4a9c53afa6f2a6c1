#pragma once

// A system user of the test's own (no home, no shell), removed with the
// object, when the program is stopped by a signal, or, when the process that
// made it ends any other way (a death test's child, a crash, a runner's
// time-out that ends the test's process tree), by a guard process that
// outlives it. Making one needs root. A user database that
// another program holds locked ("cannot lock /etc/passwd; try again later")
// is waited out, for a bound.

#include "HVTestChildProcess.h"
#include "HVTestCleanup.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace HV::Test {

class OtherUser {
public:
    // How long a locked user database is waited out (scaled, see timeScale()).
    static constexpr std::chrono::seconds kLockedDatabaseWait{30};

    // "<prefix><pid of the test>".
    explicit OtherUser(const std::string& prefix,
                       std::chrono::milliseconds lockedDatabaseWait = kLockedDatabaseWait);
    ~OtherUser();
    OtherUser(const OtherUser&) = delete;
    OtherUser& operator=(const OtherUser&) = delete;

    const std::string& name() const { return m_name; }
    bool isCreated() const { return m_isCreated; }
    const std::string& error() const { return m_error; }
    // Its user and group ids (0 while it is not created).
    uid_t uid() const { return m_uid; }
    gid_t gid() const { return m_gid; }

private:
    void startGuard();
    // done: nothing is left for the guard to remove.
    void releaseGuard(bool done);

    std::string m_name;
    std::chrono::milliseconds m_lockedDatabaseWait;
    bool m_isCreated = false;
    std::string m_error;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    std::optional<Cleanup> m_removal;
    // The process that made the user and the write end of the guard's
    // input, which the guard reads until "done" or the end of every process
    // that holds this end.
    pid_t m_owner = 0;
    int m_guardInput = -1;
};

// A folder of the other user's that anyone can write (mode 1777), such as a
// TMPDIR of this user's that the other user made first, watched by that user
// all the time: every entry someone else makes there is named in one line
// ("entry <name> of user <uid>") and swapped at once for one of the other
// user's, the entry itself moved aside (to <name>.taken): a file for a copy
// of decoy, a folder for a folder of theirs that anyone can write. The watch
// stops with the object.
class NeighboursFolder {
public:
    // path: made here; output: the watch's output file.
    NeighboursFolder(const OtherUser& owner, const std::string& path, const std::string& decoy,
                     const std::string& output);
    NeighboursFolder(const NeighboursFolder&) = delete;
    NeighboursFolder& operator=(const NeighboursFolder&) = delete;

    // Made and watched.
    ::testing::AssertionResult isWatched();
    // What the watch saw of others: one line an entry, empty when none.
    std::string othersEntries() const;

private:
    std::string m_path;
    ChildProcess m_watch;
    std::string m_failure;
};

} // namespace HV::Test
