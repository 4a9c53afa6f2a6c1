// The PJSIP engine against real peers: kamailio as registrar and proxy with
// digest authentication, baresip as the far end, sipp for exact messages, and
// a private PulseAudio daemon as the sound system. One engine (and one pjsua)
// serves the whole program, as in the engine process.

#include "HVNetworkMonitorInstance.h"
#include "HVPJSIPEngineSuite.h"
#include "HVPJSIPTransportManager.h"
#include "HVPrivateNetwork.h"
#include "HVTestBaresip.h"
#include "HVTestChildProcess.h"
#include "HVTestPorts.h"
#include "HVTestTempDir.h"

#include <gtest/gtest.h>

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

#include <pjsua-lib/pjsua_internal.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using HV::Options::Account;
using HV::Options::Callee;
using HV::Options::Transport;
using HV::Test::Baresip;
using HV::Test::BaresipOptions;
using HV::Test::Kamailio;
using HV::Test::KamailioTls;
using HV::Test::SipUser;

namespace {

using PJSIPEngineTest = HV::Test::PJSIPEngineSuite;
using HV::Test::account;
using HV::Test::kAlice;
using HV::Test::kBob;
using HV::Test::kCarol;
using HV::Test::kFarEndTone;
using HV::Test::kMicrophoneTone;

// Mono 16-bit samples of a WAV file (the first channel); empty when unreadable.
std::vector<std::int16_t> readWav(const std::string& path, unsigned* rate)
{
    // A file that cannot be opened reads as no bytes and fails the RIFF check below, so the result
    // is empty and *rate is left as the caller set it.
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples;
    // Fewer than 12 bytes, or no RIFF tag, gives no samples; the four-byte form type after the
    // size is not checked.
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0)
        return samples;
    // Mono is assumed until a fmt chunk says otherwise, so a data chunk met before any fmt chunk
    // is read one 16-bit sample per frame.
    unsigned channels = 1;
    // Chunks start after the 12-byte header: the RIFF tag, the file size and the form type.
    std::size_t at = 12;
    // Walks the chunk list; each chunk is a 4-byte id, a 32-bit size copied in host byte order,
    // then the body. The loop ends once fewer than 8 bytes remain for another header.
    while (at + 8 <= bytes.size()) {
        const std::string id = bytes.substr(at, 4);
        std::uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        const std::size_t body = at + 8;
        // In a fmt body the channel count sits at offset 2 and the sample rate at offset 4. A body
        // shorter than 16 bytes is skipped, so the rate stays as it was.
        if (id == "fmt " && body + 16 <= bytes.size()) {
            std::uint16_t count = 0;
            std::memcpy(&count, bytes.data() + body + 2, 2);
            std::memcpy(rate, bytes.data() + body + 4, 4);
            // A zero channel count is taken as one, which keeps the stride of the data loop above
            // zero; a zero stride would never move the loop on.
            channels = count ? count : 1;
        } else if (id == "data") {
            // A declared size running past the end of the file, as with a file still being
            // written, is cut to the bytes that are there.
            const std::size_t end = std::min(bytes.size(), body + size);
            // Steps one frame, 2 bytes per channel, at a time and keeps only the first channel's
            // sample. For example stereo steps 4 bytes, so 4000 data bytes give 1000 samples; a
            // trailing partial frame is dropped.
            for (std::size_t i = body; i + 2 * channels <= end; i += 2 * channels) {
                std::int16_t sample = 0;
                std::memcpy(&sample, bytes.data() + i, 2);
                samples.push_back(sample);
            }
        }
        // Odd-sized chunks carry one pad byte to stay even, hence size & 1: a 9-byte chunk whose
        // header is at 12 moves the walk to 12 + 8 + 9 + 1 = 30.
        at = body + size + (size & 1);
    }
    return samples;
}

// The engine already runs when the test starts; initialize with empty options is called on the
// running engine and must leave it valid.
TEST_F(PJSIPEngineTest, RunsPjsuaWithTheSystemsSettings)
{
    EXPECT_EQ(engine()->phoneState(), "running");
    engine()->initialize({});
    EXPECT_TRUE(engine()->isValid());

    std::vector<std::string> names;
    for (const auto& codec : engine()->codecs())
        names.push_back(codec.name);
    // Both G.711 codecs must be listed under their full names, as in PCMU/8000/1.
    EXPECT_NE(std::find(names.begin(), names.end(), "PCMU/8000/1"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "PCMA/8000/1"), names.end());

    EXPECT_EQ(engine()->ptime(), 20u);
    EXPECT_TRUE(engine()->silenceSupression());
    EXPECT_FALSE(engine()->autoGainControl());
    // Turning automatic gain control on is refused with Failure, and the setting is read back to
    // show the refusal changed nothing.
    EXPECT_EQ(engine()->setAutoGainControl(true).code(), HV::Status::Code::Failure);
    EXPECT_FALSE(engine()->autoGainControl());
    // Both RTCP XR calls are expected to fail for account 0 with an empty account.
    EXPECT_EQ(engine()->enableRtcpXr(0, Account(), 5).code(), HV::Status::Code::Failure);
    EXPECT_EQ(engine()->disableRtcpXr(0).code(), HV::Status::Code::Failure);
}

TEST_F(PJSIPEngineTest, PacketTimeAndSilenceSuppressionChangeOnlyOnARealChange)
{
    struct Case {
        unsigned ptime;
        HV::Status::Code code;
    };
    // From the default 20: setting 20 fails as no change, 30 changes it, 30 again fails, 0 and
    // anything above kMaxPtime (also a value near the unsigned limit) are refused, and 20 puts the
    // start back.
    const Case cases[] = {{20, HV::Status::Code::Failure},   {30, HV::Status::Code::Success},
                          {30, HV::Status::Code::Failure},   {0, HV::Status::Code::Failure},
                          {HV::PJSIPEngine::kMaxPtime + 1, HV::Status::Code::Failure},
                          {4000000000u, HV::Status::Code::Failure}, {20, HV::Status::Code::Success}};
    // For each step the value read back is the new one only on success, else the one from before,
    // and exactly one ptimeChanged event comes with each success and none otherwise.
    for (const Case& c : cases) {
        const unsigned before = engine()->ptime();
        const std::size_t from = events().mark();
        EXPECT_EQ(engine()->setPtime(c.ptime).code(), c.code) << c.ptime;
        const bool changed = c.code == HV::Status::Code::Success;
        EXPECT_EQ(engine()->ptime(), changed ? c.ptime : before);
        EXPECT_EQ(events().linesFrom(from, "ptimeChanged").size(), changed ? 1u : 0u) << c.ptime;
    }

    // Silence suppression starts on: setting true fails as no change, false succeeds, false again
    // fails, true restores it; in every step the value reads back as the one requested, and one
    // silenceSupressionChanged event comes only with a success.
    const bool steps[] = {true, false, false, true};
    const HV::Status::Code codes[] = {HV::Status::Code::Failure, HV::Status::Code::Success,
                                      HV::Status::Code::Failure, HV::Status::Code::Success};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t from = events().mark();
        EXPECT_EQ(engine()->setSilenceSupression(steps[i]).code(), codes[i]) << i;
        EXPECT_EQ(engine()->silenceSupression(), steps[i]);
        EXPECT_EQ(events().linesFrom(from, "silenceSupressionChanged").size(),
                  codes[i] == HV::Status::Code::Success ? 1u : 0u);
    }
}

