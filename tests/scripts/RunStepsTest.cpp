// The run command's own steps (scripts/run-steps.sh), run for real: what it
// tells the user while the real supervisor starts the real service beside a
// listener that holds port 8083 and then lets it go, and how the suite it
// started in a terminal stops on Ctrl-C while pages keep coming, each in a
// network namespace of the test's own; and which deployment lists reach a
// real CMake configuration of this source tree, and what the compiler makes
// of them.

#include "HVBuildTree.h"
#include "HVServiceTestSupport.h"
#include "HVTestChildProcess.h"
#include "HVTestFiles.h"
#include "HVTestTempDir.h"
#include "HVTestWait.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kHeld = "port 8083 is held by another program; the service takes it once it is free\n";
const char* const kServing = "serving pages on ws://127.0.0.1:8083; Ctrl-C stops the suite\n";

std::size_t count(const std::string& text, const std::string& line)
{
    std::size_t found = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++found;
    return found;
}

// A run of the installed suite under root: the user's folders (run, logs,
// data, home), the built supervisor and package in install/, and the
// options that run script (bash -c) in a network namespace of its own with
// the steps, the installation and last as $1, $2 and $3.
HV::Test::ChildOptions installedRun(const HV::Test::TempDir& root, const char* script, const std::string& last)
{
    for (const char* folder : {"run", "logs", "data", "home", "install"})
        root.makeFolder(folder);
    for (const char* file : {"HalvoSoftphoneSupervisor", "HalvoSoftphone-Win.zip"})
        fs::copy_file(HV::Test::builtFile(std::string("installation/") + file), root.file("install") + "/" + file);
    HV::Test::ChildOptions options;
    options.argv = {"unshare", "--net", "--", "bash", "-c", script, "steps",
                    HV::Test::sourceFile("scripts/run-steps.sh"), root.file("install"), last};
    options.environment = {{"XDG_RUNTIME_DIR", root.file("run")}, {"HV_SOFTPHONE_LOG_DIR", root.file("logs")},
                           {"XDG_DATA_HOME", root.file("data")},  {"HOME", root.file("home")},
                           {"HV_SOFTPHONE_CI", "1"},              {"__HV_PRODUCT_BIN_DIR", std::nullopt},
                           {"__HV_PRODUCT_INSTALLATION_DIR", std::nullopt}};
    options.outputPath = root.file("output.txt");
    return options;
}

// $1 the steps, $2 the installation, $3 a folder for the signals between the
// listener and the test.
const char* const kHoldThenServe = R"sh(
set -u
ip link set lo up
source "$1"
/usr/bin/python3 -c '
import os, socket, sys, time
listener = socket.socket()
listener.bind(("127.0.0.1", 8083))
listener.listen(4)
open(os.path.join(sys.argv[1], "held"), "w").close()
while not os.path.exists(os.path.join(sys.argv[1], "release")):
    time.sleep(0.05)
' "$3" &
until [[ -e "$3/held" ]]; do sleep 0.05; done
cd "$2"
./HalvoSoftphoneSupervisor &
supervisor=$!
announce_serving "$supervisor"
echo "announced"
kill -TERM "$supervisor"
wait "$supervisor"
)sh";

TEST(RunStepsTest, TheUserIsToldWhenThePortIsHeldAndWhenTheServiceListens)
{
    HV::Test::TempDir root("hv-run-steps");
    HV::Test::ChildProcess run;
    ASSERT_TRUE(run.start(installedRun(root, kHoldThenServe, root.makeFolder("signals"))));

    ASSERT_TRUE(run.waitForOutput(kHeld, 60s)) << run.describe();
    // The service has found the port held before it is let go.
    const std::string serviceLogs = root.file("logs") + "/HalvoSoftphoneService";
    ASSERT_TRUE(HV::Test::waitFor(
        [&] {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(serviceLogs, error)) {
                std::string text;
                if (HV::Test::readTextFile(entry.path().string(), text) && text.find("cannot bind") != std::string::npos)
                    return true;
            }
            return false;
        },
        60s))
        << run.describe();
    std::ofstream(root.file("signals") + "/release").close();
    ASSERT_TRUE(run.waitForOutput("announced\n", 60s)) << run.describe();
    EXPECT_EQ(run.waitForExit(60s), std::optional<int>(0)) << run.describe();

    const std::string output = run.output();
    EXPECT_EQ(count(output, kHeld), 1u) << output;
    EXPECT_EQ(count(output, kServing), 1u) << output;
    EXPECT_LT(output.find(kHeld), output.find(kServing)) << output;
}

