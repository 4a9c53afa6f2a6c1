/*
 * Drives call objects through scripted engine reports and page commands, then checks what the page
 * saw and which operations reached the engine. CallTest builds on CallsFixture. incomingCall and
 * outgoingCall each make one call on a registered account and then clear the engine's operation
 * log, so expectations built on them list only what the call itself caused. checkSequences replays
 * each Sequence in a fresh environment and compares the transcript returned by play, and the
 * engine's operations, with the expected lists. The remaining tests cover reading a call's
 * properties, DTMF argument checks, engine ids reused across calls, duplicate incoming reports,
 * and a call object whose call has since been replaced.
 */
#include "HVCallsFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace calls;

using Lines = std::vector<std::string>;

// One scripted run. In the expectations below, steps beginning with < are echoed as reports,
// commands are echoed with their result after ->, and refuse steps leave no line at all. Indented
// lines are the stateChanged events a step caused.
struct Sequence {
    const char* name;
    Lines steps;
    Lines transcript;
    Lines engineOperations;
};

class CallTest : public CallsFixture {
public:
    // An incoming call (engine id 5) offered to a registered account.
    boost::shared_ptr<HV::BaseAPI> incomingCall()
    {
        const boost::shared_ptr<HV::BaseAPI> api = registeredAccount();
        const boost::shared_ptr<HV::BaseAPI> call = offer(api, incomingCallInfo(1, 5));
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // returning void.
        EXPECT_TRUE(call);
        // Without this clear, the setup's own operations would show up in every sequence's
        // engineOperations. For an incoming call these are createAccount, registerAccount and
        // ringCall, as AnIncomingCallReportedTwiceIsOfferedOnce shows.
        m_engine->clearOperations();
        return call;
    }

    // An outgoing call (engine id 100) placed by a registered account.
    boost::shared_ptr<HV::BaseAPI> outgoingCall()
    {
        const boost::shared_ptr<HV::BaseAPI> api = registeredAccount();
        // The new call is reached through the id carried in dial's answer.
        const boost::shared_ptr<HV::BaseAPI> call = object(idIn(post(api, "dial", R"({"username":"bob"})")));
        EXPECT_TRUE(call);
        m_engine->clearOperations();
        return call;
    }

    // Plays each sequence on a new call, made by start in a new environment.
    void checkSequences(const std::vector<Sequence>& sequences, boost::shared_ptr<HV::BaseAPI> (CallTest::*start)(),
                        int engineId)
    {
        for (const Sequence& sequence : sequences) {
            SCOPED_TRACE(sequence.name);
            // TearDown followed by SetUp gives each sequence a new environment, so a call left
            // over from one sequence cannot change the next one's engine ids or operation log.
            TearDown();
            SetUp();
            // The member pointer picks incoming or outgoing setup; engineId must match the engine
            // id that setup's call received.
            const boost::shared_ptr<HV::BaseAPI> call = (this->*start)();
            EXPECT_EQ(play(call, sequence.steps, engineId), sequence.transcript);
            EXPECT_EQ(m_engine->operations(), sequence.engineOperations);
        }
    }
};