TEST_F(PJSIPEngineTest, CodecPrioritiesAreListedAndOrderTheOffer)
{
    // The priorities are saved so they can be put back at the end, since the one engine is shared
    // by all the tests after this one.
    const std::vector<HV::Engine::CodecInfo> saved = engine()->codecs();
    // Looks up a codec's priority in a fresh list; -1 stands for a name that is not listed.
    auto priorityOf = [](const std::string& name) -> int {
        for (const auto& codec : engine()->codecs()) {
            if (codec.name == name)
                return static_cast<int>(codec.priority);
        }
        return -1;
    };

    // A priority above the top reads back as the top; a later top codec
    // (selected as pjsua does, by a prefix in any case) moves the earlier
    // one just below it.
    struct Step {
        const char* codec;
        unsigned priority;
        const char* first;
        std::vector<std::pair<std::string, int>> priorities;
    };
    // Traced: PCMA at 300 reads back as 255 and leads; "pcmu" at 255 takes the lead and pushes
    // PCMA to 254; PCMU then lowered to 200 leaves PCMA, still at 254, in front.
    const Step steps[] = {
        {"PCMA", 300, "PCMA/8000/1", {{"PCMA/8000/1", 255}}},
        {"pcmu", 255, "PCMU/8000/1", {{"PCMU/8000/1", 255}, {"PCMA/8000/1", 254}}},
        {"PCMU", 200, "PCMA/8000/1", {{"PCMA/8000/1", 254}, {"PCMU/8000/1", 200}}},
    };
    for (const Step& step : steps) {
        EXPECT_TRUE(engine()->setCodecPriority(step.codec, step.priority).isSuccess()) << step.codec;
        EXPECT_EQ(engine()->codecs().front().name, step.first) << step.codec;
        for (const auto& [name, priority] : step.priorities)
            EXPECT_EQ(priorityOf(name), priority) << step.codec << " " << name;
    }

    // The failed settings below must leave the whole list, names and priorities in the same order,
    // exactly as it was.
    const auto before = engine()->codecs();
    const HV::Status unknown = engine()->setCodecPriority("NO-SUCH-CODEC", 10);
    EXPECT_EQ(unknown.code(), HV::Status::Code::CodecPriorityNotSet);
    EXPECT_FALSE(unknown.details().empty());
    // An empty name is answered with its own code, not the one for an unknown codec.
    EXPECT_EQ(engine()->setCodecPriority("", 10).code(), HV::Status::Code::CodecNameNotSpecified);
    ASSERT_EQ(engine()->codecs().size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(engine()->codecs()[i].name, before[i].name);
        EXPECT_EQ(engine()->codecs()[i].priority, before[i].priority);
    }

    // The offer lists PCMA first, then PCMU, and names the system.
    const int alice = create(account(kAlice, Transport::UDP, ""));
    ASSERT_GE(alice, 0);
    HV::Test::SippOptions answer;
    // The far end answers one call; the timeout bounds sipp's run if the call never comes.
    answer.scenario = HV::Test::pjsipScenario("answer.xml");
    answer.timeout = 20s;
    const std::unique_ptr<HV::Test::Sipp> sipp = startSipp(answer);
    ASSERT_TRUE(sipp);
    const std::size_t from = events().mark();
    const auto call = engine()->makeCall(alice, Callee{"dave", "127.0.0.1:" + std::to_string(sipp->sipPort())});
    ASSERT_TRUE(call.status().isSuccess()) << call.status();
    const int callId = call.get().callId;
    EXPECT_NE(events().waitFor(callLine("acceptedCall", callId), 10s, from), "") << events().dump();
    EXPECT_TRUE(engine()->hangupCall(callId).isSuccess());
    EXPECT_NE(events().waitFor(callLine("finishedCall", callId), 10s, from), "") << events().dump();
    EXPECT_TRUE(sipp->finish()) << sipp->describe();
    const std::string messages = sipp->messages();
    // Finds the first audio m-line in the captured messages, the one of the INVITE's offer, and
    // takes its payload types.
    std::smatch media;
    ASSERT_TRUE(std::regex_search(messages, media, std::regex("m=audio [0-9]+ RTP/AVP ([0-9 ]+)"))) << messages;
    // In the static RTP payload table 8 is PCMA and 0 is PCMU, so "8 0 " means PCMA was offered
    // first and PCMU second, following the priorities set above.
    EXPECT_EQ(media[1].str().substr(0, 4), "8 0 ") << media[0];
    EXPECT_NE(messages.find("User-Agent: Halvo Softphone PJSIP 12.5.4"), std::string::npos) << messages;
    // The far end is dialled by address and port, and the request URI must carry the account's
    // transport as a parameter.
    EXPECT_NE(messages.find("INVITE sip:dave@127.0.0.1:" + std::to_string(sipp->sipPort()) + ";transport=UDP"),
              std::string::npos)
        << messages;

    // Puts each saved priority back; the results are not checked, so the restore cannot fail this
    // test.
    for (const auto& codec : saved)
        engine()->setCodecPriority(codec.name, codec.priority);
}

TEST_F(PJSIPEngineTest, RegistersThroughTheRegistrarOverUdpAndTcp)
{
    // Each protocol gets its own account that registers, is removed without forcing, and is then
    // passed to forget before the next one is made.
    for (const Transport::Protocol protocol : {Transport::UDP, Transport::TCP}) {
        const int alice = registered(kAlice, protocol);
        ASSERT_GE(alice, 0) << protocol;
        EXPECT_TRUE(engine()->deregisterAccount(alice, false).isSuccess());
        forget(alice);
    }
}

TEST_F(PJSIPEngineTest, WrongPasswordReportsTheRegistrarsReason)
{
    // The account goes through the registrar with a wrong password, so its digest answer is
    // refused.
    const int id = create(account(SipUser{kAlice.user, "wrong"}, Transport::UDP, kamailio()->address()));
    ASSERT_GE(id, 0);
    // Adding an account sends nothing.
    const std::size_t from = events().mark();
    // 300 ms with no registration event since the mark shows that creating the account alone sent
    // no REGISTER.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(events().linesFrom(from, "registration").empty());

    ASSERT_TRUE(engine()->registerAccount(id).isSuccess());
    const std::string line = events().waitFor("registration", 15s, from);
    // rfind with position 0 tests for a prefix: the line must start with registrationFailure, the
    // account id and code 10.
    EXPECT_EQ(line.rfind("registrationFailure " + std::to_string(id) + " 10 ", 0), 0u) << events().dump();
    // Longer than the bare prefix means the registrar's reason follows the code.
    EXPECT_GT(line.size(), std::string("registrationFailure 0 10 ").size()) << line;
}

