// The benchmarks that start a service, run for real. An ordinary user who can
// have no network namespace of their own, with port 8083 held by a plain
// listener, gets an error at once and the listener no connection. A run
// leaves nothing in the folder it was started from.

#include "HVBuildTree.h"
#include "HVTestChildProcess.h"
#include "HVTestTempDir.h"
#include "HVTestUser.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// In a mount and network namespace of its own: loopback up, a listener on
// 127.0.0.1:8083 that accepts nothing, then the benchmark as the user (argv[1],
// argv[2]: uid, gid), chrooted into a view of the same tree (argv[3]), where
// no user namespace can be made. Prints its status (or "timeout") and whether
// a connection reached the listener.
const char* const kHoldPortAndRun = R"py(
import select, socket, subprocess, sys
uid, gid, view, program, folder = sys.argv[1:6]
subprocess.run(["mount", "--make-rprivate", "/"], check=True)
subprocess.run(["mount", "--rbind", "/", view], check=True)
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
listener = socket.socket()
listener.bind(("127.0.0.1", 8083))
listener.listen(16)
try:
    run = subprocess.run(["chroot", view, "setpriv", "--reuid=" + uid, "--regid=" + gid, "--clear-groups",
                          "env", "-i", "PATH=/usr/bin:/bin", "HOME=" + folder, program, "1"],
                         cwd=folder, timeout=60)
    status = str(run.returncode)
except subprocess.TimeoutExpired:
    status = "timeout"
print("status=" + status + " connected=" + str(bool(select.select([listener], [], [], 0)[0])), flush=True)
)py";

TEST(BenchPortTest, AHeldPortEndsTheBenchmarkAtOnceSendingNothing)
{
    ASSERT_EQ(::geteuid(), 0u) << "this test needs root";
    HV::Test::OtherUser user("hvbench");
    ASSERT_TRUE(user.isCreated()) << user.error();
    HV::Test::TempDir folder("hv-bench-port");
    fs::permissions(folder.path(), fs::perms(0755));
    ASSERT_EQ(::chown(folder.path().c_str(), user.uid(), user.gid()), 0);
    // The mount point of the view stays empty outside the namespace; it is
    // removed with rmdir alone, never recursively.
    char viewTemplate[] = "/tmp/hv-bench-view-XXXXXX";
    ASSERT_NE(::mkdtemp(viewTemplate), nullptr);
    const std::string view = viewTemplate;

    for (const char* bench :
         {"service-bench", "call-bench", "counterpath-call-bench", "load-bench", "relay-soak", "supervisor-bench"}) {
        SCOPED_TRACE(bench);
        // A copy the user can run, wherever the build tree lies.
        const std::string program = folder.file(bench);
        fs::copy_file(HV::Test::builtFile(std::string("bin/") + bench), program, fs::copy_options::overwrite_existing);
        fs::permissions(program, fs::perms(0755));
        const auto ran = HV::Test::runCommand({{"unshare", "--mount", "--net", "--", "/usr/bin/python3", "-c",
                                                kHoldPortAndRun, std::to_string(user.uid()),
                                                std::to_string(user.gid()), view, program, folder.path()},
                                               {},
                                               {},
                                               {}},
                                              120s);
        ASSERT_EQ(ran.exitStatus, std::optional<int>(0)) << ran.output << ran.error;
        EXPECT_NE(ran.output.find("status=1 connected=False"), std::string::npos) << ran.output;
        EXPECT_NE(ran.output.find("port 8083 is held by another program"), std::string::npos) << ran.output;
        fs::remove(program);
    }
    EXPECT_EQ(::rmdir(view.c_str()), 0) << view;
    EXPECT_TRUE(fs::is_empty(folder.path()));
}

TEST(BenchPortTest, AServiceBenchRunLeavesNothingWhereItStarted)
{
    ASSERT_EQ(::geteuid(), 0u) << "this test needs root";
    HV::Test::TempDir folder("hv-bench-start");
    const auto ran = HV::Test::runCommand(
        {{HV::Test::builtFile("bin/service-bench"), "100"}, {}, folder.path(), {}}, 240s);
    ASSERT_EQ(ran.exitStatus, std::optional<int>(0)) << ran.output << ran.error;
    std::string left;
    for (const auto& entry : fs::directory_iterator(folder.path()))
        left += entry.path().filename().string() + " ";
    EXPECT_EQ(left, "");
}

} // namespace
