// The run command's own steps (scripts/run-steps.sh), run for real: what it
// tells the user while the real supervisor starts the real service beside a
// listener that holds port 8083 and then lets it go, in a network namespace
// of the test's own; and which deployment lists reach a real CMake
// configuration of this source tree, and what the compiler makes of them.

#include "HVBuildTree.h"
#include "HVTestChildProcess.h"
#include "HVTestFiles.h"
#include "HVTestTempDir.h"
#include "HVTestWait.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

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
    for (const char* folder : {"run", "logs", "data", "home", "install", "signals"})
        root.makeFolder(folder);
    fs::copy_file(HV::Test::builtFile("installation/HalvoSoftphoneSupervisor"),
                  root.file("install") + "/HalvoSoftphoneSupervisor");
    fs::copy_file(HV::Test::builtFile("installation/HalvoSoftphone-Win.zip"),
                  root.file("install") + "/HalvoSoftphone-Win.zip");

    HV::Test::ChildOptions options;
    options.argv = {"unshare", "--net", "--", "bash", "-c", kHoldThenServe, "steps",
                    HV::Test::sourceFile("scripts/run-steps.sh"), root.file("install"), root.file("signals")};
    options.environment = {{"XDG_RUNTIME_DIR", root.file("run")}, {"HV_SOFTPHONE_LOG_DIR", root.file("logs")},
                           {"XDG_DATA_HOME", root.file("data")},  {"HOME", root.file("home")},
                           {"HV_SOFTPHONE_CI", "1"},              {"__HV_PRODUCT_BIN_DIR", std::nullopt},
                           {"__HV_PRODUCT_INSTALLATION_DIR", std::nullopt}};
    options.outputPath = root.file("output.txt");
    HV::Test::ChildProcess run;
    ASSERT_TRUE(run.start(options));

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