// The test's namespace has no name server: a host name cannot be resolved,
// and pjsip learns it while it sends the REGISTER (or INVITE), so the failure
// may be reported before registerAccount (or makeCall) returns. It is
// reported like a refusal, to a callback that may delete the account there
// and then (as a program's account manager did); registerAccount fails too,
// and the engine serves on.
TEST_F(PJSIPEngineTest, AnUnresolvableRegistrarFailsTheRegistrationAndTheEngineServesOn)
{
    // While it exists, every registration failure makes the callback deregister the failing
    // account at once, inside the report itself; its destructor takes the callback away again.
    struct DeletingOnFailure {
        DeletingOnFailure()
        {
            events().afterRegistrationFailure([](int accountId) { engine()->deregisterAccount(accountId, false); });
        }
        ~DeletingOnFailure() { events().afterRegistrationFailure({}); }
    };
    // Held in an optional so it can be reset before the second half of the test, where accounts
    // must not be deleted on failure.
    std::optional<DeletingOnFailure> deleting(std::in_place);
    for (const Transport::Protocol protocol : {Transport::UDP, Transport::TCP, Transport::TLS}) {
        // No proxy: the domain is resolved; with one, the proxy's name.
        for (const std::string proxy : {"", "proxy.halvo.test"}) {
            SCOPED_TRACE(std::to_string(protocol) + " proxy '" + proxy + "'");
            const int id = create(account(kAlice, protocol, proxy));
            ASSERT_GE(id, 0);
            // The account is passed to forget right away, since the callback deletes it within
            // this iteration.
            forget(id);
            // A call of the account fails the same way: at once, or ended.
            const std::size_t callsFrom = events().mark();
            // The call may fail at once with OutgoingCallCreationFailed, or be made and later end;
            // both are accepted.
            const auto call = engine()->makeCall(id, Callee{"bob", "sip.halvo.test"});
            if (call.status().isSuccess()) {
                const std::string ended = "finishedCall " + std::to_string(call.get().callId);
                // waitFor returns the matching line, which must be exactly the event name and the
                // call id with nothing after.
                EXPECT_EQ(events().waitFor(ended, 60s, callsFrom), ended) << events().dump();
            } else {
                EXPECT_EQ(call.status().code(), HV::Status::Code::OutgoingCallCreationFailed) << call.status();
            }
            const std::size_t from = events().mark();
            // The outcome is reported once, by the callback.
            EXPECT_EQ(engine()->registerAccount(id).code(), HV::Status::Code::RegistrationFailed);
            const std::string line = events().waitFor("registration", 60s, from);
            EXPECT_EQ(line.rfind("registrationFailure " + std::to_string(id) + " 10 ", 0), 0u) << events().dump();
            // Exactly one registration line since the mark: the failure returned by
            // registerAccount must not also be reported twice by events.
            EXPECT_EQ(events().linesFrom(from, "registration").size(), 1u) << events().dump();
            // The callback's deregistration shows in pjsua as the account id no longer being
            // valid.
            EXPECT_TRUE(HV::Test::waitFor([id] { return !pjsua_acc_is_valid(id); }, 60s));
        }
    }
    // Stops the deleting callback before the real registrations below.
    deleting.reset();
    // The engine still registers through the registrar, on every transport.
    for (const Transport::Protocol protocol : {Transport::UDP, Transport::TCP, Transport::TLS}) {
        const int alice = registered(kAlice, protocol);
        ASSERT_GE(alice, 0) << protocol;
        EXPECT_TRUE(engine()->deregisterAccount(alice, false).isSuccess());
        forget(alice);
    }
}

TEST_F(PJSIPEngineTest, InvalidIdsNeverReachPjsua)
{
    // None of these account ids names a live account here: a call cannot be made, registration
    // fails with the fixed text "Invalid account id", and deregistering still reports success.
    for (const int id : {-1, 7, 8, 100}) {
        const auto call = engine()->makeCall(id, Callee{"bob", "sip.halvo.test"});
        EXPECT_EQ(call.status().code(), HV::Status::Code::OutgoingCallCreationFailed) << id;
        EXPECT_FALSE(call.status().details().empty());
        EXPECT_EQ(engine()->registerAccount(id).code(), HV::Status::Code::AccountCreationFailed) << id;
        EXPECT_EQ(engine()->registerAccount(id).details(), "Invalid account id");
        EXPECT_TRUE(engine()->deregisterAccount(id, true).isSuccess()) << id;
    }
    // Likewise no call has any of these ids, and every call operation fails with plain Failure.
    for (const int id : {-1, 9, 10, 1000}) {
        EXPECT_EQ(engine()->acceptCall(id).code(), HV::Status::Code::Failure) << id;
        EXPECT_EQ(engine()->hangupCall(id).code(), HV::Status::Code::Failure) << id;
        EXPECT_EQ(engine()->rejectCall(id, 603).code(), HV::Status::Code::Failure) << id;
        EXPECT_EQ(engine()->sendDtmf(id, "1").code(), HV::Status::Code::Failure) << id;
    }
}

TEST_F(PJSIPEngineTest, TransportsAreSharedWithinTheirPortRange)
{
    // The first port of the range is held by another socket: the next one is used.
    const std::uint16_t first = HV::Test::freeLoopbackPort(
        {{HV::Test::Transport::Udp, 0}, {HV::Test::Transport::Udp, 1}, {HV::Test::Transport::Udp, 2}});
    ASSERT_NE(first, 0);
    // holder binds the first port of the range on every address, so the engine's first try in the
    // range cannot bind it.
    const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(first);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    Account ranged = account(kAlice, Transport::UDP, "");
    // PortRange(first, 3) covers first to first + 2; with first held, the transport is expected on
    // first + 1.
    ranged.m_sipPorts = HV::Options::PortRange(first, 3);
    const int one = create(ranged);
    ASSERT_GE(one, 0);
    const int shared = transportOf(one);
    EXPECT_GE(shared, 1); // slot 0 holds the placeholder
    EXPECT_EQ(portOf(shared), first + 1u);

    // A second account on the same single port shares the transport.
    Account single = account(kBob, Transport::UDP, "");
    // A range of one port, the very port the first account's transport holds, so the account is to
    // reuse that transport rather than fail to bind.
    single.m_sipPorts = HV::Options::PortRange(first + 1, 1);
    const int two = create(single);
    ASSERT_GE(two, 0);
    EXPECT_EQ(transportOf(two), shared);

    EXPECT_TRUE(engine()->deregisterAccount(one, false).isSuccess());
    forget(one);
    // The transport stays open while another account still uses it.
    EXPECT_EQ(portOf(shared), first + 1u) << "closed while still used";
    EXPECT_TRUE(engine()->deregisterAccount(two, false).isSuccess());
    forget(two);
    // Once the last account using it is gone the transport is closed, and portOf reads 0.
    EXPECT_EQ(portOf(shared), 0u) << "left open";
    ::close(holder);

    // An unknown protocol gets no transport.
    const auto unknown = engine()->createAccount(account(kAlice, Transport::Unspecified, ""));
    EXPECT_EQ(unknown.status().code(), HV::Status::Code::TransportNotCreated);
}

