/*
 * Tests the account API object on top of CallsFixture. Each test drives the account with posts and
 * gets, injects engine reports through report or play, then checks three things: what the page
 * sees (results, events, error), and the operations the fake engine recorded. The table-driven
 * tests call TearDown and SetUp before each case. Each case therefore starts from a fresh fixture,
 * its operation list is empty, and its first account is again engine id 1. ShortHeartbeatTest uses
 * the same fixture with a 50 ms check interval, so the periodic check runs by itself instead of
 * through "check" steps.
 */
#include "HVCallsFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace calls;

using Lines = std::vector<std::string>;

class AccountTest : public CallsFixture {};

TEST_F(AccountTest, RegistrationFollowsTheEngineAndTheHeartbeats)
{
    // steps are what play replays: requests such as "register", engine reports marked with a
    // leading '<', and "refuse <operation> <n>" lines that set up an engine refusal. transcript
    // pairs each request with its result and indents the events that followed it; error is the
    // account's "error" property afterwards.
    struct Sequence {
        const char* name;
        Lines steps;
        Lines transcript;
        Lines engineOperations;
        const char* error;
    };
    // Example "dropped without heartbeats": the first check after register only fires "heartbeat".
    // The second check finds no heartbeat since the first, so the account goes to unregistered and
    // the engine gets "deregisterAccount 1 force". A heartbeat between checks, as in the case
    // before it, keeps the account registered.
    const std::vector<Sequence> sequences = {
        {"registered by the server",
         {"register", "<registered", "register"},
         {"register -> true", "  stateChanged registering", "<registered", "  stateChanged registered",
          "register -> true"},
         {"createAccount alice@sip.halvo.test", "registerAccount 1"},
         "null"},
        {"refused by the server later",
         {"register", "<failed"},
         {"register -> true", "  stateChanged registering", "<failed", "  stateChanged unregistered"},
         {"createAccount alice@sip.halvo.test", "registerAccount 1", "disableRtcpXr 1", "deregisterAccount 1"},
         R"({"details":"403 Forbidden","what":"Registration is failed"})"},
        {"not created by the engine",
         {"refuse createAccount 9", "register"},
         {"register -> false", "  stateChanged registering", "  stateChanged unregistered"},
         {"createAccount alice@sip.halvo.test"},
         R"({"details":"","what":"Account creation is failed"})"},
        {"refused by the engine at once keeps its engine id",
         {"refuse registerAccount 10", "register", "register"},
         {"register -> false", "  stateChanged registering", "  stateChanged unregistered", "register -> false",
          "  stateChanged registering", "  stateChanged unregistered"},
         {"createAccount alice@sip.halvo.test", "registerAccount 1", "disableRtcpXr 1", "registerAccount 1",
          "disableRtcpXr 1"},
         R"({"details":"","what":"Registration is failed"})"},
        {"deregistered, then created again on the next registration",
         {"register", "<registered", "deregister", "deregister", "register"},
         {"register -> true", "  stateChanged registering", "<registered", "  stateChanged registered",
          "deregister -> true", "  stateChanged unregistered", "deregister -> true", "register -> true",
          "  stateChanged registering"},
         {"createAccount alice@sip.halvo.test", "registerAccount 1", "deregisterAccount 1",
          "createAccount alice@sip.halvo.test", "registerAccount 2"},
         "null"},
        {"deregistration refused by the engine",
         {"refuse deregisterAccount 11", "register", "<registered", "deregister"},
         {"register -> true", "  stateChanged registering", "<registered", "  stateChanged registered",
          "deregister -> false", "  stateChanged unregistered"},
         {"createAccount alice@sip.halvo.test", "registerAccount 1", "deregisterAccount 1"},
         R"({"details":"","what":"Deregistration is failed"})"},
        {"kept alive by heartbeats",
         {"register", "<registered", "check", "heartbeat", "check", "heartbeat {}", "check"},
         {"register -> true", "  stateChanged registering", "<registered", "  stateChanged registered", "check",
          "  heartbeat", "heartbeat -> true", "check", "  heartbeat", "heartbeat {} -> true", "check", "  heartbeat"},
         {"createAccount alice@sip.halvo.test", "registerAccount 1"},
         "null"},
        {"dropped without heartbeats",
         {"register", "check", "check", "check"},
         {"register -> true", "  stateChanged registering", "check", "  heartbeat", "check",
          "  stateChanged unregistered", "check"},
         {"createAccount alice@sip.halvo.test", "registerAccount 1", "deregisterAccount 1 force"},
         "null"},
        {"an unregistered account is not checked",
         {"heartbeat", "check", "check"},
         {"heartbeat -> true", "check", "check"},
         {},
         "null"},
    };
    // Rebuilding the fixture per sequence keeps one sequence's operations, ids and events out of
    // the next; without it, "registerAccount 1" would drift to later ids.
    for (const Sequence& sequence : sequences) {
        SCOPED_TRACE(sequence.name);
        TearDown();
        SetUp();
        const boost::shared_ptr<HV::BaseAPI> api = account();
        EXPECT_EQ(play(api, sequence.steps, 1), sequence.transcript);
        EXPECT_EQ(m_engine->operations(), sequence.engineOperations);
        EXPECT_EQ(get(api, "error"), sequence.error);
    }
}