// Worked example, answer refused by the engine: acceptCall is refused once, so accept answers
// false and the state goes accepting then failed. The later <finished then brings no state change,
// and the engine still logged acceptCall 5.
TEST_F(CallTest, IncomingCallsMoveByTheEnginesReportsAndThePagesCommands)
{
    // A finished report while ringing gives missed, but after accept it gives finished. decline,
    // forbid and tryAnotherAccount become rejectCall 5 with 603, 403 and 499 respectively.
    const std::vector<Sequence> sequences = {
        {"answered, ended by the far end",
         {"accept", "<accepted", "<finished"},
         {"accept -> true", "  stateChanged accepting", "<accepted", "  stateChanged accepted", "<finished",
          "  stateChanged finished"},
         {"acceptCall 5"}},
        {"answered, hung up by the page",
         {"accept", "<accepted", "hangup", "<finished"},
         {"accept -> true", "  stateChanged accepting", "<accepted", "  stateChanged accepted", "hangup -> true",
          "<finished", "  stateChanged finished"},
         {"acceptCall 5", "hangupCall 5"}},
        {"answer refused by the engine",
         {"refuse acceptCall 1", "accept", "<finished"},
         {"accept -> false", "  stateChanged accepting", "  stateChanged failed", "<finished"},
         {"acceptCall 5"}},
        {"caller gives up while the page answers",
         {"accept", "<finished"},
         {"accept -> true", "  stateChanged accepting", "<finished", "  stateChanged finished"},
         {"acceptCall 5"}},
        {"unanswered", {"<finished"}, {"<finished", "  stateChanged missed"}, {}},
        {"declined by the page, the engine reports the end",
         {"decline", "<finished"},
         {"decline -> true", "<finished", "  stateChanged finished"},
         {"rejectCall 5 603"}},
        {"declined by the page, the engine reports it declined",
         {"decline", "<declined"},
         {"decline -> true", "<declined", "  stateChanged finished"},
         {"rejectCall 5 603"}},
        {"forbidden by the page",
         {"forbid", "<finished"},
         {"forbid -> true", "<finished", "  stateChanged finished"},
         {"rejectCall 5 403"}},
        {"sent to another account by the page",
         {"tryAnotherAccount", "<finished"},
         {"tryAnotherAccount -> true", "<finished", "  stateChanged finished"},
         {"rejectCall 5 499"}},
        {"decline refused by the engine",
         {"refuse rejectCall 1", "decline"},
         {"decline -> false", "  stateChanged failed"},
         {"rejectCall 5 603"}},
        {"commands and reports that do not fit the state",
         {"hangup", "dtmf \"1\"", "<ringing", "<calleeNotFound", "<accepted", "accept", "accept", "decline {}"},
         {"hangup -> false", "dtmf \"1\" -> false", "<ringing", "<calleeNotFound", "<accepted", "accept -> true",
          "  stateChanged accepting", "accept -> false", "decline {} -> true"},
         {"acceptCall 5", "rejectCall 5 603"}},
        {"reports after the end",
         {"<finished", "<accepted", "<declined", "accept", "hangup"},
         {"<finished", "  stateChanged missed", "<accepted", "<declined", "accept -> false", "hangup -> false"},
         {}},
    };
    checkSequences(sequences, &CallTest::incomingCall, 5);
}

TEST_F(CallTest, OutgoingCallsMoveByTheEnginesReportsAndThePagesCommands)
{
    // For an outgoing call, finished after ringing gives missed, while finished before ringing
    // gives finished. calleeNotFound gives failed, and a later finished adds nothing.
    const std::vector<Sequence> sequences = {
        {"rings, answered, hung up by the page",
         {"<ringing", "<accepted", "hangup", "<finished"},
         {"<ringing", "  stateChanged ringing", "<accepted", "  stateChanged accepted", "hangup -> true", "<finished",
          "  stateChanged finished"},
         {"hangupCall 100"}},
        {"answered without a provisional response",
         {"<accepted", "dtmf \"5\"", "hangup", "<finished"},
         {"<accepted", "  stateChanged accepted", "dtmf \"5\" -> true", "hangup -> true", "<finished",
          "  stateChanged finished"},
         {"sendDtmf 100 '5'", "hangupCall 100"}},
        {"callee not found", {"<calleeNotFound", "<finished"}, {"<calleeNotFound", "  stateChanged failed", "<finished"}, {}},
        {"rings unanswered", {"<ringing", "<finished"}, {"<ringing", "  stateChanged ringing", "<finished", "  stateChanged missed"}, {}},
        {"ends before ringing", {"<finished"}, {"<finished", "  stateChanged finished"}, {}},
        {"cancelled by the page while calling",
         {"decline", "<finished"},
         {"decline -> true", "<finished", "  stateChanged finished"},
         {"rejectCall 100 603"}},
        {"cancelled by the page while ringing",
         {"<ringing", "decline", "<finished"},
         {"<ringing", "  stateChanged ringing", "decline -> true", "<finished", "  stateChanged finished"},
         {"rejectCall 100 603"}},
        {"hang-up refused by the engine",
         {"refuse hangupCall 1", "<accepted", "hangup"},
         {"<accepted", "  stateChanged accepted", "hangup -> false", "  stateChanged failed"},
         {"hangupCall 100"}},
        {"commands and reports that do not fit the state",
         {"accept", "hangup", "dtmf \"1\"", "<ringing", "hangup", "<calleeNotFound"},
         {"accept -> false", "hangup -> false", "dtmf \"1\" -> false", "<ringing", "  stateChanged ringing",
          "hangup -> false", "<calleeNotFound"},
         {}},
        {"declined while calling: no change, and the id is given up",
         {"<declined", "<ringing", "decline"},
         {"<declined", "<ringing", "decline -> false", "  stateChanged failed"},
         {}},
    };
    checkSequences(sequences, &CallTest::outgoingCall, 100);
}