// The records of pjsip's own log ("PJSIP") at ERROR and above while it lives.
class PjsipErrors {
public:
    // The appender is added to the logger named PJSIP for the object's life and removed in the
    // destructor, so only records logged in between are kept.
    PjsipErrors() : m_appender(new Appender(m_records)) { log4cplus::Logger::getInstance("PJSIP").addAppender(m_appender); }
    ~PjsipErrors() { log4cplus::Logger::getInstance("PJSIP").removeAppender(m_appender); }
    // Copying is disabled, as each object owns one registration of its appender.
    PjsipErrors(const PjsipErrors&) = delete;
    PjsipErrors& operator=(const PjsipErrors&) = delete;

    std::string text() const
    {
        // Records may be appended from any thread that logs, so reading takes the same mutex.
        std::lock_guard<std::mutex> lock(m_records.mutex);
        return m_records.text;
    }

private:
    // Kept in the owning object and reached by reference from the appender; the mutex is mutable
    // so the const text() can lock it.
    struct Records {
        mutable std::mutex mutex;
        std::string text;
    };
    class Appender : public log4cplus::Appender {
    public:
        explicit Appender(Records& records) : m_records(records) {}
        // destructorImpl runs the base class's closing while this derived object is still whole.
        ~Appender() override { destructorImpl(); }
        // Nothing to release: the records belong to the owner.
        void close() override {}

    protected:
        void append(const log4cplus::spi::InternalLoggingEvent& event) override
        {
            // Records below ERROR are ignored; each kept message takes one line.
            if (event.getLogLevel() < log4cplus::ERROR_LOG_LEVEL)
                return;
            std::lock_guard<std::mutex> lock(m_records.mutex);
            m_records.text += event.getMessage() + "\n";
        }

    private:
        Records& m_records;
    };

    // Declared before m_appender, so it is built before the appender that refers to it and
    // destroyed after it.
    Records m_records;
    log4cplus::SharedAppenderPtr m_appender;
};

// pjsua's transport table has 8 slots, one of them the
// engine's placeholder: once it is full, the next account shares the first
// transport of its kind and registers through it, with no error logged for
// the transport it could not make; an account of another kind finds none to
// share. pjsua holds PJSUA_MAX_ACC (10) accounts: the next is refused.
TEST_F(PJSIPEngineTest, AccountsPastTheTransportTableShareATransportAndTheEleventhIsRefused)
{
    // ids has one entry per pjsua transport slot; pjsua_enum_transports fills in the used ones and
    // sets used to their count.
    pjsua_transport_id ids[PJ_ARRAY_SIZE(pjsua_var.tpdata)];
    unsigned used = PJ_ARRAY_SIZE(ids);
    ASSERT_EQ(pjsua_enum_transports(ids, &used), PJ_SUCCESS);
    // At least one slot must be free, or the filling below would not run and the full-table case
    // would not be reached from this state.
    ASSERT_LT(used, PJ_ARRAY_SIZE(ids)) << "no free slot left by the tests before";
    const PjsipErrors errors;
    std::vector<int> transports;
    // Fills every remaining slot with a UDP account of its own user; the set below has no
    // duplicates only if each got a transport of its own.
    for (unsigned i = used; i < PJ_ARRAY_SIZE(ids); ++i) {
        const int id = create(account(SipUser{"user" + std::to_string(i), "secret"}, Transport::UDP, ""));
        ASSERT_GE(id, 0) << "account " << i;
        transports.push_back(transportOf(id));
    }
    EXPECT_EQ(std::set<int>(transports.begin(), transports.end()).size(), transports.size()) << "a transport each";

    // With the table full, this account must share the first transport made in the loop, register
    // through it, and log no error.
    const int sharing = registered(kAlice);
    ASSERT_GE(sharing, 0);
    EXPECT_EQ(transportOf(sharing), transports.front());
    EXPECT_EQ(errors.text(), "");

    // The full table has no TCP transport to share and no slot for a new one.
    const auto tcp = engine()->createAccount(account(kBob, Transport::TCP, kamailio()->address()));
    EXPECT_EQ(tcp.status().code(), HV::Status::Code::TransportNotCreated);

    // Each extra user is named by the current account count, so every name differs.
    const auto extra = [] { return SipUser{"extra" + std::to_string(pjsua_acc_get_count()), "secret"}; };
    // Tops up to PJSUA_MAX_ACC accounts; the one after that must be refused with
    // AccountCreationFailed.
    while (pjsua_acc_get_count() < PJSUA_MAX_ACC)
        ASSERT_GE(create(account(extra(), Transport::UDP, "")), 0) << pjsua_acc_get_count();
    const auto past = engine()->createAccount(account(extra(), Transport::UDP, ""));
    EXPECT_EQ(past.status().code(), HV::Status::Code::AccountCreationFailed);
}

// TCP accounts registered together and then removed, then UDP accounts
// made and removed one after the other, past the size of pjsua's transport
// table: each removal sends its un-REGISTER and closes the transport it made,
// so every UDP account gets one of its own.
TEST_F(PJSIPEngineTest, RemovedTcpAccountsUnregisterAndLeaveTheTransportTableToTheAccountsAfterThem)
{
    // Counts the occupied transport slots; 0 when they cannot be listed.
    const auto usedSlots = [] {
        pjsua_transport_id ids[PJ_ARRAY_SIZE(pjsua_var.tpdata)];
        unsigned count = PJ_ARRAY_SIZE(ids);
        return pjsua_enum_transports(ids, &count) == PJ_SUCCESS ? count : 0u;
    };
    const unsigned before = usedSlots();
    // The registrar's log position is taken before the REGISTERs, so only this test's un-REGISTERs
    // are counted.
    std::size_t logFrom = kamailio()->logSize();
    std::vector<int> tcp;
    for (const SipUser& user : {kAlice, kBob, kCarol}) {
        tcp.push_back(registered(user, Transport::TCP));
        ASSERT_GE(tcp.back(), 0) << user.user;
    }
    for (const int id : tcp) {
        EXPECT_TRUE(engine()->deregisterAccount(id, false).isSuccess());
        forget(id);
    }
    // Removing the three TCP accounts must give back every slot they took.
    EXPECT_EQ(usedSlots(), before);
    for (const SipUser& user : {kAlice, kBob, kCarol})
        EXPECT_TRUE(kamailio()->waitForUnregistrations(user.user, 1, logFrom)) << user.user;

    logFrom = kamailio()->logSize();
    // Two rounds more than the table has slots: a round that left its transport behind would fill
    // the table before the end.
    const unsigned rounds = PJ_ARRAY_SIZE(pjsua_var.tpdata) + 2;
    for (unsigned i = 0; i < rounds; ++i) {
        const int id = registered(kBob);
        ASSERT_GE(id, 0) << "UDP account " << i;
        EXPECT_TRUE(engine()->deregisterAccount(id, false).isSuccess());
        forget(id);
        // After each round the slot count is back where it started.
        EXPECT_EQ(usedSlots(), before) << "UDP account " << i;
    }
    // The registrar must log one un-REGISTER per round.
    EXPECT_TRUE(kamailio()->waitForUnregistrations(kBob.user, rounds, logFrom));
}

