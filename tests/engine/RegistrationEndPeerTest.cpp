// Accounts that go while their REGISTER is under way: the engine program over
// its pipes, with a "pjsip" phone and a "counterpath" one (the real SIP agent
// beside the engine), against kamailio over UDP, TCP and TLS. A deregister right
// after the register, and the engine's stop right after it, send the
// account's un-REGISTER once that REGISTER has ended: kamailio's location
// table holds none of them afterwards. And a port range tried against pjsua's
// full transport table fails with one record.

#include "HVAsyncProcessPipe.h"
#include "HVServiceTestSupport.h"
#include "HVTestEngineHarness.h"
#include "HVTestKamailio.h"
#include "HVTestTempDir.h"
#include "HVTestWait.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

// Named for this file: the engine tests share one translation unit.
namespace RegistrationEndPeerTest {

using HV::Test::EngineHarness;
using HV::Test::Kamailio;
using HV::Test::SipUser;
using Clock = std::chrono::steady_clock;

constexpr unsigned kRounds = 10;
const char* const kEngines[] = {"pjsip", "counterpath"};
const char* const kProtocols[] = {"udp", "tcp", "tls"};
// pjsua's transport table: 8 slots, one of them the engine's placeholder.
constexpr unsigned kFreeTransportSlots = 7;

// One user per round and protocol, and the users that fill the transport
// table; their passwords occur in no log by chance.
SipUser roundUser(const std::string& protocol, unsigned round)
{
    const std::string name = protocol + "-round" + std::to_string(round);
    return SipUser{name, "Pw-" + name + "-Xq4"};
}

SipUser tableUser(unsigned slot)
{
    const std::string name = "slot" + std::to_string(slot);
    return SipUser{name, "Pw-" + name + "-Xq4"};
}

std::vector<SipUser> users()
{
    std::vector<SipUser> all;
    for (const char* protocol : kProtocols) {
        for (unsigned round = 0; round < kRounds; ++round)
            all.push_back(roundUser(protocol, round));
    }
    for (unsigned slot = 0; slot <= kFreeTransportSlots; ++slot)
        all.push_back(tableUser(slot));
    return all;
}

class RegistrationEndTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_kamailio = std::make_unique<Kamailio>(users(), HV::Test::KamailioTls::On);
        ASSERT_TRUE(s_kamailio->start());
    }

    static void TearDownTestSuite() { s_kamailio.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE(s_kamailio && s_kamailio->pid() != 0) << "kamailio did not start";
        ASSERT_TRUE(HV::Test::installEngine(m_root.file("bin"), "12.5.4"));
    }

    void TearDown() override
    {
        if (m_engine)
            stopEngine();
        EXPECT_EQ(HV::Test::sanitizerReports(m_root), "");
    }

    // A new engine with one phone of the kind; no sound server; kamailio's
    // CA its only trusted root.
    void startPhone(const std::string& engine)
    {
        EngineHarness::Options options = HV::Test::sandboxOptions(m_root, "", "registration-end");
        options.program = m_root.file("bin") + "/12.5.4/HalvoSoftphone";
        options.environment["PULSE_SERVER"] = "unix:" + m_root.file("no-sound-server");
        options.environment["SSL_CERT_FILE"] = s_kamailio->caFile();
        options.environment["SSL_CERT_DIR"] = std::nullopt;
        m_engine = std::make_unique<EngineHarness>();
        ASSERT_TRUE(HV::Test::startEngine(*m_engine, options, HV::Test::kEngineReady));
        m_phone = request("post", "softphone", "createPhone",
                          R"({"contextId":"c","version":"12.5.4","engine":")" + engine + "\"}");
        ASSERT_EQ(m_phone.rfind("phone-", 0), 0u) << m_phone;
    }

    // Closes the engine's input: it stops, its accounts removed, within the
    // forced-close bound of its parent's pipe.
    void stopEngine()
    {
        const auto forcedClose =
            std::chrono::milliseconds(HV::Async::ProcessPipe::kForcedCloseDelay.total_milliseconds());
        const Clock::time_point closed = Clock::now();
        m_engine->closeInput();
        EXPECT_EQ(m_engine->waitForExit(forcedClose + HV::Test::leakCheckAllowance()), std::optional<int>(0));
        if (HV::Test::leakCheckAllowance() == 0ms) {
            EXPECT_LT(Clock::now() - closed, forcedClose);
        }
        m_engine.reset();
    }

    // The "response" of an answer as text ("true", "null", ...); the events
    // before it are added to events.
    std::string request(const std::string& verb, const std::string& objectId, const std::string& name,
                        const std::string& args = "", std::vector<std::string>* events = nullptr)
    {
        std::string body = R"({"id":")" + std::to_string(++m_lastId) + R"(","hostId":"h1","request":{"objectId":")" +
                           objectId + R"(","attrName":")" + name + R"(","verb":")" + verb + "\"";
        if (!args.empty())
            body += R"(,"args":)" + args;
        const std::string answer = HV::Test::answer(*m_engine, body + "}}", events);
        const boost::property_tree::ptree tree = HV::Test::parseJson(answer);
        const auto response = tree.get_child_optional("response");
        if (!response)
            return "(none: " + answer + ")";
        return response->empty() && response->data().empty() ? "null" : response->data();
    }

    // The phone's account of the user through kamailio; extra: further
    // members of the options, each after a comma (JSON).
    std::string account(const SipUser& user, const std::string& protocol, const std::string& extra = "")
    {
        const std::string id = request("post", m_phone, "account",
                                       R"({"username":")" + user.user + R"(","password":")" + user.password +
                                           R"(","domain":")" + user.domain + R"(","proxy":")" +
                                           (protocol == "tls" ? s_kamailio->tlsAddress() : s_kamailio->address()) +
                                           R"(","protocol":")" + protocol + "\"" + extra + "}");
        EXPECT_EQ(id.rfind("account-", 0), 0u) << id;
        return id;
    }

    // Whether kamailio holds no contact of the user. A query that got no
    // answer (sipp's port taken meanwhile) is asked again.
    static ::testing::AssertionResult unbound(const SipUser& user)
    {
        std::optional<std::vector<HV::Test::Binding>> bindings;
        HV::Test::waitFor(
            [&] {
                bindings = s_kamailio->bindings(user);
                return bindings.has_value();
            },
            30s);
        if (!bindings)
            return ::testing::AssertionFailure() << "kamailio did not say " << user.user << "'s bindings";
        if (bindings->empty())
            return ::testing::AssertionSuccess();
        auto failure = ::testing::AssertionFailure() << user.user << " is bound:";
        for (const HV::Test::Binding& binding : *bindings)
            failure << " " << binding.contact << " (" << binding.expires << " s)";
        return failure;
    }

    static std::unique_ptr<Kamailio> s_kamailio;
    HV::Test::TempDir m_root{"hv-registration-end"};
    std::unique_ptr<EngineHarness> m_engine;
    std::string m_phone;
    int m_lastId = 0;
};