TEST_F(CallTest, ACallReadsItsPartiesDirectionStateAndDuration)
{
    const boost::shared_ptr<HV::BaseAPI> incoming = incomingCall();
    // The parties and duration come from the call info offered for engine id 5, and error stays
    // null while nothing has failed.
    EXPECT_EQ(get(incoming, "caller"), "\"sip:bob@halvo.test\"");
    EXPECT_EQ(get(incoming, "callee"), "\"sip:alice@sip.halvo.test\"");
    EXPECT_EQ(get(incoming, "direction"), "\"incoming\"");
    EXPECT_EQ(get(incoming, "state"), "\"ringing\"");
    EXPECT_EQ(get(incoming, "error"), "null");
    EXPECT_EQ(get(incoming, "duration"), "9");
    // rfind starting at 0 can only match at position 0, so this checks that the id begins with
    // call-. The id itself is printed if the check fails.
    EXPECT_EQ(incoming->id().rfind("call-", 0), 0u) << incoming->id();

}

TEST_F(CallTest, AnOutgoingCallToAnUnknownCalleeFailsWithTheReason)
{
    const boost::shared_ptr<HV::BaseAPI> call = outgoingCall();
    EXPECT_EQ(get(call, "direction"), "\"outcoming\"");
    EXPECT_EQ(get(call, "state"), "\"calling\"");
    EXPECT_EQ(get(call, "duration"), "42");
    // calleeNotFound fails the call, and error then carries a what and a details naming the dialed
    // contact.
    report("calleeNotFound", 100);
    EXPECT_EQ(get(call, "state"), "\"failed\"");
    EXPECT_EQ(get(call, "error"),
              R"({"details":"sip:bob@sip.halvo.test contact is not found on the server","what":"Account is not found"})");
}