TEST_F(PJSIPEngineTest, TlsAccountsShareOneTransportAndPlaceCalls)
{
    // Both TLS accounts have no proxy; they must share one TLS transport, never slot 0.
    const int one = create(account(kAlice, Transport::TLS, ""));
    const int two = create(account(kBob, Transport::TLS, ""));
    ASSERT_GE(one, 0);
    ASSERT_GE(two, 0);
    const int tls = transportOf(one);
    EXPECT_GE(tls, 1);
    EXPECT_EQ(transportOf(two), tls);

    // The far end accepts the connection but never answers the handshake:
    // the call is placed over TLS and ends when it is hung up.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The kernel completes TCP connections into the backlog of 4 without accept, so the connection
    // succeeds but no TLS reply ever comes.
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::size_t from = events().mark();
    const auto call =
        engine()->makeCall(one, Callee{"nobody", "127.0.0.1:" + std::to_string(ntohs(address.sin_port))});
    EXPECT_TRUE(call.status().isSuccess()) << call.status().details();
    // Only a call that was made is hung up; its finishedCall shows the stalled handshake does not
    // keep the call alive.
    if (call.status().isSuccess()) {
        EXPECT_TRUE(engine()->hangupCall(call.get().callId).isSuccess());
        EXPECT_NE(events().waitFor(callLine("finishedCall", call.get().callId), 15s, from), "") << events().dump();
    }
    ::close(listener);
}

TEST_F(PJSIPEngineTest, TlsRegistrationVerifiesTheRegistrarsCertificate)
{
    // Another registrar whose certificate comes from a CA that is not trusted.
    Kamailio stranger({kAlice}, KamailioTls::On);
    ASSERT_TRUE(stranger.start());
    struct Case {
        std::string registrar; // the account's proxy, where the TLS connection goes
        bool accepted;
    };
    const Case cases[] = {
        {kamailio()->tlsAddress(), true},
        {stranger.tlsAddress(), false},
        // Signed by the trusted CA, but not for the name connected to.
        {"localhost:" + std::to_string(kamailio()->tlsPort()), false},
        // The failed connections leave the shared TLS transport serving.
        {kamailio()->tlsAddress(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.registrar);
        const int id = create(account(kAlice, Transport::TLS, c.registrar));
        ASSERT_GE(id, 0);
        const std::size_t from = events().mark();
        ASSERT_TRUE(engine()->registerAccount(id).isSuccess());
        const std::string line = events().waitFor("registration", 20s, from);
        // On success the line names the registrar address the account used; on failure it carries
        // code 10 and the certificate verification text.
        const std::string expected = c.accepted ? "registrationSuccess " + std::to_string(id) + " " + c.registrar
                                                : "registrationFailure " + std::to_string(id) +
                                                      " 10 Certificate verification error";
        EXPECT_EQ(line, expected) << events().dump();
        // Each case's account is removed before the next is made.
        EXPECT_TRUE(engine()->deregisterAccount(id, false).isSuccess());
        forget(id);
    }
}

TEST_F(PJSIPEngineTest, TlsAccountsCallEachOtherThroughTheRegistrar)
{
    const int alice = registered(kAlice, Transport::TLS);
    const int bob = registered(kBob, Transport::TLS);
    ASSERT_GE(alice, 0);
    ASSERT_GE(bob, 0);

    // The INVITE goes out over TLS and comes back to bob over TLS.
    std::size_t from = events().mark();
    const auto call = engine()->makeCall(alice, Callee{kBob.user, kBob.domain});
    ASSERT_TRUE(call.status().isSuccess()) << call.status();
    const int outgoing = call.get().callId;
    ASSERT_NE(events().waitFor("incomingCall", 15s, from), "") << events().dump();
    // lastIncoming gives the details of the latest incomingCall, here the receiving side.
    const HV::Engine::CallInfo incoming = events().lastIncoming();
    EXPECT_EQ(incoming.accountId, bob);
    EXPECT_EQ(incoming.registrarAddress, kamailio()->tlsAddress());
    EXPECT_NE(incoming.from.find("sip:alice@sip.halvo.test"), std::string::npos) << incoming.from;

    EXPECT_TRUE(engine()->ringCall(incoming.callId).isSuccess());
    EXPECT_TRUE(engine()->acceptCall(incoming.callId).isSuccess());
    EXPECT_NE(events().waitFor(callLine("acceptedCall", outgoing), 15s, from), "") << events().dump();
    EXPECT_NE(events().waitFor(callLine("acceptedCall", incoming.callId), 15s, from), "") << events().dump();
    // Media of a TLS account is SRTP only, and its session runs (libsrtp
    // starts with the first one).
    for (const int callId : {outgoing, incoming.callId}) {
        // Transport info of each call's first media; an SRTP entry is found only when its media
        // runs over SRTP.
        pjmedia_transport_info media;
        pjmedia_transport_info_init(&media);
        ASSERT_EQ(pjsua_call_get_med_transport_info(callId, 0, &media), PJ_SUCCESS) << callId;
        const void* specific = pjmedia_transport_info_get_spc_info(&media, PJMEDIA_TRANSPORT_TYPE_SRTP);
        ASSERT_NE(specific, nullptr) << callId;
        pjmedia_srtp_info srtp;
        std::memcpy(&srtp, specific, sizeof srtp);
        // active means the SRTP session was set up, and a named send policy means a crypto suite
        // was chosen.
        EXPECT_TRUE(srtp.active) << callId;
        EXPECT_GT(srtp.tx_policy.name.slen, 0) << callId;
    }

    from = events().mark();
    // Hanging up the caller's side must end both calls.
    EXPECT_TRUE(engine()->hangupCall(outgoing).isSuccess());
    EXPECT_NE(events().waitFor(callLine("finishedCall", outgoing), 10s, from), "") << events().dump();
    EXPECT_NE(events().waitFor(callLine("finishedCall", incoming.callId), 10s, from), "") << events().dump();
}

TEST_F(PJSIPEngineTest, OutgoingCallCarriesAudioBothWaysAndDtmf)
{
    // The far end sends kFarEndTone and records what it receives, for the microphone check at the
    // end.
    BaresipOptions options{kBob, kamailio()->address()};
    options.toneHz = kFarEndTone;
    options.recordAudio = true;
    Baresip bob(options);
    ASSERT_TRUE(bob.start());
    const int alice = registered(kAlice);
    ASSERT_GE(alice, 0);

    const std::size_t from = events().mark();
    const auto call = engine()->makeCall(alice, Callee{kBob.user, kBob.domain});
    ASSERT_TRUE(call.status().isSuccess()) << call.status();
    const HV::Engine::CallInfo info = call.get();
    EXPECT_GE(info.callId, 0);
    EXPECT_EQ(info.accountId, alice);
    EXPECT_NE(info.from.find("sip:alice@sip.halvo.test"), std::string::npos) << info.from;
    EXPECT_NE(info.to.find("sip:bob@sip.halvo.test"), std::string::npos) << info.to;
    // Just dialled: the duration is still 0.
    EXPECT_EQ(info.duration(), 0u);

    ASSERT_NE(events().waitFor(callLine("acceptedCall", info.callId), 15s, from), "") << events().dump();
    // pjsua's first report (CALLING) did not end the call.
    EXPECT_TRUE(events().linesFrom(from, callLine("finishedCall", info.callId)).empty()) << events().dump();
    EXPECT_TRUE(bob.waitForLog("Call established", 10s));

    // The far end's tone is heard on our speakers.
    const auto heard = daemon()->recordTone("speakers.monitor", 8000, kFarEndTone, 1500ms);
    // With HV_TEST_HEARD set, the samples are written raw, 16-bit host order with no header, to
    // that path.
    if (const char* path = std::getenv("HV_TEST_HEARD"))
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(heard.data()), heard.size() * 2);
    // More than 4000 samples means over half a second at 8000 Hz.
    ASSERT_GT(heard.size(), 4000u);
    EXPECT_NEAR(HV::Test::dominantFrequency(heard, 8000), kFarEndTone, 15);
    EXPECT_GT(HV::Test::toneLevel(heard, 8000, kFarEndTone), 0.01);

    // DTMF goes out as telephone events, and its tones play locally.
    const std::size_t logFrom = bob.logSize();
    const auto recording = daemon()->startRecording("speakers.monitor", 8000);
    ASSERT_TRUE(recording && recording->waitForSamples(1, 10s));
    EXPECT_TRUE(engine()->sendDtmf(info.callId, "5").isSuccess());
    // Two seconds more, 2 × 8000 samples, give the local tone time to play.
    EXPECT_TRUE(recording->waitForSamples(recording->samples() + 2 * 8000, 10s));
    const auto local = recording->finish();
    // 770 Hz and 1336 Hz are the row and column tones of the digit 5.
    EXPECT_GT(HV::Test::peakToneLevel(local, 8000, 770), 0.05);
    EXPECT_GT(HV::Test::peakToneLevel(local, 8000, 1336), 0.05);
    // The far end must log the 5 after logFrom, showing the telephone event reached it.
    EXPECT_TRUE(bob.waitForLog("5", 30s, logFrom)) << bob.log().substr(logFrom);
    EXPECT_GE(info.duration(), 1u);

    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(engine()->hangupCall(info.callId).isSuccess());
    EXPECT_NE(events().waitFor(callLine("finishedCall", info.callId), 10s, from), "") << events().dump();
    EXPECT_TRUE(bob.waitForLog("session closed", 10s));

    // Our microphone reached the far end.
    bool checked = false;
    // Reads every .wav file in the far end's recordings whose name contains "dec".
    for (const auto& entry : std::filesystem::directory_iterator(bob.recordingsDir())) {
        const std::string name = entry.path().filename().string();
        if (name.find("dec") == std::string::npos || entry.path().extension() != ".wav")
            continue;
        // The far end completes the file once its call is gone.
        unsigned rate = 0;
        std::vector<std::int16_t> received;
        // Up to 30 tries 100 ms apart, about 3 s, while the far end completes the file; readWav
        // stays empty until samples can be read.
        for (int attempt = 0; attempt < 30 && received.empty(); ++attempt) {
            if (attempt > 0)
                std::this_thread::sleep_for(100ms);
            received = readWav(entry.path().string(), &rate);
        }
        ASSERT_GT(rate, 0u) << name;
        // At least half a second of received audio at the file's own rate.
        ASSERT_GT(received.size(), rate / 2) << name;
        // The first quarter is left out, so the start of the call does not weigh on the frequency
        // measured.
        const std::vector<std::int16_t> middle(received.begin() + received.size() / 4, received.end());
        EXPECT_NEAR(HV::Test::dominantFrequency(middle, rate), kMicrophoneTone, 20) << name;
        checked = true;
    }
    EXPECT_TRUE(checked) << "no recording of the received audio";
}

