/*
 * Tests the named-pipe helpers. It covers the paths pipePath builds and, on real sockets,
 * listenOn, connectTo and acceptFrom together with the peer checks. PrivateRuntimeDir points
 * XDG_RUNTIME_DIR at a fresh temporary folder so each test's pipes are its own. The last test must
 * run as root, since it needs a peer of another user.
 */
#include "HVNamedPipe.h"
#include "HVPipeTestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <fstream>
#include <string>

namespace {

using namespace HV::Pipe;
namespace fs = boost::filesystem;

TEST(PipePathTest, KeepsEveryNameOneComponentThatFitsASocketAddress)
{
    HV::Test::PrivateRuntimeDir runtime;
    boost::system::error_code error;
    EXPECT_EQ(runtime.pipes() / "halvophone-in-4242", pipePath("in-4242", error));
    // Backslash and slash become %5C and %2F, so "/.." cannot leave the pipe folder; dots are
    // kept.
    EXPECT_EQ(runtime.pipes() / "halvophone-tray-local-channel-host%5Cuser%2F..",
              pipePath("tray-local-channel-host\\user/..", error));

    // With 19 + 200 bytes the name is far beyond 107, so it is cut and ends with a hash, and the
    // path fills the limit exactly.
    const std::string longName = "tray-local-channel-" + std::string(200, 'u');
    const fs::path derived = pipePath(longName, error);
    ASSERT_FALSE(error);
    EXPECT_EQ(kMaxPathLength, derived.native().size());
    EXPECT_EQ(runtime.pipes(), derived.parent_path());
    EXPECT_EQ(0u, derived.filename().string().rfind("halvophone-tray-local-channel-uuu", 0));
    // Stable, and different for a different long name.
    EXPECT_EQ(derived, pipePath(longName, error));
    EXPECT_NE(derived, pipePath(longName + "v", error));

    // None in a refused folder.
    fs::remove(runtime.pipes());
    // When a symlink to its parent replaces the pipe folder, pipePath refuses it with ELOOP and an
    // empty path.
    fs::create_directory_symlink(runtime.base(), runtime.pipes());
    EXPECT_TRUE(pipePath("in-1", error).empty());
    EXPECT_EQ(ELOOP, error.value());
}

TEST(NamedPipeTest, ListenerReplacesAStalePathAndTakesAPeer)
{
    HV::Test::PrivateRuntimeDir runtime;
    boost::system::error_code error;
    const fs::path path = pipePath("stale", error);
    // Leaves a regular file at the path, which listenOn must remove first.
    std::ofstream(path.string()) << "left over";

    Descriptor listener = listenOn(path, error);
    ASSERT_TRUE(listener.isValid()) << error.message();
    // connectTo succeeds before acceptFrom because the connection waits on the listener's queue.
    Descriptor client = connectTo(path, error);
    ASSERT_TRUE(client.isValid()) << error.message();
    Descriptor server = acceptFrom(listener.get(), error);
    ASSERT_TRUE(server.isValid()) << error.message();
    // Both ends belong to this process, so its own pid matches, 0 skips the pid check, and any
    // other pid is refused.
    EXPECT_TRUE(isExpectedPeer(server.get(), ::getpid(), "stale"));
    EXPECT_TRUE(isExpectedPeer(client.get(), 0, "stale"));
    EXPECT_FALSE(isExpectedPeer(server.get(), ::getpid() + 1, "stale"));

    // Every descriptor is close-on-exec.
    for (int fd : {listener.get(), client.get(), server.get()})
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);

    // The listener is non-blocking, so with no peer waiting the call gives EAGAIN instead of
    // hanging.
    Descriptor none = acceptFrom(listener.get(), error);
    EXPECT_FALSE(none.isValid());
    EXPECT_EQ(EAGAIN, error.value());
    // Once the listener is closed and the file unlinked, connecting finds no such file.
    listener.reset();
    ::unlink(path.c_str());
    EXPECT_FALSE(connectTo(path, error).isValid());
    EXPECT_EQ(ENOENT, error.value());
}

TEST(NamedPipeTest, PeerOfAnotherUserIsRefused)
{
    ASSERT_EQ(::geteuid(), 0u) << "needs root to run a peer as another user";
    // A folder the other user can reach, outside the private pipe folder.
    std::string pattern = (fs::temp_directory_path() / "hv-other-XXXXXX").string();
    // Makes the folder and then the socket world-writable, so that a process of another user can
    // connect.
    ASSERT_TRUE(::mkdtemp(&pattern[0]));
    const fs::path folder = pattern;
    ::chmod(folder.c_str(), 0777);
    const fs::path path = folder / "p";
    boost::system::error_code error;
    Descriptor listener = listenOn(path, error);
    ASSERT_TRUE(listener.isValid());
    ::chmod(path.c_str(), 0777);

    const pid_t child = ::fork();
    if (child == 0) {
        // The child switches from root to uid and gid 65534. Exit codes 10 and 11 tell a failed
        // switch apart from a failed connect.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(10);
        boost::system::error_code childError;
        Descriptor socket = connectTo(path, childError);
        ::_exit(socket.isValid() ? 0 : 11);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status));
    // The child has already exited, but its connection still waits on the listener and carries the
    // child's credentials.
    Descriptor server = acceptFrom(listener.get(), error);
    ASSERT_TRUE(server.isValid());
    Credentials peer;
    ASSERT_TRUE(peerCredentials(server.get(), peer, error));
    EXPECT_EQ(65534u, peer.uid);
    // A peer of another user is refused whether or not a pid is expected.
    EXPECT_FALSE(isExpectedPeer(server.get(), 0, "p"));
    EXPECT_FALSE(isExpectedPeer(server.get(), child, "p"));
    fs::remove_all(folder);
}

} // namespace
