// Incoming calls of the counterpath phone (the SDK stand-in's SIP agent)
// beside the pjsip phone's, in one engine under the service, from a page's
// WebSocket on port 8083; kamailio as registrar and proxy, a private
// PulseAudio daemon as the sound system. The caller is a pjsip phone of the
// same engine, so both far-end moments are page events:
//
// 1. From the caller's "dial" request (pjsua sends the INVITE before it
//    answers) to the callee's "incomingCall" event.
// 2. From the callee's "accept" request to the caller's call "accepted" (the
//    far end has the 200 OK).
// 3. The resident memory of the SIP agent and of the engine: registered and
//    idle, and during a call.
//
// The counterpath phone's SDK events reach the engine with its SDK processing
// task (every 300 ms), the SIP agent's requests and answers cross a socket.
// Run: build/bin/counterpath-call-bench [calls]   (default 20 per phone)

#include "HVBuildTree.h"
#include "HVBenchCallRun.h"
#include "HVBenchMain.h"
#include "HVBenchMemory.h"
#include "HVBenchSupport.h"
#include "HVPulseAudioFixture.h"
#include "HVServiceTestSupport.h"
#include "HVTestEngineHarness.h"
#include "HVTestKamailio.h"
#include "HVTestPage.h"
#include "HVTestTempDir.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using HV::Bench::Clock;
using HV::Test::SipUser;
using HV::Test::TestPage;

const char* const kVersion = HV::Bench::ServiceRoot::kVersion;
const SipUser kAlice{"alice", "alice-secret"}; // the counterpath phone
const SipUser kBob{"bob", "bob-secret"};       // the caller, a pjsip phone
const SipUser kCarol{"carol", "carol-secret"}; // the pjsip callee

using HV::Bench::Failure;
using HV::Bench::require;

struct Samples {
    std::vector<double> toIncoming;
    std::vector<double> toAnswer;
};

class Bench {
public:
    Bench(TestPage& page, std::string registrar) : m_page(page), m_registrar(std::move(registrar)) {}

    std::string phone(const std::string& context, const std::string& engine)
    {
        // The page's first request: the service's answer when no engine
        // can start ends the run with the service's words.
        TestPage::Tree answer;
        require(m_page.post("softphone", "createPhone",
                            R"({"contextId":")" + context + R"(","version":")" + kVersion + R"(","engine":")" +
                                engine + R"("})",
                            answer),
                "createPhone " + engine);
        const std::string id = answer.data();
        require(id.rfind("phone-", 0) == 0, "createPhone " + engine + " answered " + id);
        return id;
    }

    std::string registered(const std::string& phone, const SipUser& user)
    {
        const std::string id = m_page.post(phone, "account",
                                           R"({"username":")" + user.user + R"(","password":")" + user.password +
                                               R"(","domain":")" + user.domain + R"(","proxy":")" + m_registrar +
                                               R"(","protocol":"udp"})");
        require(id.rfind("account-", 0) == 0, "account answered " + id);
        require(m_page.post(id, "register") == "true", "register " + user.user);
        require(static_cast<bool>(m_page.waitForEvent(id, "stateChanged", std::string("registered"))),
                user.user + " registered");
        return id;
    }

    // One call from caller to the callee's account, answered by the page,
    // then hung up by the caller; the two set-up times into samples.
    void call(const std::string& caller, const SipUser& callee, const std::string& calleeAccount, Samples* samples,
              const std::function<void()>& whileConnected = {})
    {
        m_page.forgetEvents();
        const Clock::time_point dialled = Clock::now();
        const std::string outgoing = m_page.post(caller, "dial", R"({"username":")" + callee.user + R"("})");
        require(outgoing.rfind("call-", 0) == 0, "dial answered " + outgoing);
        TestPage::Event offered;
        require(static_cast<bool>(m_page.waitForEvent(calleeAccount, "incomingCall", std::nullopt, 10s, &offered)) &&
                    offered.data.size() == 1,
                "incomingCall for " + callee.user);
        const Clock::time_point offeredAt = Clock::now();
        const std::string incoming = offered.data.front();
        const Clock::time_point accepting = Clock::now();
        require(m_page.post(incoming, "accept") == "true", "accept");
        require(static_cast<bool>(m_page.waitForEvent(outgoing, "stateChanged", std::string("accepted"), 10s)),
                "the caller's call accepted");
        const Clock::time_point answered = Clock::now();
        require(static_cast<bool>(m_page.waitForEvent(incoming, "stateChanged", std::string("accepted"), 10s)),
                "the callee's call accepted");
        if (whileConnected)
            whileConnected();
        require(m_page.post(outgoing, "hangup") == "true", "hangup");
        require(static_cast<bool>(m_page.waitForEvent(incoming, "stateChanged", std::string("finished"), 10s)),
                "the callee's call finished");
        require(static_cast<bool>(m_page.waitForEvent(outgoing, "stateChanged", std::string("finished"), 10s)),
                "the caller's call finished");
        if (samples) {
            samples->toIncoming.push_back(HV::Bench::microseconds(offeredAt - dialled));
            samples->toAnswer.push_back(HV::Bench::microseconds(answered - accepting));
        }
    }