TEST_F(PJSIPEngineTest, IncomingCallsAreOfferedAcceptedAndDeclined)
{
    Baresip carol({kCarol, kamailio()->address()});
    ASSERT_TRUE(carol.start());
    const int alice = registered(kAlice);
    ASSERT_GE(alice, 0);

    // Accepted, then ended by the far end.
    std::size_t from = events().mark();
    ASSERT_TRUE(carol.command("dial", "sip:alice@sip.halvo.test"));
    const std::string offered = events().waitFor("incomingCall", 10s, from);
    ASSERT_NE(offered, "") << events().dump();
    const HV::Engine::CallInfo incoming = events().lastIncoming();
    EXPECT_EQ(incoming.accountId, alice);
    // The incoming call reports the UDP registrar address it came through.
    EXPECT_EQ(incoming.registrarAddress, kamailio()->address());
    EXPECT_NE(incoming.from.find("sip:carol@sip.halvo.test"), std::string::npos) << incoming.from;
    EXPECT_NE(incoming.to.find("sip:alice@sip.halvo.test"), std::string::npos) << incoming.to;
    // It rings once its account rings the page.
    EXPECT_TRUE(engine()->ringCall(incoming.callId).isSuccess());
    EXPECT_TRUE(carol.waitForLog("180 Ringing", 30s)) << carol.log();

    EXPECT_TRUE(engine()->acceptCall(incoming.callId).isSuccess());
    EXPECT_NE(events().waitFor(callLine("acceptedCall", incoming.callId), 10s, from), "") << events().dump();
    // Accepting a call already accepted fails with empty details.
    const HV::Status again = engine()->acceptCall(incoming.callId);
    EXPECT_EQ(again.code(), HV::Status::Code::Failure);
    EXPECT_EQ(again.details(), "");
    // The far end hangs up, which must end the call here too.
    ASSERT_TRUE(carol.command("hangup"));
    EXPECT_NE(events().waitFor(callLine("finishedCall", incoming.callId), 10s, from), "") << events().dump();

    // Declined: reported finished at once, then declined when it ends.
    from = events().mark();
    const std::size_t logFrom = carol.logSize();
    ASSERT_TRUE(carol.command("dial", "sip:alice@sip.halvo.test"));
    ASSERT_NE(events().waitFor("incomingCall", 10s, from), "") << events().dump();
    const int declined = events().lastIncoming().callId;
    // Rejected with 603; declinedCall and finishedCall must both come, and the far end must log
    // the 603.
    EXPECT_TRUE(engine()->rejectCall(declined, 603).isSuccess());
    EXPECT_NE(events().waitFor(callLine("declinedCall", declined), 10s, from), "") << events().dump();
    EXPECT_NE(events().waitFor(callLine("finishedCall", declined), 10s, from), "") << events().dump();
    EXPECT_TRUE(carol.waitForLog("603", 10s, logFrom)) << carol.log().substr(logFrom);
}

