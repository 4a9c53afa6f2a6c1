// The benchmarks that start the suite, run for real. An ordinary user gets
// no network namespace of their own, even where the system allows user
// namespaces (in one, the suite would rightly refuse root's folders): with
// port 8083 held by a plain listener, the benchmark ends at once and the
// listener gets no connection. When the suite cannot start, the run ends
// with one line that names the cause in the refusing program's own words,
// and removes its temporary folders, as does a run that a signal stops. A
// run leaves nothing in the folder it was started from.

#include "HVBuildTree.h"
#include "HVTestChildProcess.h"
#include "HVTestCleanup.h"
#include "HVTestTempDir.h"
#include "HVTestUser.h"
#include "HVTestWait.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// In a network namespace of its own: loopback up, a listener on
// 127.0.0.1:8083 that accepts nothing, then the benchmark as the user
// (argv[1], argv[2]: uid, gid). Prints its status (or "timeout") and whether
// a connection reached the listener.
const char* const kHoldPortAndRun = R"py(
import select, socket, subprocess, sys
uid, gid, program, folder = sys.argv[1:5]
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
listener = socket.socket()
listener.bind(("127.0.0.1", 8083))
listener.listen(16)
try:
    run = subprocess.run(["setpriv", "--reuid=" + uid, "--regid=" + gid, "--clear-groups",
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

    for (const char* bench :
         {"service-bench", "call-bench", "counterpath-call-bench", "load-bench", "relay-soak", "bounds-bench",
          "supervisor-bench"}) {
        SCOPED_TRACE(bench);
        // A copy the user can run, wherever the build tree lies.
        const std::string program = folder.file(bench);
        fs::copy_file(HV::Test::builtFile(std::string("bin/") + bench), program, fs::copy_options::overwrite_existing);
        fs::permissions(program, fs::perms(0755));
        const auto ran = HV::Test::runCommand({{"unshare", "--net", "--", "/usr/bin/python3", "-c", kHoldPortAndRun,
                                                std::to_string(user.uid()), std::to_string(user.gid()), program,
                                                folder.path()},
                                               {},
                                               {},
                                               {}},
                                              120s);
        ASSERT_EQ(ran.exitStatus, std::optional<int>(0)) << ran.output << ran.error;
        EXPECT_NE(ran.output.find("status=1 connected=False"), std::string::npos) << ran.output;
        EXPECT_NE(ran.output.find("port 8083 is held by another program"), std::string::npos) << ran.output;
        fs::remove(program);
    }
    EXPECT_TRUE(fs::is_empty(folder.path()));
}

// The line of a run's output that begins with "<bench>: "; empty when none.
std::string lineOf(const std::string& output, const std::string& bench)
{
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(bench + ": ", 0) == 0)
            return line;
    }
    return std::string();
}