// The time stamp of the log record that holds the text at `at`: UTC, to the
// microsecond ("[INFO ] 2024-05-06 07:08:09,123.456 ..."); none when its
// head is not such.
std::optional<std::chrono::microseconds> recordTime(const std::string& log, std::size_t at)
{
    const std::size_t line = log.rfind("\n[", at);
    const std::string head = log.substr(line == std::string::npos ? 0 : line + 1, 40);
    std::smatch match;
    if (!std::regex_search(head, match,
                           std::regex(R"(^\[[A-Z ]{5}\] ([0-9]{4})-([0-9]{2})-([0-9]{2}) ([0-9]{2}):([0-9]{2}):([0-9]{2}),([0-9]{3})\.([0-9]{3}))")))
        return std::nullopt;
    std::tm time{};
    time.tm_year = std::stoi(match[1]) - 1900;
    time.tm_mon = std::stoi(match[2]) - 1;
    time.tm_mday = std::stoi(match[3]);
    time.tm_hour = std::stoi(match[4]);
    time.tm_min = std::stoi(match[5]);
    time.tm_sec = std::stoi(match[6]);
    return std::chrono::seconds(::timegm(&time)) + std::chrono::milliseconds(std::stol(match[7])) +
           std::chrono::microseconds(std::stol(match[8]));
}

// $1 the steps, $2 the installation, $3 the data folder. Runs the supervisor
// as scripts/run does, in the foreground of a terminal of its own, with a
// page that starts an engine; once the service listens, stops the engine
// (SIGSTOP) so that the stop lasts, types Ctrl-C, lets the engine go on 2 s
// later, and opens a page every 50 ms until the suite has ended. Prints
// "attempt <start> <outcome> <duration>" for each (milliseconds from Ctrl-C;
// outcome: refused, closed, or open when it was still open after 10 s).
const char* const kStopWithPages = R"sh(
set -u
ip link set lo up
cd "$2"
exec /usr/bin/python3 -c '
import asyncio, os, pty, signal, sys, threading, time

steps, data = sys.argv[1], sys.argv[2]
pid, terminal = pty.fork()
if pid == 0:
    os.execvp("bash", ["bash", "-c", "source \"$1\"; ( set +e; announce_serving \"$$\" & ); "
                       "exec ./HalvoSoftphoneSupervisor", "run", steps])

shown = bytearray()
change = threading.Condition()
def drain():
    while True:
        try:
            read = os.read(terminal, 65536)
        except OSError:
            read = b""
        with change:
            shown.extend(read)
            change.notify_all()
        if not read:
            return
threading.Thread(target=drain, daemon=True).start()
def shows(text, timeout):
    with change:
        return change.wait_for(lambda: text in shown, timeout)

def upgrade():
    return (b"GET / HTTP/1.1\r\nHost: 127.0.0.1:8083\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            b"Origin: moz-extension://halvo-test\r\n\r\n")

def frame(text):
    data, mask = text.encode(), os.urandom(4)
    length = bytes([0x80 | len(data)]) if len(data) < 126 else bytes([0x80 | 126]) + len(data).to_bytes(2, "big")
    return b"\x81" + length + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))

async def read_frame(reader):
    head = await reader.readexactly(2)
    length = head[1] & 0x7F
    if length >= 126:
        length = int.from_bytes(await reader.readexactly(2 if length == 126 else 8), "big")
    return head[0] & 0x0F, await reader.readexactly(length)