TEST_F(PJSIPEngineTest, HangingUpARingingIncomingCallDeclinesIt)
{
    const int alice = create(account(kAlice, Transport::UDP, ""));
    ASSERT_GE(alice, 0);
    // The account's transport must be bound to a real port, since the caller sends there.
    ASSERT_NE(portOf(transportOf(alice)), 0u);

    const HV::Test::SippOptions caller = sippCaller(alice, "ring-declined.xml");
    HV::Test::Sipp sipp;
    const std::size_t from = events().mark();
    ASSERT_TRUE(sipp.start(caller));
    ASSERT_NE(events().waitFor("incomingCall", 10s, from), "") << events().dump();
    const int callId = events().lastIncoming().callId;
    EXPECT_TRUE(engine()->ringCall(callId).isSuccess());
    // Hung up while only ringing: the caller must never get a 200, and the engine reports
    // declinedCall.
    EXPECT_TRUE(engine()->hangupCall(callId).isSuccess());
    EXPECT_TRUE(sipp.finish()) << sipp.describe();
    EXPECT_EQ(sipp.messages().find("SIP/2.0 200"), std::string::npos) << sipp.messages();
    EXPECT_NE(events().waitFor(callLine("declinedCall", callId), 10s, from), "") << events().dump();
}

TEST_F(PJSIPEngineTest, ForcedDeregistrationEndsTheAccountsCalls)
{
    Baresip bob({kBob, kamailio()->address()});
    ASSERT_TRUE(bob.start());
    const int alice = registered(kAlice);
    ASSERT_GE(alice, 0);
    const std::size_t from = events().mark();
    const auto call = engine()->makeCall(alice, Callee{kBob.user, kBob.domain});
    ASSERT_TRUE(call.status().isSuccess());
    ASSERT_NE(events().waitFor(callLine("acceptedCall", call.get().callId), 15s, from), "") << events().dump();

    // An address change: the engine hears of it, the call is offered again
    // (what the program does on the news), and it goes on.
    struct WatchedNetwork {
        // The monitor runs only within this scope; the destructor stops it also when an assertion
        // returns early.
        WatchedNetwork() { networkMonitor()->init(); }
        ~WatchedNetwork() { networkMonitor()->destroy(); }
    } watched;
    const std::size_t changed = events().mark();
    const std::size_t logFrom = bob.logSize();
    // A new interface address is what the monitor must report as networkChanged.
    HV::Test::AddedInterface added("hvpjsip0", "10.214.0.1/24");
    ASSERT_TRUE(added.isAdded());
    ASSERT_NE(events().waitFor("networkChanged", 10s, changed), "") << events().dump();
    // Offering the calls again is what makes the far end log a re-INVITE; the call must not end.
    engine()->refreshActiveCalls();
    EXPECT_TRUE(bob.waitForLog("got re-INVITE", 10s, logFrom)) << bob.log().substr(logFrom);
    EXPECT_TRUE(events().linesFrom(from, callLine("finishedCall", call.get().callId)).empty()) << events().dump();

    // A forced deregistration must end the live call, seen as finishedCall here and a closed
    // session at the far end.
    EXPECT_TRUE(engine()->deregisterAccount(alice, true).isSuccess());
    forget(alice);
    EXPECT_NE(events().waitFor(callLine("finishedCall", call.get().callId), 10s, from), "") << events().dump();
    EXPECT_TRUE(bob.waitForLog("session closed", 10s));
}

TEST_F(PJSIPEngineTest, DevicesAreListedActivatedAndComeBackByName)
{
    engine()->refreshDevices();
    // The capture device is the sine source when it is listed, else id 0.
    const int mic = deviceIdOf("Sine source at 1000 Hz") >= 0 ? deviceIdOf("Sine source at 1000 Hz") : 0;
    const int speakers = deviceIdOf("Speakers");
    const int headset = deviceIdOf("USB Headset");
    ASSERT_GE(speakers, 0) << engine()->devices();
    ASSERT_GE(headset, 0) << engine()->devices();
    // Device ids equal their positions in the list.
    for (std::size_t i = 0; i < engine()->devices().size(); ++i)
        EXPECT_EQ(engine()->devices()[i].deviceId, static_cast<int>(i));
    EXPECT_TRUE(engine()->devices()[static_cast<std::size_t>(mic)].isCaptureDevice);

    // The defaults are active after a refresh.
    EXPECT_EQ(engine()->activeCaptureDevice().get(), mic);
    EXPECT_EQ(engine()->activePlaybackDevice().get(), speakers);

    // Wrong roles and ids are refused.
    EXPECT_EQ(engine()->activateCaptureDevice(speakers).code(), HV::Status::Code::WrongCaptureDevice);
    EXPECT_EQ(engine()->activatePlaybackDevice(mic).code(), HV::Status::Code::WrongPlaybackDevice);
    // -1 and 64 name no device, and the refused calls leave the speakers active.
    EXPECT_EQ(engine()->activatePlaybackDevice(-1).code(), HV::Status::Code::WrongPlaybackDevice);
    EXPECT_EQ(engine()->activatePlaybackDevice(64).code(), HV::Status::Code::WrongPlaybackDevice);
    EXPECT_EQ(engine()->activePlaybackDevice().get(), speakers);

    // Echo cancellation survives a device switch.
    EXPECT_TRUE(engine()->setAutoEchoCancellation(true).isSuccess());
    EXPECT_TRUE(engine()->autoEchoCancellation());
    EXPECT_TRUE(engine()->activatePlaybackDevice(headset).isSuccess());
    EXPECT_EQ(engine()->activePlaybackDevice().get(), headset);
    EXPECT_TRUE(engine()->autoEchoCancellation());

    // A new device renumbers the list; the headset stays active by name.
    const std::string module =
        pactl({"load-module", "module-null-sink", "sink_name=aaa", "sink_properties=device.description=Added"});
    engine()->refreshDevices();
    EXPECT_GE(deviceIdOf("Added"), 0) << engine()->devices();
    // The headset's id may have moved with the new entry; the active device follows it by name.
    EXPECT_EQ(engine()->activePlaybackDevice().get(), deviceIdOf("USB Headset"));
    EXPECT_TRUE(engine()->autoEchoCancellation());
    pactl({"unload-module", module.substr(0, module.find_first_of("\r\n"))});

    // Volume and mute act on the endpoint; a change is reported.
    const int current = deviceIdOf("USB Headset");
    std::size_t from = events().mark();
    // Each change is seen before the next: a change undone before the sound
    // server is read leaves nothing to report.
    EXPECT_TRUE(engine()->setPlaybackDeviceVolume(current, 30).isSuccess());
    EXPECT_EQ(engine()->getPlaybackDeviceVolume(current).get(), 30u);
    EXPECT_NE(events().waitFor("playbackDeviceVolumeChanged " + std::to_string(current) + " 30 0", 30s, from), "")
        << events().dump();
    from = events().mark();
    EXPECT_TRUE(engine()->setPlaybackDeviceVolume(current, 150).isSuccess());
    // 150 reads back as 100 and is reported as 100.
    EXPECT_EQ(engine()->getPlaybackDeviceVolume(current).get(), 100u);
    EXPECT_NE(events().waitFor("playbackDeviceVolumeChanged " + std::to_string(current) + " 100 0", 30s, from), "")
        << events().dump();
    EXPECT_TRUE(engine()->mutePlaybackDevice(current, true).isSuccess());
    EXPECT_TRUE(engine()->isPlaybackDeviceMuted(current).get());
    // Muting an already muted device still succeeds.
    EXPECT_TRUE(engine()->mutePlaybackDevice(current, true).isSuccess());
    EXPECT_TRUE(engine()->mutePlaybackDevice(current, false).isSuccess());
    EXPECT_FALSE(engine()->isPlaybackDeviceMuted(current).get());
    // 99 names no device: volume and mute fail with their own codes.
    EXPECT_EQ(engine()->setCaptureDeviceVolume(99, 10).code(), HV::Status::Code::VolumeNotSet);
    EXPECT_EQ(engine()->muteCaptureDevice(99, true).code(), HV::Status::Code::MuteFailed);

    // The active device goes: the default takes over.
    const std::string headsetModule = pactl({"list", "short", "modules"});
    std::smatch line;
    // Finds the module index of the headset's null sink in pactl's short list, so the active
    // device can be taken away.
    ASSERT_TRUE(std::regex_search(headsetModule, line, std::regex("(\\d+)\\s+module-null-sink\\s+sink_name=headset")));
    pactl({"unload-module", line[1].str()});
    engine()->refreshDevices();
    EXPECT_EQ(deviceIdOf("USB Headset"), -1);
    EXPECT_EQ(engine()->activePlaybackDevice().get(), deviceIdOf("Speakers"));
    EXPECT_TRUE(engine()->setAutoEchoCancellation(false).isSuccess());
    EXPECT_FALSE(engine()->autoEchoCancellation());
    // The headset sink is loaded again and the list refreshed, so the devices end as they began.
    pactl({"load-module", "module-null-sink", "sink_name=headset",
           "sink_properties=\"device.description='USB Headset'\""});
    engine()->refreshDevices();
}

} // namespace

