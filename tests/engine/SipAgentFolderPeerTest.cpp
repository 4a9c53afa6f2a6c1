// The working folder of a "counterpath" phone's SIP agent (the real agent,
// installed beside the engine, on a sound server that is not there): gone
// once the agent has ended, however the agent or its engine ended.

#include "HVServiceTestSupport.h"
#include "HVTestEngineHarness.h"
#include "HVTestTempDir.h"
#include "HVTestWait.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

// Named for this file: the engine tests share one translation unit.
namespace SipAgentFolderPeerTest {

namespace fs = std::filesystem;
using HV::Test::EngineHarness;

// The working folders of an agent: "sip-agent-<pid>-XXXXXX" in the runtime
// folder of the user.
std::vector<fs::path> agentFolders(const std::string& runtime, pid_t agent)
{
    std::vector<fs::path> found;
    // The trailing dash keeps the pid whole: for agent 12 the prefix "sip-agent-12-" cannot match
    // a folder of agent 123.
    const std::string prefix = "sip-agent-" + std::to_string(agent) + "-";
    // With the error_code overload, a runtime folder that is missing or unreadable ends the loop
    // at once and gives an empty list instead of throwing.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(runtime, error)) {
        // rfind from position 0 can only match at the start, so this is a starts-with test on the
        // file name.
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            found.push_back(entry.path());
    }
    return found;
}

TEST(SipAgentFolderTest, TheAgentsWorkingFolderGoesHoweverItsEngineEnds)
{
    // Four ways to end the agent, each run against a fresh installation and engine; `end` gets the
    // engine and the agent's pid.
    const struct {
        const char* how;
        std::function<void(EngineHarness&, pid_t agent)> end;
    } ends[] = {
        {"the engine's stop", [](EngineHarness& engine, pid_t) { engine.closeInput(); }},
        {"the engine killed", [](EngineHarness& engine, pid_t) { ::kill(engine.pid(), SIGKILL); }},
        {"the engine killed while its agent is stopped",
         [](EngineHarness& engine, pid_t agent) {
             ::kill(agent, SIGSTOP);
             ::kill(engine.pid(), SIGKILL);
         }},
        {"the agent killed", [](EngineHarness&, pid_t agent) { ::kill(agent, SIGKILL); }},
    };
    for (const auto& end : ends) {
        SCOPED_TRACE(end.how);
        // Each case gets its own root, so no agent, folder or engine from an earlier case is seen.
        const HV::Test::TempDir root("hv-agent-folder");
        ASSERT_TRUE(HV::Test::installEngine(root.file("bin"), "12.5.4"));
        EngineHarness::Options options = HV::Test::sandboxOptions(root, "", "agent-folder");
        options.program = root.file("bin") + "/12.5.4/HalvoSoftphone";
        // PulseAudio is pointed at a socket path that nothing creates, so the agent runs with no
        // sound server.
        options.environment["PULSE_SERVER"] = "unix:" + root.file("no-sound-server");
        EngineHarness engine;
        ASSERT_TRUE(HV::Test::startEngine(engine, options, HV::Test::kEngineReady));
        const std::string phone = HV::Test::parseJson(
            HV::Test::answer(engine, R"({"id":"1","hostId":"h1","request":{"objectId":"softphone",)"
                                     R"("attrName":"createPhone","verb":"post",)"
                                     R"("args":{"contextId":"c","version":"12.5.4","engine":"counterpath"}}})"))
                                      .get("response", "");
        ASSERT_EQ(phone.rfind("phone-", 0), 0u) << phone;
        const std::vector<pid_t> agents =
            HV::Test::childProcesses(engine.pid(), root.file("bin") + "/12.5.4/HalvoSoftphoneSipAgent");
        ASSERT_EQ(agents.size(), 1u);
        const std::string runtime = root.file("run") + "/halvophone";
        const std::vector<fs::path> folders = agentFolders(runtime, agents.front());
        // Exactly one folder for this agent must exist before the end, or the removal checked
        // below would prove nothing.
        ASSERT_EQ(folders.size(), 1u);

        end.end(engine, agents.front());
        // The folder is only checked after the agent's process has ended, waiting up to 30 s for
        // each.
        EXPECT_TRUE(HV::Test::waitFor([&] { return HV::Test::hasEnded(agents.front()); }, 30s));
        EXPECT_TRUE(HV::Test::waitFor([&] { return !fs::exists(folders.front()); }, 30s)) << folders.front();
        // Where only the agent was killed the engine is still running, and closing its input stops
        // it; every case then waits for the engine to exit.
        engine.closeInput();
        // The extra allowance covers the leak check a sanitizer-built engine runs after its stop.
        EXPECT_TRUE(engine.waitForExit(30s + HV::Test::leakCheckAllowance()).has_value());
    }
}

} // namespace SipAgentFolderPeerTest