private:
    TestPage& m_page;
    const std::string m_registrar;
};

long settledResidentKiB(pid_t pid)
{
    std::this_thread::sleep_for(2s);
    return HV::Bench::residentKiB(pid);
}

} // namespace

int main(int argc, char** argv)
{
    const int calls = HV::Bench::startCallRun(argc, argv);
    return HV::Bench::runBenchmark("counterpath-call-bench", [&] {
        const std::unique_ptr<HV::Test::PulseAudioDaemon> pulse = HV::Bench::startCallSound();
        HV::Test::Kamailio kamailio({kAlice, kBob, kCarol});
        require(static_cast<bool>(kamailio.start()), "kamailio");

        HV::Bench::ServiceRoot suite;
        suite.prepare();
        const std::string binDir = suite.root.file("bin") + "/" + kVersion;
        suite.environment["PULSE_SERVER"] = pulse->server();
        suite.environment["HV_CPCAPI2_STANDIN_CONTROL"] = std::nullopt;
        suite.startService(HV::Test::builtFile(HV_SERVICE_PROGRAM));
        HV::Test::EngineHarness& service = suite.service;

        TestPage page("bench-counterpath");
        require(static_cast<bool>(page.open()), "the page's WebSocket");
        Bench bench(page, kamailio.address());
        const std::string counterpath = bench.phone("page-1", "counterpath");
        const std::string pjsip = bench.phone("page-2", "pjsip");
        const std::string alice = bench.registered(counterpath, kAlice);
        const std::string bob = bench.registered(pjsip, kBob);
        const std::string carol = bench.registered(pjsip, kCarol);

        const std::vector<pid_t> engines = HV::Test::childProcesses(service.pid(), binDir + "/HalvoSoftphone");
        require(engines.size() == 1, "one engine under the service");
        const std::vector<pid_t> agents = HV::Test::childProcesses(engines.front(), binDir + "/HalvoSoftphoneSipAgent");
        require(agents.size() == 1, "one SIP agent under the engine");
        const long agentIdleKiB = settledResidentKiB(agents.front());
        const long engineIdleKiB = HV::Bench::residentKiB(engines.front());

        // Warm-up, with the memory during a call.
        long agentCallKiB = 0;
        long engineCallKiB = 0;
        bench.call(bob, kAlice, alice, nullptr, [&] {
            agentCallKiB = settledResidentKiB(agents.front());
            engineCallKiB = HV::Bench::residentKiB(engines.front());
        });
        bench.call(bob, kCarol, carol, nullptr);

        // The phones take turns, so that a change of the machine's load meets
        // both. A short pause between calls, as a person takes.
        Samples counterpathSamples;
        Samples pjsipSamples;
        for (int i = 0; i < calls; ++i) {
            bench.call(bob, kAlice, alice, &counterpathSamples);
            std::this_thread::sleep_for(100ms);
            bench.call(bob, kCarol, carol, &pjsipSamples);
            std::this_thread::sleep_for(100ms);
        }

        HV::Bench::printPercentiles("counterpath: INVITE to incomingCall", counterpathSamples.toIncoming);
        HV::Bench::printPercentiles("pjsip:       INVITE to incomingCall", pjsipSamples.toIncoming);
        HV::Bench::printPercentiles("counterpath: accept to far end's answer", counterpathSamples.toAnswer);
        HV::Bench::printPercentiles("pjsip:       accept to far end's answer", pjsipSamples.toAnswer);
        std::printf("SIP agent resident: %ld KiB registered and idle, %ld KiB in a call\n", agentIdleKiB,
                    agentCallKiB);
        std::printf("engine resident:    %ld KiB registered and idle, %ld KiB in a call\n", engineIdleKiB,
                    engineCallKiB);

        for (const std::string& account : {alice, bob, carol})
            page.post(account, "deregister");
        page.close();
        service.closeInput();
        require(service.waitForExit(20s) == std::optional<int>(0), "the service's exit");
        return 0;
    });
}