namespace {

// sipp answering `calls` calls (PCMA), each until the caller's BYE.
std::unique_ptr<HV::Test::Sipp> answeringSipp(unsigned calls)
{
    HV::Test::SippOptions answer;
    answer.scenario = HV::Test::pjsipScenario("answer.xml");
    answer.calls = calls;
    // 60 s bounds sipp's run if the calls do not all come.
    answer.timeout = 60s;
    std::unique_ptr<HV::Test::Sipp> sipp;
    // Up to three starts; a failed start is discarded, and null comes back only when all three
    // failed.
    for (int attempt = 0; attempt < 3 && !sipp; ++attempt) {
        sipp = std::make_unique<HV::Test::Sipp>();
        if (!sipp->start(answer))
            sipp.reset();
    }
    return sipp;
}

TEST_F(PJSIPEngineTest, TenCallsAtOnceEachOnAnAccountOfItsOwn)
{
    constexpr unsigned kCalls = 10;
    const std::unique_ptr<HV::Test::Sipp> sipp = answeringSipp(kCalls);
    ASSERT_TRUE(sipp);
    const Callee dave{"dave", "127.0.0.1:" + std::to_string(sipp->sipPort())};
    const std::size_t from = events().mark();
    std::vector<int> calls;
    for (unsigned i = 0; i < kCalls; ++i) {
        // Every call is made on a fresh account with its own user.
        const int id = create(account(SipUser{"user" + std::to_string(i), "secret"}, Transport::UDP, ""));
        ASSERT_GE(id, 0) << "account " << i;
        const auto call = engine()->makeCall(id, dave);
        ASSERT_TRUE(call.status().isSuccess()) << "call " << i << ": " << call.status();
        calls.push_back(call.get().callId);
    }
    for (const int callId : calls)
        EXPECT_NE(events().waitFor(callLine("acceptedCall", callId), 10s, from), "") << events().dump();
    // All ten are up together before any ends.
    EXPECT_EQ(pjsua_call_get_count(), kCalls);
    // All are hung up first, then each finish is awaited from the same mark.
    for (const int callId : calls)
        EXPECT_TRUE(engine()->hangupCall(callId).isSuccess());
    for (const int callId : calls)
        EXPECT_NE(events().waitFor(callLine("finishedCall", callId), 10s, from), "") << events().dump();
    EXPECT_TRUE(sipp->finish()) << sipp->describe();
}

TEST_F(PJSIPEngineTest, ThirtyDialAndHangUpCyclesBackToBackAllSucceed)
{
    constexpr unsigned kCycles = 30;
    const std::unique_ptr<HV::Test::Sipp> sipp = answeringSipp(kCycles);
    ASSERT_TRUE(sipp);
    const Callee dave{"dave", "127.0.0.1:" + std::to_string(sipp->sipPort())};
    const int alice = create(account(kAlice, Transport::UDP, ""));
    ASSERT_GE(alice, 0);
    // Each call is hung up as soon as it is up and the next dialled at once:
    // the sockets of the calls before are still being released. (Call ids
    // come round again: each wait starts at its own call.)
    std::size_t from = 0;
    int callId = -1;
    for (unsigned i = 0; i < kCycles; ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i));
        from = events().mark();
        const auto call = engine()->makeCall(alice, dave);
        ASSERT_TRUE(call.status().isSuccess()) << call.status();
        callId = call.get().callId;
        ASSERT_NE(events().waitFor(callLine("acceptedCall", callId), 10s, from), "") << events().dump();
        ASSERT_TRUE(engine()->hangupCall(callId).isSuccess());
    }
    // The earlier calls' ends are checked by sipp, which must see every call through.
    EXPECT_NE(events().waitFor(callLine("finishedCall", callId), 10s, from), "") << events().dump();
    // sipp saw every call answered, acknowledged and ended with BYE.
    EXPECT_TRUE(sipp->finish()) << sipp->describe();
}

// A run of this program from a folder of its own, of a test whose TLS
// transport makes the engine write its root list: the folder the run was
// started from is left as it was.
TEST(PJSIPEngineRunTest, ARunLeavesNothingWhereItWasStarted)
{
    // A fresh folder used as the child run's working directory.
    HV::Test::TempDir started("hv-pjsip-started");
    // The child is this same test program, found through /proc/self/exe, run with a filter for one
    // TLS test.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto ran = HV::Test::runCommand(
        {{self, "--gtest_filter=PJSIPEngineTest.TlsAccountsShareOneTransportAndPlaceCalls"}, {}, started.path(), {}},
        240s);
    // The child must exit 0 and report one passed test, so the check on the folder means
    // something.
    ASSERT_EQ(ran.exitStatus, std::optional<int>(0)) << ran.output << ran.error;
    ASSERT_NE(ran.output.find("[  PASSED  ] 1 test"), std::string::npos) << ran.output;
    std::string left;
    // Every entry left in the folder is listed; the list must be empty.
    for (const auto& entry : std::filesystem::directory_iterator(started.path()))
        left += entry.path().filename().string() + " ";
    EXPECT_EQ(left, "");
}

} // namespace