TEST(BenchPortTest, ASuiteThatCannotStartEndsTheRunWithTheRefusingProgramsWords)
{
    ASSERT_EQ(::geteuid(), 0u) << "this test needs root";
    // Every folder a benchmark makes lies in TMPDIR. One that others can
    // write: every program of the suite refuses the folders below it. One so
    // long that no pipe's path fits below it: the supervisor runs, but never
    // starts the service, and says so only in its log.
    HV::Test::TempDir open("hv-bench-open");
    fs::permissions(open.path(), fs::perms(0777));
    HV::Test::TempDir longRoot("hv-bench-long");
    const std::string tooLong = longRoot.makeFolder(std::string(90, 'x'));

    struct Case {
        const char* bench;
        std::vector<std::string> arguments;
        std::string temporary;
        std::string speaker; // who said it
        std::string words;   // what the line must hold of it
        bool endsAtOnce;     // long before the suite's 30 s to answer a page
    };
    const std::string refused = open.path() + " can be written by group or others";
    const Case cases[] = {
        {"service-bench", {"100"}, open.path(), "the service said: ", refused, false},
        {"load-bench", {"2", "1"}, open.path(), "the service said: ", refused, false},
        {"relay-soak", {"100", "10"}, open.path(), "the service said: ", refused, false},
        {"bounds-bench", {}, open.path(), "the service said: ", refused, false},
        {"call-bench", {"1"}, open.path(), "the service said: ", refused, false},
        {"counterpath-call-bench", {"1"}, open.path(), "the service said: ", refused, false},
        {"supervisor-bench", {"1"}, open.path(), "the supervisor said: ", refused, true},
        {"supervisor-bench", {"1"}, tooLong, "the supervisor said: ", tooLong + "/hv-supervisor-bench-", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bench) + " in " + c.temporary);
        std::vector<std::string> argv{HV::Test::builtFile(std::string("bin/") + c.bench)};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const auto start = HV::Test::Clock::now();
        const auto ran = HV::Test::runCommand({argv, {{"TMPDIR", c.temporary}}, {}, {}}, 240s);
        const auto took = HV::Test::Clock::now() - start;
        EXPECT_EQ(ran.exitStatus, std::optional<int>(1)) << ran.output << ran.error;
        const std::string line = lineOf(ran.output, c.bench);
        const std::size_t said = line.find(c.speaker);
        EXPECT_TRUE(said != std::string::npos && line.find(c.words, said) != std::string::npos)
            << c.speaker << "... " << c.words << "\n" << ran.output;
        if (c.endsAtOnce) {
            EXPECT_LT(took, 25s) << line;
        }
        EXPECT_TRUE(fs::is_empty(c.temporary)) << c.temporary;
    }
}

// A run that fails (its engine cannot start) or that a signal stops (as
// Ctrl-C does) removes every folder it made before it ends: with a failure's
// status and line, or as the signal would have ended it.
TEST(BenchPortTest, AFailedOrInterruptedRunRemovesWhatItMade)
{
    struct Case {
        const char* bench;
        std::vector<std::string> arguments;
        std::map<std::string, std::optional<std::string>> environment;
        int signal; // sent once the run has made its first folder; 0: none
    };
    const Case cases[] = {
        {"log-folder-bench", {"2", "60"}, {{"HV_BENCH_ENGINE", "/bin/false"}}, 0},
        {"engine-bench", {"100", "2"}, {{"HV_BENCH_ENGINE", "/bin/false"}}, 0},
        {"log-folder-bench", {"2", "60"}, {}, SIGINT},
        {"engine-bench", {"1000000", "2"}, {}, SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bench) + (c.signal ? std::string(" stopped by ") + ::strsignal(c.signal) : ""));
        // Right under /tmp: the engines' pipe paths below it must stay short.
        std::string temporary = "/tmp/hvb-XXXXXX";
        ASSERT_NE(::mkdtemp(temporary.data()), nullptr);
        const HV::Test::Cleanup removal([temporary] {
            std::error_code ignored;
            fs::remove_all(temporary, ignored);
        });
        HV::Test::ChildOptions options;
        options.argv = {HV::Test::builtFile(std::string("bin/") + c.bench)};
        options.argv.insert(options.argv.end(), c.arguments.begin(), c.arguments.end());
        options.environment = c.environment;
        options.environment["TMPDIR"] = temporary;
        const HV::Test::TempDir output("hv-bench-output");
        options.outputPath = output.file("output");
        HV::Test::ChildProcess bench;
        ASSERT_TRUE(bench.start(options));
        if (c.signal) {
            ASSERT_TRUE(HV::Test::waitFor([&] { return !fs::is_empty(temporary); }, 30s));
            std::this_thread::sleep_for(2s);
            ASSERT_EQ(::kill(bench.pid(), c.signal), 0);
        }
        const std::optional<int> status = bench.waitForExit(120s);
        EXPECT_EQ(status, std::optional<int>(c.signal ? 128 + c.signal : 1)) << bench.output();
        if (!c.signal) {
            EXPECT_NE(lineOf(bench.output(), c.bench), "") << bench.output();
        }
        std::string left;
        for (const auto& entry : fs::directory_iterator(temporary))
            left += entry.path().filename().string() + " ";
        EXPECT_EQ(left, "");
    }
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