TEST_F(CallTest, DtmfReachesTheEngineOnlyWithDigitsStarAndHash)
{
    // args is the raw argument text after dtmf. answer is the command's result or error text.
    // error is the call's error property afterwards.
    struct Case {
        const char* args;
        const char* answer;
        const char* error;
        Lines engineOperations;
    };
    const std::vector<Case> cases = {
        {R"("0123456789*#")", "true", "null", {"sendDtmf 100 '0123456789*#'"}},
        {R"("")", "error: Unknown application error", "null", {}}, // an empty leaf reads as a map
        {"12", "true", "null", {"sendDtmf 100 '12'"}},
        {R"("12A")", "false", R"({"details":"","what":"Unsupported DTMF format"})", {}},
        {R"("1 2")", "false", R"({"details":"","what":"Unsupported DTMF format"})", {}},
        {R"("d")", "false", R"({"details":"","what":"Unsupported DTMF format"})", {}},
        {"{}", "error: Unknown application error", "null", {}},
        {"true", "error: Unknown application error", "null", {}},
    };
    const boost::shared_ptr<HV::BaseAPI> call = outgoingCall();
    report("accepted", 100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // Clearing per case drops the sendDtmf logged by the previous case's trailing dtmf "1", so
        // engineOperations holds only this case's work.
        m_engine->clearOperations();
        EXPECT_EQ(post(call, "dtmf", c.args), c.answer);
        EXPECT_EQ(get(call, "error"), c.error);
        EXPECT_EQ(m_engine->operations(), c.engineOperations);
        // No argument, valid or not, moves the call out of accepted.
        EXPECT_EQ(get(call, "state"), "\"accepted\"");
        post(call, "dtmf", R"("1")"); // clears the error
    }

    // An engine failure rather than a format failure: the answer is false, and error takes the
    // status's code name as what and its message as details.
    m_engine->setResult("sendDtmf", HV::Status(HV::Status::Code::Failure, "no media"));
    EXPECT_EQ(post(call, "dtmf", R"("1")"), "false");
    EXPECT_EQ(get(call, "error"), R"({"details":"no media","what":"Failure"})");
    EXPECT_EQ(get(call, "state"), "\"accepted\"");
}

// Worked example: the failed call still has engine id 100 when the engine hands 100 to the call to
// carol. Reports on 100 then reach only the new call, and the failed call's events stay at its
// single stateChanged failed.
TEST_F(CallTest, AnEngineIdReusedAfterAFailedCallReachesTheNewCall)
{
    const boost::shared_ptr<HV::BaseAPI> account = registeredAccount();
    const boost::shared_ptr<HV::BaseAPI> failed = object(idIn(post(account, "dial", R"({"username":"bob"})")));
    ASSERT_TRUE(failed);
    report("calleeNotFound", 100);
    EXPECT_EQ(get(failed, "state"), "\"failed\"");

    // The engine gives the same id to the next call it places.
    m_engine->setNextCallId(100);
    const boost::shared_ptr<HV::BaseAPI> next = object(idIn(post(account, "dial", R"({"username":"carol"})")));
    ASSERT_TRUE(next);
    // The page ids differ even though the engine id is the same.
    EXPECT_NE(next->id(), failed->id());
    EXPECT_EQ(play(next, {"<ringing", "<accepted", "hangup"}, 100),
              (Lines{"<ringing", "  stateChanged ringing", "<accepted", "  stateChanged accepted", "hangup -> true"}));
    EXPECT_EQ(eventsOf(failed->id()), (Lines{"stateChanged failed"}));
    // Ends the second call before the account dials again.
    report("finished", 100);

    // And to an incoming call after a failed one.
    m_engine->setNextCallId(7);
    // Id 7 is used first by a dialed call that fails and then by an incoming call. Accepting the
    // incoming call must send acceptCall 7 and leave the failed call's events unchanged.
    const boost::shared_ptr<HV::BaseAPI> failedAgain = object(idIn(post(account, "dial", R"({"username":"dave"})")));
    report("calleeNotFound", 7);
    const boost::shared_ptr<HV::BaseAPI> incoming = offer(account, incomingCallInfo(1, 7));
    ASSERT_TRUE(incoming);
    m_engine->clearOperations();
    EXPECT_EQ(post(incoming, "accept", ""), "true");
    EXPECT_EQ(m_engine->operations(), (Lines{"acceptCall 7"}));
    EXPECT_EQ(eventsOf(failedAgain->id()), (Lines{"stateChanged failed"}));
}

// A call hung up by the page, but never reported finished, still holds engine id 100. When carol's
// dial gets 100, the first call receives stateChanged finished and later reports on 100 go to the
// second call.
TEST_F(CallTest, AnEngineIdReusedWithoutAnEndReportEndsTheEarlierCall)
{
    const boost::shared_ptr<HV::BaseAPI> alice = registeredAccount();
    const boost::shared_ptr<HV::BaseAPI> first = object(idIn(post(alice, "dial", R"({"username":"bob"})")));
    ASSERT_TRUE(first);
    report("accepted", 100);
    EXPECT_EQ(post(first, "hangup", ""), "true");

    // The engine never reported the end; the next call it places, for
    // another account, takes the same id.
    const boost::shared_ptr<HV::BaseAPI> carol = account(accountOptions("carol"));
    EXPECT_EQ(post(carol, "register", ""), "true");
    report("registered", 2);
    m_engine->setNextCallId(100);
    const boost::shared_ptr<HV::BaseAPI> second = object(idIn(post(carol, "dial", R"({"username":"bob"})")));
    ASSERT_TRUE(second);
    EXPECT_EQ(eventsOf(first->id()), (Lines{"stateChanged accepted", "stateChanged finished"}));
    EXPECT_EQ(play(second, {"<ringing"}, 100), (Lines{"<ringing", "  stateChanged ringing"}));

    // The earlier call no longer blocks its account.
    EXPECT_NE(idIn(post(alice, "dial", R"({"username":"bob"})")), "");
}

TEST_F(CallTest, AnIncomingCallReportedTwiceIsOfferedOnce)
{
    const boost::shared_ptr<HV::BaseAPI> account = registeredAccount();
    ASSERT_TRUE(offer(account, incomingCallInfo(1, 5)));
    // A second offer with the same engine id, while that call lives, yields no call. The engine
    // log shows ringCall 5 only once.
    EXPECT_FALSE(offer(account, incomingCallInfo(1, 5)));
    EXPECT_EQ(m_engine->operations(),
              (Lines{"createAccount alice@sip.halvo.test", "registerAccount 1", "ringCall 5"}));

    // Once the call has ended its id is free for a new call.
    report("finished", 5);
    report("ringing", 5);
    // Only after finished on id 5 does an offer with id 5 yield a call again.
    EXPECT_TRUE(offer(account, incomingCallInfo(1, 5)));
}

TEST_F(CallTest, AGoneCallAnswersDefaults)
{
    const boost::shared_ptr<HV::BaseAPI> account = registeredAccount();
    const boost::shared_ptr<HV::BaseAPI> first = offer(account, incomingCallInfo(1, 5));
    ASSERT_TRUE(first);
    report("finished", 5);
    // The account's next call replaces its last call: nothing holds the first.
    ASSERT_TRUE(offer(account, incomingCallInfo(1, 6)));

    EXPECT_EQ(get(first, "caller"), "\"\"");
    EXPECT_EQ(get(first, "state"), "\"\"");
    EXPECT_EQ(get(first, "error"), "null");
    EXPECT_EQ(get(first, "duration"), "0");
    // Commands on the gone call reach nothing and answer false.
    EXPECT_EQ(post(first, "accept", ""), "false");
    EXPECT_EQ(post(first, "dtmf", R"("1")"), "false");
}

} // namespace
