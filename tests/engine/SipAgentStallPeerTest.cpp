// The SIP agent of "counterpath" phones that stops working: the engine
// program over its pipes, installed with the scripted SIP agent beside it
// (HVScriptedSipAgent.cpp), in a mount namespace where /etc/resolv.conf is
// the test's: the settings each request's bound is made of.

#include "HVAgentBound.h"
#include "HVAsyncProcessPipe.h"
#include "HVBuildTree.h"
#include "HVServiceTestSupport.h"
#include "HVTestChildProcess.h"
#include "HVTestEngineHarness.h"
#include "HVTestFiles.h"
#include "HVTestTempDir.h"
#include "HVTestWait.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

// Named for this file: the engine tests share one translation unit.
namespace SipAgentStallPeerTest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using HV::Test::EngineHarness;

// One try of one second at one server: the bound of each request is eight
// such lookups and the SIP stack's own 32 s.
const char kOneQuickTry[] = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
const HV::Standin::Agent::ResolverSettings kOneQuickTrySettings{1, 1, 1, 0, false};
// What the test judges the end of a hung agent by: well within it.
constexpr auto kHungAgentEnded = 100s;

class SipAgentStallTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(HV::Test::sanitizerReports(m_root), ""); }

    // The engine in a mount namespace of its own whose /etc/resolv.conf
    // holds `resolver`.
    void startEngine(const std::string& resolver)
    {
        const fs::path version = fs::path(m_root.file("bin")) / "12.5.4";
        ASSERT_TRUE(HV::Test::installVersion(
            m_root.file("bin"), "12.5.4",
            {{HV::Test::builtEngine(), "HalvoSoftphone"},
             {HV::Test::builtFile(HV_SCRIPTED_SIP_AGENT_PROGRAM), "HalvoSoftphoneSipAgent"}}));
        m_agentProgram = (version / "HalvoSoftphoneSipAgent").string();
        const std::string resolverFile = m_root.file("resolv.conf");
        ASSERT_TRUE(HV::Test::writeTextFile(resolverFile, resolver));
        EngineHarness::Options options = HV::Test::sandboxOptions(m_root, "", "stalled-agent");
        options.program = (version / "HalvoSoftphone").string();
        options.launcher = {"unshare", "--mount", "--", "sh", "-c", "mount --bind \"$0\" /etc/resolv.conf && exec \"$1\"",
                            resolverFile};
        options.environment["HV_TEST_SIP_AGENT_SCRIPT"] = script();
        m_engine = std::make_unique<EngineHarness>();
        ASSERT_TRUE(HV::Test::startEngine(*m_engine, options, HV::Test::kEngineReady));
        m_phone = post("softphone", "createPhone", R"({"contextId":"c","version":"12.5.4","engine":"counterpath"})");
        ASSERT_EQ(m_phone.rfind("phone-", 0), 0u) << m_phone;
        ASSERT_EQ(agents().size(), 1u);
    }

    // What the agent does with its next request of that name (see
    // HVScriptedSipAgent.cpp).
    std::string script() const { return m_root.file("agent-script"); }

    std::vector<pid_t> agents() const { return HV::Test::childProcesses(m_engine->pid(), m_agentProgram); }

    // The "response" of a request's answer; what answered instead when none.
    // A request may wait out its bound, or a lookup as slow as the resolver
    // allows.
    std::string post(const std::string& objectId, const std::string& method, const std::string& args)
    {
        const std::string id = std::to_string(++m_lastId);
        std::string answer;
        EXPECT_TRUE(m_engine->request(R"({"id":")" + id + R"(","hostId":"h1","request":{"objectId":")" + objectId +
                                          R"(","attrName":")" + method + R"(","verb":"post","args":)" + args + "}}",
                                      answer, nullptr, 240s));
        if (answer.empty())
            return "(none)";
        return HV::Test::parseJson(answer).get("response", "(none: " + answer + ")");
    }

    std::string account(const std::string& user)
    {
        const std::string id = post(m_phone, "account",
                                    R"({"username":")" + user + R"(","password":"Pw-)" + user +
                                        R"(-Stall","domain":"sip.halvo.test","proxy":"127.0.0.1:5060","protocol":"udp"})");
        EXPECT_EQ(id.rfind("account-", 0), 0u) << id;
        return id;
    }

    // The answer to the account's register, which the agent works on as
    // `script` says; how long it took in `took`.
    std::string registerScripted(const std::string& account, const std::string& script, Clock::duration& took)
    {
        EXPECT_TRUE(HV::Test::writeTextFile(this->script(), script));
        const Clock::time_point asked = Clock::now();
        const std::string answer = post(account, "register", "{}");
        took = Clock::now() - asked;
        return answer;
    }

    // An agent that loops on a request as `script` says, however it loops,
    // is ended within the bound; the phone's next request has a new agent.
    void expectEndedWithinTheBound(const std::string& script)
    {
        startEngine(kOneQuickTry);
        const pid_t first = agents().front();
        Clock::duration took{};
        EXPECT_EQ(registerScripted(account("bob"), script, took), "false");
        EXPECT_GE(took, HV::Standin::Agent::requestBound(kOneQuickTrySettings));
        EXPECT_LT(took, kHungAgentEnded);
        EXPECT_TRUE(HV::Test::waitFor([&] { return HV::Test::hasEnded(first); }, 30s));
        EXPECT_EQ(post(account("carol"), "register", "{}"), "true");
        const std::vector<pid_t> now = agents();
        ASSERT_EQ(now.size(), 1u);
        EXPECT_NE(now.front(), first);
    }

    HV::Test::TempDir m_root{"hv-agent-stall"};
    std::string m_agentProgram;
    std::unique_ptr<EngineHarness> m_engine;
    std::string m_phone;
    int m_lastId = 0;
};