std::unique_ptr<Kamailio> RegistrationEndTest::s_kamailio;

// Each round's account is a user of its own, so that no un-REGISTER of a
// later round takes an earlier round's binding away. Once the engine has
// ended, nothing of it reaches kamailio any more.
TEST_F(RegistrationEndTest, ADeregisterRightAfterTheRegisterLeavesNoBinding)
{
    for (const std::string engine : kEngines) {
        SCOPED_TRACE(engine);
        startPhone(engine);
        const std::size_t logFrom = s_kamailio->logSize();
        for (const std::string protocol : kProtocols) {
            for (unsigned round = 0; round < kRounds; ++round) {
                SCOPED_TRACE(protocol + " round " + std::to_string(round));
                const std::string account = this->account(roundUser(protocol, round), protocol);
                EXPECT_EQ(request("post", account, "register"), "true");
                EXPECT_EQ(request("post", account, "deregister"), "true");
                EXPECT_EQ(request("get", account, "state"), "unregistered");
            }
        }
        for (const std::string protocol : kProtocols) {
            for (unsigned round = 0; round < kRounds; ++round)
                EXPECT_TRUE(s_kamailio->waitForUnregistrations(roundUser(protocol, round).user, 1, logFrom));
        }
        stopEngine();
        for (const std::string protocol : kProtocols) {
            for (unsigned round = 0; round < kRounds; ++round)
                EXPECT_TRUE(unbound(roundUser(protocol, round)));
        }
    }
}

TEST_F(RegistrationEndTest, AnEngineStoppedRightAfterTheRegisterLeavesNoBinding)
{
    for (const std::string engine : kEngines) {
        for (const std::string protocol : kProtocols) {
            const SipUser user = roundUser(protocol, 0);
            for (unsigned round = 0; round < kRounds; ++round) {
                SCOPED_TRACE(engine + " " + protocol + " round " + std::to_string(round));
                startPhone(engine);
                EXPECT_EQ(request("post", account(user, protocol), "register"), "true");
                stopEngine();
                EXPECT_TRUE(unbound(user));
            }
        }
    }
}

// Seven TCP accounts take the free slots of pjsua's transport table; a UDP
// account with a range of 2,000 ports finds none of its kind to share.
TEST_F(RegistrationEndTest, APortRangeAgainstAFullTransportTableFailsWithOneRecord)
{
    startPhone("pjsip");
    for (unsigned slot = 0; slot < kFreeTransportSlots; ++slot)
        EXPECT_EQ(request("post", account(tableUser(slot), "tcp"), "register"), "true") << slot;
    const std::string ranged =
        account(tableUser(kFreeTransportSlots), "udp", R"(,"sip":{"port":30000,"range":2000})");
    std::vector<std::string> events;
    EXPECT_EQ(request("post", ranged, "register", "", &events), "false");
    boost::property_tree::ptree error = HV::Test::parseJson(
        HV::Test::answer(*m_engine, R"({"id":"error","hostId":"h1","request":{"objectId":")" + ranged +
                                        R"(","attrName":"error","verb":"get"}})"));
    EXPECT_EQ(error.get<std::string>("response.what", ""), "Transport is not created");
    EXPECT_EQ(error.get<std::string>("response.details", ""),
              "all 8 SIP transports are in use, none of them for the account");

    // The transport's failure, then the account's.
    std::vector<std::string> errors;
    for (const std::string& event : events) {
        if (HV::Test::isLogEvent(event) && event.find("[ERROR]") != std::string::npos)
            errors.push_back(event);
    }
    ASSERT_EQ(errors.size(), 2u) << errors.size() << " errors, the first: " << (errors.empty() ? "" : errors[0]);
    EXPECT_NE(errors[0].find("Transport is not created: all 8 SIP transports are in use"), std::string::npos)
        << errors[0];
    EXPECT_NE(errors[1].find("Failed registration of"), std::string::npos) << errors[1];
}

} // namespace RegistrationEndPeerTest