async def page():
    reader, writer = await asyncio.open_connection("127.0.0.1", 8083)
    writer.write(upgrade())
    if b" 101 " not in await reader.readuntil(b"\r\n\r\n"):
        raise RuntimeError("no WebSocket")
    writer.write(frame("abc|{\"id\":\"1\",\"hostId\":\"h1\",\"request\":{\"objectId\":\"softphone\",\"attrName\":\"version\",\"verb\":\"get\"}}"))
    while b"\"response\"" not in (await read_frame(reader))[1]:
        pass
    return reader, writer

# A browser answers the close frame that ends its connection.
async def answer_close(reader, writer):
    try:
        while (await read_frame(reader))[0] != 8:
            pass
        writer.write(b"\x88\x80" + os.urandom(4))
        await writer.drain()
    except (OSError, asyncio.IncompleteReadError):
        pass
    writer.close()

def engine():
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.readlink("/proc/" + entry + "/exe").startswith(data + "/") and \
                    os.readlink("/proc/" + entry + "/exe").endswith("/HalvoSoftphone"):
                return int(entry)
        except OSError:
            pass
    return 0

# One page during the stop: refused, or answered and closed (a close frame or
# the end of its connection); one still open after 10 s is left so.
async def attempt(ctrlC, attempts):
    start = time.monotonic()
    outcome = "closed"
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", 8083)
    except (ConnectionRefusedError, ConnectionResetError):
        # Reset: it waited to be accepted when the listener closed.
        outcome = "refused"
    else:
        try:
            writer.write(upgrade())
            await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
            while (await asyncio.wait_for(read_frame(reader), 10))[0] != 8:
                pass
        except asyncio.TimeoutError:
            outcome = "open"
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            pass
        writer.close()
    attempts.append("attempt %d %s %d" % ((start - ctrlC) * 1000, outcome, (time.monotonic() - start) * 1000))

async def main():
    if not shows(b"serving pages on ws://127.0.0.1:8083", 120):
        print("not served:", shown.decode(errors="replace"))
        return 1
    held = asyncio.create_task(answer_close(*await asyncio.wait_for(page(), 60)))
    stopped = engine()
    if not stopped:
        print("no engine")
        return 1
    os.kill(stopped, signal.SIGSTOP)
    print("engine", stopped, "stopped", flush=True)
    os.write(terminal, b"\x03")
    ctrlC = time.monotonic()
    asyncio.get_running_loop().call_later(2, os.kill, stopped, signal.SIGCONT)
    attempts, tasks = [], []
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() - ctrlC > 60:
            print("the suite did not end")
            return 1
        tasks.append(asyncio.create_task(attempt(ctrlC, attempts)))
        await asyncio.sleep(0.05)
    print("suite ended %d" % ((time.monotonic() - ctrlC) * 1000))
    await asyncio.gather(held, *tasks)
    print("\n".join(attempts))
    return 0

sys.exit(asyncio.run(main()))
' "$1" "$3"
)sh";

// A terminal's Ctrl-C while the service's stop lasts (its engine is slow to
// end): the service listens no more from the moment its stop begins, every
// page that comes meanwhile (a reload) is refused or closed at once, and the
// stop ends with the engine, well within its bound.
TEST(RunStepsTest, PagesDuringACtrlCStopAreRefusedAtOnceAndTheServiceListensNoMore)
{
    HV::Test::TempDir root("hv-run-stop");
    HV::Test::ChildProcess run;
    ASSERT_TRUE(run.start(installedRun(root, kStopWithPages, root.file("data"))));
    ASSERT_EQ(run.waitForExit(240s), std::optional<int>(0)) << run.describe();

    const std::string output = run.output();
    const std::regex attemptLine(R"(attempt (-?[0-9]+) ([a-z]+) ([0-9]+))");
    std::size_t attempts = 0;
    std::string kept;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), attemptLine); it != std::sregex_iterator(); ++it) {
        ++attempts;
        if ((*it)[2] == "open" || std::stol((*it)[3]) >= 2000)
            kept += (*it)[0].str() + "\n";
    }
    EXPECT_EQ(kept, "") << "pages kept waiting";
    // The engine went on 2 s after Ctrl-C: pages came through the whole stop.
    EXPECT_GE(attempts, 20u) << output;

    const std::string log = HV::Test::readLogFolder(root.file("logs") + "/HalvoSoftphoneService");
    const std::size_t stop = log.find("parent process has stopped");
    const std::size_t stopped = log.find("service has been stopped");
    ASSERT_NE(stop, std::string::npos) << output;
    ASSERT_NE(stopped, std::string::npos) << output;
    const std::size_t listening = log.find("start listening on", stop);
    EXPECT_EQ(listening, std::string::npos) << log.substr(listening, log.find('\n', listening) - listening);
    const auto begun = recordTime(log, stop);
    const auto ended = recordTime(log, stopped);
    ASSERT_TRUE(begun && ended) << log.substr(log.rfind("\n[", stop), 100);
    // Within the stop's time-out of 5 s, which a page held open would use up.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(*ended - *begun).count(), 5000);
}