TEST_F(SipAgentStallTest, AnAgentThatWakesEvery20MsWithoutAnsweringIsEndedWithinTheBound)
{
    expectEndedWithinTheBound("slow register 100000");
}

TEST_F(SipAgentStallTest, AnAgentThatSpinsWithoutASystemCallIsEndedWithinTheBound)
{
    expectEndedWithinTheBound("spin register");
}

// Thirty seconds a try and four tries: one lookup may take 120 s, which a
// request is given, and more, whatever else the bound holds. The same agent
// answers; a request as quick as the resolver allows is answered at once.
TEST_F(SipAgentStallTest, ARequestAsSlowAsTheResolverAllowsIsAnsweredByTheSameAgent)
{
    startEngine("nameserver 127.0.0.1\noptions timeout:30 attempts:4\n");
    const std::vector<pid_t> first = agents();
    Clock::duration took{};
    EXPECT_EQ(registerScripted(account("alice"), "slow register 120", took), "true");
    EXPECT_GE(took, 120s);
    EXPECT_EQ(agents(), first);
    EXPECT_EQ(post(account("bob"), "register", "{}"), "true");
    EXPECT_EQ(agents(), first);
}

// The engine's stop deregisters its account and quits its agent, which does
// not answer: it spins on the deregistration, never answers its quit, or is
// stopped. The engine ends within its forced-close bound all the same, and
// no agent is left.
TEST_F(SipAgentStallTest, TheEnginesStopEndsWithinItsBoundWhateverItsAgentDoes)
{
    enum class Hang { SpinsOnUnregister, NeverAnswersQuit, Stopped };
    const struct {
        const char* name;
        Hang hang;
    } cases[] = {
        {"stopped", Hang::Stopped},
        {"spins on the deregistration", Hang::SpinsOnUnregister},
        {"never answers its quit", Hang::NeverAnswersQuit},
    };
    // A sanitizer-built engine runs its leak check after its stop.
    const auto forcedClose =
        std::chrono::milliseconds(HV::Async::ProcessPipe::kForcedCloseDelay.total_milliseconds());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_root.file("bin"));
        startEngine(kOneQuickTry);
        EXPECT_EQ(post(account("alice"), "register", "{}"), "true");
        const pid_t agent = agents().front();
        switch (c.hang) {
        case Hang::Stopped:
            ASSERT_EQ(::kill(agent, SIGSTOP), 0);
            break;
        case Hang::SpinsOnUnregister:
            ASSERT_TRUE(HV::Test::writeTextFile(script(), "spin unregister"));
            break;
        case Hang::NeverAnswersQuit:
            ASSERT_TRUE(HV::Test::writeTextFile(script(), "stall quit"));
            break;
        }
        const Clock::time_point closed = Clock::now();
        m_engine->closeInput();
        const std::optional<int> exit = m_engine->waitForExit(forcedClose + HV::Test::leakCheckAllowance());
        EXPECT_EQ(exit, std::optional<int>(0)) << HV::Test::processSnapshot(m_engine->pid());
        if (HV::Test::leakCheckAllowance() == 0ms) {
            EXPECT_LT(Clock::now() - closed, forcedClose);
        }
        // The engine reaped its agent before it ended.
        EXPECT_TRUE(HV::Test::processGone(agent)) << HV::Test::processSnapshot(agent);
    }
}

} // namespace SipAgentStallPeerTest