TEST_F(AccountTest, TheIncomingCallPolicyAnswersWithItsCodes)
{
    // registrar is the source address of the registration; the "registrar never known" case
    // overrides it with an empty one.
    struct Case {
        const char* name;
        bool registered;
        Engine::CallInfo call;
        // {"ringCall 5"}: offered to the page, which alone makes the caller
        // hear it ring; a refusal is the call's only answer.
        Lines engineOperations;
        const char* registrar = "127.0.0.1:5060"; // the registration's source
    };
    // The expected reactions: 499 while the account is still registering; 403 when the invite's
    // registrar differs or is missing, or when its user is not exactly "alice" after unescaping;
    // "ringCall 5" otherwise. An account id that no account holds gives no operation at all.
    const std::vector<Case> cases = {
        {"account still registering", false, incomingCallInfo(1, 5), {"rejectCall 5 499"}},
        {"invite from another registrar", true, incomingCallInfo(1, 5, "sip:alice@sip.halvo.test", "127.0.0.2:5060"),
         {"rejectCall 5 403"}},
        {"invite without a registrar", true, incomingCallInfo(1, 5, "sip:alice@sip.halvo.test", ""),
         {"rejectCall 5 403"}},
        // No source known for either: nothing shows that the call came
        // through the registrar.
        {"registrar never known", true, incomingCallInfo(1, 5, "sip:alice@sip.halvo.test", ""), {"rejectCall 5 403"},
         ""},
        {"invite to another station", true, incomingCallInfo(1, 5, "sip:carol@sip.halvo.test"), {"rejectCall 5 403"}},
        {"user name in another letter case", true, incomingCallInfo(1, 5, "sip:Alice@sip.halvo.test"),
         {"rejectCall 5 403"}},
        {"user name as a prefix of another", true, incomingCallInfo(1, 5, "sip:alicea@sip.halvo.test"),
         {"rejectCall 5 403"}},
        {"another station's address holding the user's", true,
         incomingCallInfo(1, 5, "<sip:carol@sip.halvo.test;x=sip:alice@sip.halvo.test>"), {"rejectCall 5 403"}},
        {"another station behind a display name holding the user's address", true,
         incomingCallInfo(1, 5, "\"sip:alice@sip.halvo.test\" <sip:carol@sip.halvo.test>"), {"rejectCall 5 403"}},
        {"station inside a longer text", true,
         incomingCallInfo(1, 5, "\"Alice\" <sip:alice@sip.halvo.test;transport=udp>"), {"ringCall 5"}},
        // The user alone decides, unescaped: the host and the port play no
        // part (the registrar's check decides who may ring).
        {"station spelled with escapes at another host and port", true,
         incomingCallInfo(1, 5, "<sip:%61lic%65@halvo.test:5070>"), {"ringCall 5"}},
        {"station at the registrar's address", true, incomingCallInfo(1, 5, "sip:alice@127.0.0.1:5060"),
         {"ringCall 5"}},
        {"invite for an id no account holds", true, incomingCallInfo(9, 5), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        boost::shared_ptr<HV::BaseAPI> api;
        if (c.registered) {
            // The unregistered branch only posts register and never reports success, which leaves
            // the account in the registering state.
            api = registeredAccount(c.registrar);
        } else {
            api = account();
            EXPECT_EQ(post(api, "register", ""), "true");
        }
        // Clears the registration's operations, so only what offer caused is compared.
        m_engine->clearOperations();
        const boost::shared_ptr<HV::BaseAPI> offered = offer(api, c.call);
        EXPECT_EQ(m_engine->operations(), c.engineOperations);
        // A call counts as offered exactly when the engine was told to ring it, and only then is
        // it the account's lastCall.
        const bool expectOffered = c.engineOperations == Lines{"ringCall 5"};
        EXPECT_EQ(!!offered, expectOffered);
        EXPECT_EQ(get(api, "lastCall"), expectOffered ? "\"" + offered->id() + "\"" : "null");
        // An offered call that nobody answers ends missed.
        report("finished", 5);
        if (offered) {
            EXPECT_EQ(eventsOf(offered->id()), (Lines{"stateChanged missed"}));
        }
    }
}

TEST_F(AccountTest, ACallWhileAnotherIsActiveIsDeclined)
{
    const boost::shared_ptr<HV::BaseAPI> api = registeredAccount();
    const boost::shared_ptr<HV::BaseAPI> first = offer(api, incomingCallInfo(1, 5));
    ASSERT_TRUE(first);
    m_engine->clearOperations();
    // The first call is still ringing, so the second one is rejected with 603, and lastCall keeps
    // the first.
    EXPECT_FALSE(offer(api, incomingCallInfo(1, 6)));
    EXPECT_EQ(m_engine->operations(), (Lines{"rejectCall 6 603"}));
    EXPECT_EQ(get(first, "state"), "\"ringing\"");
    EXPECT_EQ(get(api, "lastCall"), "\"" + first->id() + "\"");

    // Once the account is dropped, the check ends its active call.
    m_engine->clearOperations();
    EXPECT_EQ(post(first, "accept", ""), "true");
    report("accepted", 5);
    EXPECT_EQ(post(api, "deregister", ""), "true");
    // checkAccounts runs on the loop, like any real check. The expected order shows the
    // deregistration reaching the engine before the hang-up of the accepted call 5.
    onLoop([this] { m_env.m_accountManager->checkAccounts(); });
    EXPECT_EQ(m_engine->operations(), (Lines{"acceptCall 5", "deregisterAccount 1", "hangupCall 5"}));
}

TEST_F(AccountTest, AccountsAreFoundByTheirOptionsWithinOneContext)
{
    const boost::shared_ptr<HV::BaseAPI> first = account();
    EXPECT_EQ(first->id().rfind("account-", 0), 0u) << first->id();
    EXPECT_EQ(get(first, "username"), "\"alice\"");
    EXPECT_EQ(get(first, "domain"), "\"sip.halvo.test\"");
    EXPECT_EQ(get(first, "proxy"), "\"\"");
    EXPECT_EQ(get(first, "state"), "\"unregistered\"");
    EXPECT_EQ(get(first, "lastCall"), "null");

    // A changed protocol still finds the same account, while a different second option to
    // accountOptions makes a new one.
    HV::Options::Account tcp = accountOptions();
    tcp.m_protocol = HV::Options::Transport::TCP;
    EXPECT_EQ(account(tcp), first);
    EXPECT_NE(account(accountOptions("alice", "other")), first);

    // A request replaces the options of the account only while it is
    // unregistered.
    const auto protocolAfterRequest = [this](const HV::Options::Account& options) {
        // Each call is a new request with options. While the account is unregistered the options
        // are replaced (TCP, then back to UDP); after register a TCP request leaves UDP in place.
        return onLoop([this, &options] {
            return m_env.m_accountManager->account("ctx-1", options).get()->options().m_protocol;
        });
    };
    EXPECT_EQ(protocolAfterRequest(tcp), HV::Options::Transport::TCP);
    EXPECT_EQ(protocolAfterRequest(accountOptions()), HV::Options::Transport::UDP);
    EXPECT_EQ(post(first, "register", ""), "true");
    EXPECT_EQ(protocolAfterRequest(tcp), HV::Options::Transport::UDP);
}

TEST_F(AccountTest, AnAccountOfAnotherContextIsRefused)
{
    const boost::shared_ptr<HV::BaseAPI> first = account();
    EXPECT_EQ(post(first, "register", ""), "true");
    // The same options asked for from another context are refused with AccountInAnotherContext,
    // and the first account's state and error are left as they were.
    const HV::Status refused = onLoop([this] {
        const HV::Result<boost::shared_ptr<HV::Account>> found =
            m_env.m_accountManager->account("ctx-2", accountOptions());
        EXPECT_FALSE(found.hasElement());
        return found.status();
    });
    EXPECT_EQ(refused.code(), HV::Status::Code::AccountInAnotherContext);
    EXPECT_EQ(refused.what(), "Account exists in another context");
    EXPECT_EQ(refused.details(), "it is not allowed to share an account between different contexts");
    EXPECT_EQ(get(first, "state"), "\"registering\"");
    EXPECT_EQ(get(first, "error"), "null");
}

TEST_F(AccountTest, DialPlacesACallOrSaysWhyNot)
{
    const boost::shared_ptr<HV::BaseAPI> api = account();
    // Before any engine account exists, dial returns null and sets the error instead of throwing.
    EXPECT_EQ(post(api, "dial", R"({"username":"bob"})"), "null");
    EXPECT_EQ(get(api, "error"), R"({"details":"","what":"Account is not found"})");

    EXPECT_EQ(post(api, "register", ""), "true");
    report("registered", 1);
    m_engine->clearOperations();
    EXPECT_EQ(post(api, "dial", R"({"domain":"halvo.test"})"), "null");
    EXPECT_EQ(get(api, "error"), R"({"details":"","what":"Username is not specified"})");
    // A missing body or a non-object body is not an account error: the request fails as a whole
    // with the generic application error.
    EXPECT_EQ(post(api, "dial", ""), "error: Unknown application error");
    EXPECT_EQ(post(api, "dial", R"("bob")"), "error: Unknown application error");

    // Forces makeCall to fail, so the engine's "no route" appears as the error details; it is
    // reset to success right after.
    m_engine->setResult("makeCall", HV::Status(HV::Status::Code::OutgoingCallCreationFailed, "no route"));
    EXPECT_EQ(post(api, "dial", R"({"username":"bob","domain":"other.halvo.test"})"), "null");
    EXPECT_EQ(get(api, "error"), R"({"details":"no route","what":"Outcoming call creation is failed"})");
    m_engine->setResult("makeCall", HV::Status());

    // With no domain given, the account's own domain is used, as the second makeCall operation
    // shows.
    const std::string placed = post(api, "dial", R"({"username":"bob"})");
    EXPECT_EQ(idIn(placed).rfind("call-", 0), 0u) << placed;
    EXPECT_EQ(get(api, "error"), "null");
    EXPECT_EQ(get(api, "lastCall"), placed);
    // The first call is still active, so a second dial is refused before it reaches the engine;
    // there is no third makeCall.
    EXPECT_EQ(post(api, "dial", R"({"username":"carol"})"), "null");
    EXPECT_EQ(get(api, "error"), R"({"details":"","what":"Active call is found"})");
    EXPECT_EQ(m_engine->operations(),
              (Lines{"makeCall 1 bob@other.halvo.test", "makeCall 1 bob@sip.halvo.test"}));
}

TEST_F(AccountTest, RtcpXrIsSwitchedOnlyWhileUnregistered)
{
    const boost::shared_ptr<HV::BaseAPI> api = account();
    EXPECT_EQ(post(api, "enableRtcpXr", "5000"), "false");
    EXPECT_EQ(get(api, "error"), R"({"details":"","what":"Account is not found"})");
    EXPECT_EQ(post(api, "enableRtcpXr", "{}"), "error: Unknown application error");
    // 4294967296 is 2^32, one past the unsigned 32-bit range, so it is rejected just like a
    // non-number.
    EXPECT_EQ(post(api, "enableRtcpXr", "4294967296"), "error: Unknown application error");

    // A registration refused at once leaves the account unregistered with its
    // engine id.
    m_engine->setResult("registerAccount", HV::Status(HV::Status::Code::RegistrationFailed));
    // The refused registration still leaves engine account 1 in place, so the RTCP XR calls below
    // reach the engine.
    EXPECT_EQ(post(api, "register", ""), "false");
    m_engine->clearOperations();
    EXPECT_EQ(post(api, "enableRtcpXr", "5000"), "true");
    // A number sent as a JSON string is accepted too, and it records no second engine operation.
    EXPECT_EQ(post(api, "enableRtcpXr", R"("5000")"), "true");
    EXPECT_EQ(post(api, "disableRtcpXr", ""), "true");
    EXPECT_EQ(m_engine->operations(), (Lines{"enableRtcpXr 1 5000", "disableRtcpXr 1"}));
}

class ShortHeartbeatTest : public CallsFixture {
protected:
    // 50 ms lets the fixture's own timer run the checks in real time, so the test never has to
    // post "check".
    std::chrono::milliseconds checkInterval() const override { return std::chrono::milliseconds(50); }
};

TEST_F(ShortHeartbeatTest, ARegisteredAccountWithoutHeartbeatsIsDeregistered)
{
    const boost::shared_ptr<HV::BaseAPI> api = account();
    // The registration itself counts as the first heartbeat.
    EXPECT_EQ(post(api, "register", ""), "true");
    // Three events: registering, the heartbeat that the registration counts as, and unregistered
    // once a check finds no newer heartbeat.
    ASSERT_TRUE(waitForEvents(api->id(), 3));
    EXPECT_EQ(eventsOf(api->id()), (Lines{"stateChanged registering", "heartbeat", "stateChanged unregistered"}));
    EXPECT_EQ(m_engine->operations(),
              (Lines{"createAccount alice@sip.halvo.test", "registerAccount 1", "deregisterAccount 1 force"}));
}

} // namespace