// The value of a CMake cache entry of the build tree build, empty when there is none.
std::string cacheValue(const std::string& build, const std::string& name)
{
    std::string cache;
    HV::Test::readTextFile(build + "/CMakeCache.txt", cache);
    std::smatch match;
    if (std::regex_search(cache, match, std::regex("\n" + name + ":[A-Z]+=([^\n]*)")))
        return match[1];
    return {};
}

// The line "#define <name> ..." as the compiler sees it in the build tree
// build: the first compile command of compile_commands.json that defines
// name, run by /bin/sh as Ninja runs it, preprocessing nothing; else what
// went wrong.
std::string compiledDefinition(const std::string& build, const std::string& name)
{
    boost::property_tree::ptree commands;
    boost::property_tree::read_json(build + "/compile_commands.json", commands);
    for (const auto& entry : commands) {
        std::string command = entry.second.get("command", "");
        if (command.find("-D" + name + "=") == std::string::npos)
            continue;
        command = command.substr(0, command.find(" -o ")) + " -dM -E -x c++ /dev/null";
        const auto run = HV::Test::runCommand({{"/bin/sh", "-c", command}, {}, entry.second.get("directory", ""), {}});
        if (run.exitStatus != std::optional<int>(0))
            return "the command failed: " + run.output + run.error;
        std::smatch match;
        if (std::regex_search(run.output, match, std::regex("(^|\n)(#define " + name + " [^\n]*)")))
            return match[2];
        return "not defined: " + run.output;
    }
    return "no command defines " + name;
}

// Configures the source tree in build/ with the deployment lists that the run
// command's steps take from the environment (std::nullopt: unset).
class DeploymentListsTest : public ::testing::Test {
protected:
    HV::Test::CommandOutcome configured(std::map<std::string, std::optional<std::string>> lists)
    {
        const std::string configure = "source \"$1\" && deployment_options && cmake -S \"$2\" -B \"$3\" -G Ninja "
                                      "\"-DHV_PJPROJECT_PREFIX=$4\" \"${deployment_options[@]}\" >/dev/null";
        return HV::Test::runCommand({{"bash", "-c", configure, "configure", HV::Test::sourceFile("scripts/run-steps.sh"),
                                      HV::Test::sourceDir(), m_build, m_prefix},
                                     std::move(lists),
                                     {},
                                     {}},
                                    240s);
    }

    void SetUp() override { ASSERT_FALSE(m_prefix.empty()); }

    HV::Test::TempDir m_root{"hv-run-options"};
    const std::string m_build = m_root.file("build");
    const std::string m_prefix =
        cacheValue(fs::path(HV::Test::builtFile("CMakeCache.txt")).parent_path().string(), "HV_PJPROJECT_PREFIX");
};

