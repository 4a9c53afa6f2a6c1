// The simulated network's control socket: reachable by this user alone from
// the moment it exists, and answering peers of this user alone.

#include "HVStandinControl.h"
#include "HVStandinControlClient.h"
#include "HVTestTempDir.h"
#include "HVTestUser.h"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace {

std::string echo(const std::string& line)
{
    return "ok " + line;
}

unsigned modeOf(const std::string& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

TEST(StandinControlTest, TheSocketListensOnlyInAFolderOfThisUserWithMode0700)
{
    HV::Test::TempDir root("hv-standin-control");
    const struct {
        const char* what;
        std::function<std::string()> folder;
        bool listens;
    } cases[] = {
        {"a missing folder is made", [&] { return root.file("missing"); }, true},
        {"a private folder", [&] { return root.makeFolder("private"); }, true},
        {"a folder others can enter",
         [&] {
             const std::string folder = root.makeFolder("open");
             ::chmod(folder.c_str(), 0755);
             return folder;
         },
         false},
        {"a link to a private folder",
         [&] {
             const std::string link = root.file("link");
             ::symlink(root.makeFolder("target").c_str(), link.c_str());
             return link;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = c.folder();
        const std::string path = folder + "/control";
        bool listened = false;
        try {
            HV::Standin::Control control(path, echo);
            listened = true;
            EXPECT_EQ(modeOf(folder), 0700u);
            HV::Test::StandinControlClient client(path);
            EXPECT_EQ(client.send("ping"), "ok ping");
        } catch (const boost::system::system_error& error) {
            EXPECT_FALSE(c.listens) << error.what();
        }
        EXPECT_EQ(listened, c.listens);
    }
}

enum Outcome { kClosedUnanswered = 10, kAnswered, kNoConnection, kNoEnd };

// One line sent to the socket at path by a child whose effective user is
// uid: its file-system user stays root, so it reaches the socket through the
// private folder and only the peer check can turn it away.
Outcome sendAs(uid_t uid, gid_t gid, const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setegid(gid) != 0 || ::seteuid(uid) != 0)
            ::_exit(kNoConnection);
        ::setfsuid(0);
        ::setfsgid(0);
        const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const timeval bound{5, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            ::_exit(kNoConnection);
        // A connection closed before the line or with it unread reads as
        // reset (or as a broken pipe when written).
        const auto closed = [] { return errno == ECONNRESET || errno == EPIPE; };
        if (::send(socket, "ping\n", 5, MSG_NOSIGNAL) != 5)
            ::_exit(closed() ? kClosedUnanswered : kNoConnection);
        char reply[16];
        const ssize_t got = ::read(socket, reply, sizeof reply);
        ::_exit(got == 0 || (got < 0 && closed()) ? kClosedUnanswered : got > 0 ? kAnswered : kNoEnd);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return kNoEnd;
    return static_cast<Outcome>(WEXITSTATUS(status));
}

TEST(StandinControlTest, APeerOfAnotherUserIsClosedUnanswered)
{
    ASSERT_EQ(::geteuid(), 0u) << "creating a user needs root";
    HV::Test::OtherUser user("hvctltest");
    ASSERT_TRUE(user.isCreated()) << user.error();
    ASSERT_NE(user.uid(), 0u);
    HV::Test::TempDir root("hv-standin-control");
    const std::string path = root.makeFolder("private") + "/control";
    HV::Standin::Control control(path, echo);

    EXPECT_EQ(sendAs(user.uid(), user.gid(), path), kClosedUnanswered);
    // This user's peer, in a child the same way, is answered.
    EXPECT_EQ(sendAs(::geteuid(), ::getegid(), path), kAnswered);
    HV::Test::StandinControlClient client(path);
    EXPECT_EQ(client.send("ping"), "ok ping");
}

} // namespace
