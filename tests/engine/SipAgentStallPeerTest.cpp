// The SIP agent of "counterpath" phones that stops working: the engine
// program over its pipes, installed with the scripted SIP agent beside it
// (HVScriptedSipAgent.cpp), which keeps saying it is alive whatever its
// request thread does.

#include "HVBuildTree.h"
#include "HVServiceTestSupport.h"
#include "HVTestEngineHarness.h"
#include "HVTestFiles.h"
#include "HVTestTempDir.h"
#include "HVTestWait.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

using namespace std::chrono_literals;

// Named for this file: the engine tests share one translation unit.
namespace SipAgentStallPeerTest {

namespace fs = std::filesystem;
using HV::Test::EngineHarness;

// The stall bound the engine is given (HV_SOFTPHONE_AGENT_TEST_STALL_TIME).
constexpr auto kStall = 3s;

class SipAgentStallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_options = HV::Test::sandboxOptions(m_root, "", "stalled-agent");
        m_version = fs::path(m_root.file("bin")) / "12.5.4";
        ASSERT_TRUE(HV::Test::installVersion(
            m_root.file("bin"), "12.5.4",
            {{HV::Test::builtEngine(), "HalvoSoftphone"},
             {HV::Test::builtFile(HV_SCRIPTED_SIP_AGENT_PROGRAM), "HalvoSoftphoneSipAgent"}}));
        m_options.program = (m_version / "HalvoSoftphone").string();
        m_options.environment["HV_SOFTPHONE_AGENT_TEST_STALL_TIME"] = std::to_string(kStall.count());
        m_options.environment["HV_TEST_SIP_AGENT_SCRIPT"] = script();
        ASSERT_TRUE(HV::Test::startEngine(m_engine, m_options, HV::Test::kEngineReady));
    }

    void TearDown() override { EXPECT_EQ(HV::Test::sanitizerReports(m_root), ""); }

    // What the agent does with its next request of that name (see
    // HVScriptedSipAgent.cpp).
    std::string script() const { return m_root.file("agent-script"); }

    std::vector<pid_t> agents() const
    {
        return HV::Test::childProcesses(m_engine.pid(), (m_version / "HalvoSoftphoneSipAgent").string());
    }

    // The "response" of a request's answer; what answered instead when none.
    std::string post(const std::string& objectId, const std::string& method, const std::string& args)
    {
        const std::string id = std::to_string(++m_lastId);
        const std::string answer = HV::Test::answer(
            m_engine, R"({"id":")" + id + R"(","hostId":"h1","request":{"objectId":")" + objectId +
                          R"(","attrName":")" + method + R"(","verb":"post","args":)" + args + "}}");
        return HV::Test::parseJson(answer).get("response", "(none: " + answer + ")");
    }

    std::string account(const std::string& phone, const std::string& user)
    {
        return post(phone, "account",
                    R"({"username":")" + user + R"(","password":"Pw-)" + user +
                        R"(-Stall","domain":"sip.halvo.test","proxy":"127.0.0.1:5060","protocol":"udp"})");
    }

    HV::Test::TempDir m_root{"hv-agent-stall"};
    EngineHarness::Options m_options;
    fs::path m_version;
    EngineHarness m_engine;
    int m_lastId = 0;
};

// A request the agent works on for longer than both its silence and its
// stall bound is waited for; one in which its request thread stops moving
// fails once the stall bound has passed, though the agent says it is alive,
// and the agent is ended; the next request has a new agent. An agent that
// never answers its quit holds the engine's end up for the quit's bound only.
TEST_F(SipAgentStallTest, AStalledAgentIsEndedWithinItsBoundAndTheEngineGoesOnWithANewOne)
{
    const std::string phone = post("softphone", "createPhone",
                                   R"({"contextId":"c","version":"12.5.4","engine":"counterpath"})");
    ASSERT_EQ(phone.rfind("phone-", 0), 0u) << phone;
    const std::vector<pid_t> first = agents();
    ASSERT_EQ(first.size(), 1u);

    enum class Agent { Same, Ended, New };
    const struct {
        const char* script; // for the account's register; empty: none
        const char* user;
        const char* answer;
        Agent agent; // the first agent after the answer
    } cases[] = {
        {"slow register 7", "alice", "true", Agent::Same},
        {"stall register", "bob", "false", Agent::Ended},
        {"", "carol", "true", Agent::New},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        const std::string id = account(phone, c.user);
        ASSERT_EQ(id.rfind("account-", 0), 0u) << id;
        if (*c.script) {
            ASSERT_TRUE(HV::Test::writeTextFile(script(), c.script));
        }
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(post(id, "register", "{}"), c.answer);
        const std::vector<pid_t> now = agents();
        switch (c.agent) {
        case Agent::Same:
            EXPECT_EQ(now, first);
            break;
        case Agent::Ended:
            EXPECT_GE(std::chrono::steady_clock::now() - asked, kStall);
            EXPECT_TRUE(HV::Test::waitFor([&] { return HV::Test::hasEnded(first.front()); }, 30s));
            break;
        case Agent::New:
            ASSERT_EQ(now.size(), 1u);
            EXPECT_NE(now.front(), first.front());
            break;
        }
    }

    // The new agent's quit is never answered.
    const std::vector<pid_t> last = agents();
    ASSERT_EQ(last.size(), 1u);
    ASSERT_TRUE(HV::Test::writeTextFile(script(), "stall quit"));
    m_engine.closeInput();
    EXPECT_EQ(m_engine.waitForExit(30s), 0);
    EXPECT_TRUE(HV::Test::waitFor([&] { return HV::Test::hasEnded(last.front()); }, 30s));
}

} // namespace SipAgentStallPeerTest