TEST_F(DeploymentListsTest, TheListsGoToTheBuildAsCMakeOrCommaListsAndAnUnsetOneBackToItsDefault)
{
    const char* const kIdA = "abcdefghijklmnopabcdefghijklmnop";
    const char* const kIdB = "ponmlkjihgfedcbaponmlkjihgfedcba";
    const auto set = configured({{"HV_ACCEPTED_SIP_DOMAINS", "example.com,example.org"},
                                 {"HV_CHROME_EXTENSION_IDS", std::string(kIdA) + ";" + kIdB}});
    ASSERT_EQ(set.exitStatus, std::optional<int>(0)) << set.output << set.error;
    EXPECT_EQ(cacheValue(m_build, "HV_ACCEPTED_SIP_DOMAINS"), "example.com,example.org");
    EXPECT_EQ(compiledDefinition(m_build, "HV_ACCEPTED_SIP_DOMAINS"),
              "#define HV_ACCEPTED_SIP_DOMAINS \"example.com,example.org\"");
    EXPECT_EQ(compiledDefinition(m_build, "HV_CHROME_EXTENSION_IDS"),
              "#define HV_CHROME_EXTENSION_IDS \"" + std::string(kIdA) + "," + kIdB + "\"");

    const auto semicolons = configured({{"HV_ACCEPTED_SIP_DOMAINS", "a.example;b-1.example;"},
                                        {"HV_CHROME_EXTENSION_IDS", std::string(kIdA) + "," + kIdB}});
    ASSERT_EQ(semicolons.exitStatus, std::optional<int>(0)) << semicolons.output << semicolons.error;
    EXPECT_EQ(compiledDefinition(m_build, "HV_ACCEPTED_SIP_DOMAINS"),
              "#define HV_ACCEPTED_SIP_DOMAINS \"a.example,b-1.example\"");
    EXPECT_EQ(compiledDefinition(m_build, "HV_CHROME_EXTENSION_IDS"),
              "#define HV_CHROME_EXTENSION_IDS \"" + std::string(kIdA) + "," + kIdB + "\"");

    const auto unset =
        configured({{"HV_ACCEPTED_SIP_DOMAINS", std::nullopt}, {"HV_CHROME_EXTENSION_IDS", std::nullopt}});
    ASSERT_EQ(unset.exitStatus, std::optional<int>(0)) << unset.output << unset.error;
    EXPECT_EQ(cacheValue(m_build, "HV_ACCEPTED_SIP_DOMAINS"), "halvo.test");
    EXPECT_EQ(cacheValue(m_build, "HV_CHROME_EXTENSION_IDS"), "nafimhdkiodemakgcoikbehmemggmmgj");
    EXPECT_EQ(compiledDefinition(m_build, "HV_ACCEPTED_SIP_DOMAINS"), "#define HV_ACCEPTED_SIP_DOMAINS \"halvo.test\"");
}

TEST_F(DeploymentListsTest, AnItemOutsideItsAlphabetStopsTheConfigureNamingTheSetting)
{
    const std::string marker = m_root.file("ran");
    const struct {
        const char* setting;
        std::string value;
    } cases[] = {
        {"HV_ACCEPTED_SIP_DOMAINS", "a.example\" -Dx=\"$(touch " + marker + ")"},
        {"HV_ACCEPTED_SIP_DOMAINS", "a.example;`touch " + marker + "`"},
        {"HV_ACCEPTED_SIP_DOMAINS", "a.example, b.example"},
        {"HV_ACCEPTED_SIP_DOMAINS", "a.example\\"},
        {"HV_ACCEPTED_SIP_DOMAINS", "a..example"},
        {"HV_ACCEPTED_SIP_DOMAINS", "a.example:5060"},
        {"HV_CHROME_EXTENSION_IDS", "abcdefghijklmnopabcdefghijklmnop'"},
        {"HV_CHROME_EXTENSION_IDS", "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP"},
        {"HV_CHROME_EXTENSION_IDS", "abcdefghijklmnop\nabcdefghijklmnop"},
    };
    for (const auto& c : cases) {
        const auto run = configured({{c.setting, c.value}});
        EXPECT_NE(run.exitStatus, std::optional<int>(0)) << c.value;
        // Were the value taken, its compile command would run what it holds.
        if (run.exitStatus == std::optional<int>(0))
            compiledDefinition(m_build, c.setting);
        EXPECT_NE(run.output.find(std::string(c.setting) + ": "), std::string::npos) << c.value << "\n" << run.output;
    }
    EXPECT_FALSE(fs::exists(marker));
}

} // namespace
