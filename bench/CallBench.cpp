// Calls of the PJSIP engine against real peers: kamailio as registrar and
// proxy, baresip far ends that answer at once, a private PulseAudio daemon
// with null sinks as the sound system.
//
// 1. Call set-up time: from the dial request to the call's "stateChanged"
//    event with "accepted", once straight through an engine's pipes and once
//    from a page's WebSocket on port 8083 through the service to its engine.
// 2. Registration: from the account's "register" request to its
//    "stateChanged" event with "registered", through the registrar; and a
//    new page's whole way there, first thing the bench does through the
//    service: the WebSocket's connection, the channel's first message
//    (which starts its engine), the phone, the account and its
//    registration, beside its floor: a bare posix_spawn of a program that
//    writes one frame plus the page's register request to "registered".
// 3. The resident memory of the service's engine: before any phone (the
//    floor: the engine without pjsua), idle with a pjsip phone and a
//    registered account, with one call, with the most calls one engine can
//    hold (one call per account, eight accounts), and after they end; and the
//    service's own, and the two together.
//
// The bench runs in a network namespace of its own as root.
// Run: build/bin/call-bench [calls]   (default 20, after 2 warm-up calls)
// HV_BENCH_REDIAL_MS: pause before the next pair of calls (default 100);
// HV_BENCH_LOG_DIR: a folder that keeps the programs' logs;
// HV_BENCH_SMAPS_DIR: a folder that keeps the engine's smaps at each memory
// figure;
// HV_BENCH_ENGINE: another engine program to install and measure instead of
// the build's.

#include "HVBuildTree.h"
#include "HVBenchCallRun.h"
#include "HVBenchMain.h"
#include "HVBenchMemory.h"
#include "HVBenchSupport.h"
#include "HVPulseAudioFixture.h"
#include "HVServiceTestSupport.h"
#include "HVTestBaresip.h"
#include "HVTestChildProcess.h"
#include "HVTestEngineHarness.h"
#include "HVTestKamailio.h"
#include "HVTestTempDir.h"
#include "HVWebSocketTestSupport.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using HV::Test::SipUser;

const char* const kVersion = HV::Bench::ServiceRoot::kVersion;
const char* const kChannel = "bench";
const int kWarmUpCalls = 2;
// New pages that each register on a channel of their own.
const int kNewPages = 5;
// The time between two new pages, as pages opened by a person come.
const std::chrono::milliseconds kNewPageSpacing = 1s;
// Eight pjsua account slots, and an account holds one call at a time.
const std::size_t kMaxCalls = 8;
const std::chrono::milliseconds kEventTimeout = 15s;

const SipUser kAlice{"alice", "alice-secret"};
const SipUser kBob{"bob", "bob-secret"};
const SipUser kCarol{"carol", "carol-secret"};

// The further accounts: seven that fill the engine beside alice, and one
// that finds no room.
std::vector<SipUser> extraUsers()
{
    std::vector<SipUser> users;
    for (std::size_t i = 1; i <= kMaxCalls; ++i)
        users.push_back(SipUser{"user" + std::to_string(i), "user" + std::to_string(i) + "-secret"});
    return users;
}

using HV::Bench::Failure;
using HV::Bench::require;

double milliseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

// One way to an engine: message bodies out, message bodies in.
class Link {
public:
    virtual ~Link() = default;
    virtual void send(const std::string& body) = 0;
    virtual std::string receive(std::chrono::milliseconds timeout) = 0;
};

// Straight into the engine's pipes.
class PipeLink : public Link {
public:
    explicit PipeLink(HV::Test::EngineHarness& engine)
        : m_engine(engine)
    {
    }

    void send(const std::string& body) override { require(m_engine.send(body), "write to the engine"); }

    std::string receive(std::chrono::milliseconds timeout) override
    {
        std::string body;
        require(m_engine.readFrame(body, timeout), "read from the engine");
        return body;
    }

private:
    HV::Test::EngineHarness& m_engine;
};

// A page: channel messages on a WebSocket to the service on port 8083.
class PageLink : public Link {
public:
    explicit PageLink(std::string channel = kChannel)
        : m_channel(std::move(channel))
        , m_client(options(), kEventTimeout)
    {
        require(m_client.open(), "open the page's WebSocket");
    }

    void send(const std::string& body) override
    {
        require(m_client.write(m_channel + "|" + body), "write to the service");
    }

    // Reads with the client's own time-out.
    std::string receive(std::chrono::milliseconds /*timeout*/) override
    {
        std::string text;
        require(m_client.read(text), "read from the service");
        const std::size_t bar = text.find('|');
        require(bar != std::string::npos && text.compare(0, bar, m_channel) == 0, "message of another channel: " + text);
        return text.substr(bar + 1);
    }

private:
    static HV::Test::ClientOptions options()
    {
        HV::Test::ClientOptions options;
        options.port = 8083;
        options.origin = HV::Test::testExtensionOrigin();
        return options;
    }

    std::string m_channel;
    HV::Test::RawClient m_client;
};

struct Event {
    std::string objectId;
    std::string name;
    std::string value; // the first data element
    Clock::time_point at;
};

// The page's side of the engine's API: requests answered one at a time, and
// the events read meanwhile kept with the time they arrived.
class Session {
public:
    explicit Session(Link& link)
        : m_link(link)
    {
    }

    // Sends a request and returns its response.
    boost::property_tree::ptree request(const std::string& objectId, const std::string& attrName,
                                        const std::string& verb, const std::string& args)
    {
        const std::string id = std::to_string(++m_lastId);
        m_link.send(R"({"id":")" + id + R"(","hostId":"h1","request":{"objectId":")" + objectId +
                    R"(","attrName":")" + attrName + R"(","verb":")" + verb + R"(","args":)" + args + "}}");
        const auto deadline = Clock::now() + kEventTimeout;
        for (;;) {
            boost::property_tree::ptree message = next(deadline);
            if (message.count("event") || message.get<std::string>("id", "") != id)
                continue;
            const auto response = message.get_child_optional("response");
            require(response.has_value(), objectId + "." + attrName + " failed: " + m_lastText);
            return *response;
        }
    }

    // Calls a method; its result as text (true, false and null as words).
    std::string call(const std::string& objectId, const std::string& attrName, const std::string& args = "null")
    {
        return request(objectId, attrName, "post", args).data();
    }

    // Waits for an event of an object whose first data element is value.
    Event waitFor(const std::string& objectId, const std::string& name, const std::string& value)
    {
        const auto deadline = Clock::now() + kEventTimeout;
        for (;;) {
            for (auto event = m_events.begin(); event != m_events.end(); ++event) {
                if (event->objectId == objectId && event->name == name && event->value == value) {
                    const Event found = *event;
                    m_events.erase(event);
                    return found;
                }
            }
            next(deadline);
        }
    }

    // Drops the events kept for an object.
    void forget(const std::string& objectId)
    {
        m_events.erase(std::remove_if(m_events.begin(), m_events.end(),
                                      [&](const Event& event) { return event.objectId == objectId; }),
                       m_events.end());
    }

private:
    boost::property_tree::ptree next(Clock::time_point deadline)
    {
        const auto left = deadline - Clock::now();
        require(left > Clock::duration::zero(), "no answer in time");
        m_lastText = m_link.receive(std::chrono::duration_cast<std::chrono::milliseconds>(left));
        const auto at = Clock::now();
        boost::property_tree::ptree message;
        std::istringstream text(m_lastText);
        try {
            boost::property_tree::read_json(text, message);
        } catch (const boost::property_tree::json_parser_error&) {
            throw Failure("not JSON: " + m_lastText);
        }
        // The service's error for the channel: no answer will come.
        if (message.get_child_optional("communicationError"))
            throw Failure(HV::Bench::withServiceWords("the service answered with an error: " + m_lastText));
        if (const auto event = message.get_child_optional("event")) {
            Event kept{event->get<std::string>("objectId", ""), event->get<std::string>("name", ""), "", at};
            const auto data = event->get_child_optional("data");
            if (data && !data->empty())
                kept.value = data->front().second.data();
            // The log records of the engine are not needed here.
            if (kept.objectId != "softphone")
                m_events.push_back(kept);
        }
        return message;
    }

    Link& m_link;
    unsigned m_lastId = 0;
    std::string m_lastText;
    std::deque<Event> m_events;
};

std::string accountArgs(const SipUser& user, const std::string& proxy)
{
    return R"({"username":")" + user.user + R"(","password":")" + user.password + R"(","domain":")" + user.domain +
           R"(","proxy":")" + proxy + R"(","protocol":"udp"})";
}

std::string calleeArgs(const SipUser& user)
{
    return R"({"username":")" + user.user + R"(","domain":")" + user.domain + R"("})";
}

// The "what" and "details" of an object's "error" property.
std::string errorOf(Session& session, const std::string& objectId)
{
    const boost::property_tree::ptree error = session.request(objectId, "error", "get", "null");
    const std::string details = error.get<std::string>("details", "");
    return error.get<std::string>("what", error.data()) + (details.empty() ? "" : ": " + details);
}

// A pjsip phone of the bench's context; its object id.
std::string createPhone(Session& session)
{
    const std::string phone = session.call(
        "softphone", "createPhone",
        R"({"contextId":"bench","version":")" + std::string(kVersion) + R"(","engine":"pjsip"})");
    require(phone.rfind("phone-", 0) == 0, "createPhone answered " + phone);
    return phone;
}

// An account that has registered through the registrar; its object id. The
// time from the register request to "registered" goes to registerTimes.
std::string registeredAccount(Session& session, const std::string& phone, const SipUser& user,
                              const std::string& registrar, std::vector<double>* registerTimes = nullptr)
{
    const std::string account = session.call(phone, "account", accountArgs(user, registrar));
    require(account.rfind("account-", 0) == 0, "account answered " + account);
    const auto sent = Clock::now();
    require(session.call(account, "register") == "true", "register of " + user.user + " answered false");
    const Event registered = session.waitFor(account, "stateChanged", "registered");
    if (registerTimes)
        registerTimes->push_back(milliseconds(registered.at - sent));
    return account;
}

// Dials; the call's object id and the time from the request to "accepted".
std::pair<std::string, Clock::duration> placeCall(Session& session, const std::string& account, const SipUser& callee)
{
    const auto sent = Clock::now();
    const std::string call = session.call(account, "dial", calleeArgs(callee));
    // The account's error is asked for only when the dial failed: the
    // request would otherwise fall within the time measured.
    if (call.rfind("call-", 0) != 0)
        throw Failure("dial answered " + call + ", " + errorOf(session, account));
    const Event accepted = session.waitFor(call, "stateChanged", "accepted");
    return {call, accepted.at - sent};
}

void hangUp(Session& session, const std::string& call)
{
    require(session.call(call, "hangup") == "true", "hangup of " + call + " answered false");
    session.waitFor(call, "stateChanged", "finished");
    session.forget(call);
}

// Set-up times of one path in ms: the engine's first call, then the measured
// ones (sorted once complete).
struct SetUpTimes {
    double first = 0;
    std::vector<double> measured;
};

// One call to bob, hung up once connected; the i-th of the path.
void timeOneCall(Session& session, const std::string& account, int i, SetUpTimes& times)
{
    const auto [call, took] = placeCall(session, account, kBob);
    if (i == 0)
        times.first = milliseconds(took);
    if (i >= kWarmUpCalls)
        times.measured.push_back(milliseconds(took));
    hangUp(session, call);
}

// Nearest-rank percentile of sorted samples.
double percentile(const std::vector<double>& sorted, double share)
{
    const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size(), std::max<std::size_t>(rank, 1)) - 1];
}

void printSetUp(const char* path, const SetUpTimes& times)
{
    std::printf("  %-28s %9.1f %9.1f %9.1f %9.1f %9.1f\n", path, times.first, percentile(times.measured, 0.5),
                percentile(times.measured, 0.9), times.measured.front(), times.measured.back());
}

// A process's resident memory and the private part of it, in KiB.
struct Memory {
    long residentKiB = 0;
    long privateKiB = 0;
};

Memory memoryOf(pid_t pid)
{
    return {HV::Bench::residentKiB(pid), HV::Bench::privateKiB(pid)};
}

// Waits for the media of fresh calls to settle, then reads the engine's
// memory. With HV_BENCH_SMAPS_DIR set, the engine's smaps at that moment is
// kept there as <name>.smaps, to see what holds the memory.
Memory settledMemory(pid_t engine, const char* name)
{
    std::this_thread::sleep_for(2s);
    if (const char* folder = std::getenv("HV_BENCH_SMAPS_DIR")) {
        std::ifstream smaps("/proc/" + std::to_string(engine) + "/smaps");
        std::ofstream(std::string(folder) + "/" + name + ".smaps") << smaps.rdbuf();
    }
    return memoryOf(engine);
}

// A new page on a channel of its own, from its connection to its account's
// "registered"; in ms. The channel's engine stays until the service ends.
double registerOnNewPage(const std::string& channel, const std::string& registrar)
{
    const auto begin = Clock::now();
    PageLink page(channel);
    Session session(page);
    const std::string account = session.call(createPhone(session), "account", accountArgs(kAlice, registrar));
    require(account.rfind("account-", 0) == 0, "account answered " + account);
    require(session.call(account, "register") == "true", "register on " + channel + " answered false");
    const Event registered = session.waitFor(account, "stateChanged", "registered");
    return milliseconds(registered.at - begin);
}

struct Figures {
    std::vector<double> spawnFloor; // ms
    std::vector<double> newPage;
    SetUpTimes pipes;
    SetUpTimes service;
    std::vector<double> registerPipes;
    std::vector<double> registerService;
    Memory withoutPhone;
    Memory serviceIdle;
    Memory serviceAfter;
    Memory idle;
    Memory idleAfterCalls;
    Memory oneCall;
    Memory maxCalls;
    Memory after;
    std::string secondCall;   // the account's error after a second dial
    std::string ninthAccount; // "register" of a ninth account, and its error
};

// The most calls one engine holds: alice's call `held` and one call from each
// further account, spread over the two far ends (four calls each); then a
// ninth account, which finds no room.
void fillEngine(Session& session, const std::string& phone, const std::string& registrar, pid_t engine,
                Figures& figures)
{
    const std::vector<SipUser> users = extraUsers();
    std::vector<std::string> calls;
    for (std::size_t i = 0; i + 1 < kMaxCalls; ++i) {
        const std::string account = registeredAccount(session, phone, users[i], registrar, &figures.registerService);
        calls.push_back(placeCall(session, account, i < 3 ? kBob : kCarol).first);
    }
    figures.maxCalls = settledMemory(engine, "max-calls");
    for (const std::string& call : calls)
        hangUp(session, call);

    const std::string ninth = session.call(phone, "account", accountArgs(users[kMaxCalls - 1], registrar));
    require(ninth.rfind("account-", 0) == 0, "account answered " + ninth);
    figures.ninthAccount = session.call(ninth, "register");
    if (figures.ninthAccount != "true")
        figures.ninthAccount += " (" + errorOf(session, ninth) + ")";
}

void printFigures(const Figures& figures, int calls)
{
    std::printf("call set-up: dial request to the call's \"accepted\" event, baresip answering at once\n"
                "(%d calls per path after %d warm-up calls, the paths taking turns; ms)\n",
                calls, kWarmUpCalls);
    std::printf("  %-28s %9s %9s %9s %9s %9s\n", "path", "1st call", "median", "p90", "min", "max");
    printSetUp("engine pipes", figures.pipes);
    printSetUp("page -> service -> engine", figures.service);
    std::printf("  %-28s %9s %9.1f\n", "service's share (medians)", "",
                percentile(figures.service.measured, 0.5) - percentile(figures.pipes.measured, 0.5));

    std::vector<double> pipes = figures.registerPipes;
    std::vector<double> service = figures.registerService;
    std::sort(pipes.begin(), pipes.end());
    std::sort(service.begin(), service.end());
    std::printf("\nregistration: register request to \"registered\", through kamailio (ms)\n");
    std::printf("  %-28s %9s %9s %9s %9s\n", "path", "1st", "median", "max", "samples");
    std::printf("  %-28s %9.1f %9.1f %9.1f %9zu\n", "engine pipes", figures.registerPipes.front(),
                percentile(pipes, 0.5), pipes.back(), pipes.size());
    std::printf("  %-28s %9.1f %9.1f %9.1f %9zu\n", "page -> service -> engine", figures.registerService.front(),
                percentile(service, 0.5), service.back(), service.size());

    std::vector<double> newPage = figures.newPage;
    std::vector<double> spawn = figures.spawnFloor;
    std::sort(newPage.begin(), newPage.end());
    std::sort(spawn.begin(), spawn.end());
    const double floor = percentile(spawn, 0.5) + percentile(service, 0.5);
    std::printf("\nregister on a new page: connect, new channel (engine start), phone, account, register,\n"
                "to \"registered\" (ms)\n");
    std::printf("  %-28s %9s %9s %9s %9s %9s\n", "", "1st", "median", "min", "max", "samples");
    std::printf("  %-28s %9.1f %9.1f %9.1f %9.1f %9zu   (median %.1f x the floor)\n", "new page",
                figures.newPage.front(), percentile(newPage, 0.5), newPage.front(), newPage.back(), newPage.size(),
                percentile(newPage, 0.5) / floor);
    std::printf("  %-28s %9s %9.1f   (posix_spawn to one frame %.1f + register request to registered %.1f)\n",
                "floor (same run, medians)", "", floor, percentile(spawn, 0.5), percentile(service, 0.5));

    std::printf("\nresident memory (KiB): VmRSS, and the private part of it (pages no other process shares)\n");
    const std::pair<const char*, Memory> rows[] = {
        {"floor: engine before any phone (no pjsua)", figures.withoutPhone},
        {"idle: pjsip phone, registered account", figures.idle},
        {"idle again after the timed calls", figures.idleAfterCalls},
        {"1 call", figures.oneCall},
        {"8 calls (8 accounts, one call each: the most)", figures.maxCalls},
        {"after the calls ended", figures.after},
        {"service, idle beside that engine", figures.serviceIdle},
        {"service, after the calls", figures.serviceAfter}};
    std::printf("  %-46s %8s %8s\n", "", "VmRSS", "private");
    for (const auto& [what, memory] : rows)
        std::printf("  %-46s %8ld %8ld\n", what, memory.residentKiB, memory.privateKiB);
    std::printf("  %-46s %8ld %8s   (engine idle - floor)\n", "pjsua's share, idle",
                figures.idle.residentKiB - figures.withoutPhone.residentKiB, "");
    const long together = figures.serviceIdle.residentKiB + figures.idle.residentKiB;
    std::printf("  %-46s %8ld %8ld   (%.1f MB)\n", "service + engine, one registered page", together,
                figures.serviceIdle.privateKiB + figures.idle.privateKiB, together / 1024.0);

    std::printf("\nlimits: a second dial on a busy account answers null (%s); a ninth account's register "
                "answers %s\n",
                figures.secondCall.c_str(), figures.ninthAccount.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    if (HV::Bench::writeOneFrameIfAsked(argc, argv))
        return 0;
    const int calls = HV::Bench::startCallRun(argc, argv);
    return HV::Bench::runBenchmark("call-bench", [&] {
        const std::unique_ptr<HV::Test::PulseAudioDaemon> pulse = HV::Bench::startCallSound();
        pulse->useInThisProcess();

        std::vector<SipUser> users = {kAlice, kBob, kCarol};
        for (const SipUser& user : extraUsers())
            users.push_back(user);
        HV::Test::Kamailio kamailio(users);
        require(kamailio.start(), "kamailio");
        const std::string registrar = kamailio.address();
        // Each far end answers at once and holds up to four calls.
        HV::Test::Baresip bob({kBob, registrar});
        HV::Test::Baresip carol({kCarol, registrar});
        require(bob.start(), "baresip as bob");
        require(carol.start(), "baresip as carol");

        HV::Bench::ServiceRoot suite;
        const char* otherEngine = std::getenv("HV_BENCH_ENGINE");
        suite.prepare(otherEngine && *otherEngine ? otherEngine : HV::Test::builtEngine());
        if (const char* keptLogs = std::getenv("HV_BENCH_LOG_DIR"))
            suite.environment["HV_SOFTPHONE_LOG_DIR"] = keptLogs;
        const std::string& engineProgram = suite.engineProgram;

        // An engine of its own, driven through its pipes.
        HV::Test::EngineHarness direct;
        suite.startEngine(direct);
        // The service, and its engine for the page's channel.
        suite.startService(HV::Test::builtFile(HV_SERVICE_PROGRAM));
        HV::Test::EngineHarness& service = suite.service;

        Figures figures;
        for (double us : HV::Bench::spawnFloor(20))
            figures.spawnFloor.push_back(us / 1000);
        require(!figures.spawnFloor.empty(), "the spawn floor");
        // New pages first: the first is the service's first page; the others
        // come a little apart.
        for (int i = 0; i < kNewPages; ++i) {
            if (i > 0)
                std::this_thread::sleep_for(kNewPageSpacing);
            figures.newPage.push_back(registerOnNewPage("new-page-" + std::to_string(i), registrar));
        }
        {
            PipeLink pipes(direct);
            Session viaPipes(pipes);
            const std::string directAlice =
                registeredAccount(viaPipes, createPhone(viaPipes), kAlice, registrar, &figures.registerPipes);
            PageLink page;
            Session session(page);
            // The engine starts with the channel's first message.
            const std::vector<pid_t> before = HV::Test::childProcesses(service.pid(), engineProgram);
            session.request("softphone", "version", "get", "null");
            std::vector<pid_t> engines = HV::Test::childProcesses(service.pid(), engineProgram);
            engines.erase(std::remove_if(engines.begin(), engines.end(),
                                         [&](pid_t pid) {
                                             return std::find(before.begin(), before.end(), pid) != before.end();
                                         }),
                          engines.end());
            require(engines.size() == 1, "one new engine under the service");
            const pid_t engine = engines.front();
            figures.withoutPhone = settledMemory(engine, "no-phone");
            const std::string phone = createPhone(session);
            const std::string alice = registeredAccount(session, phone, kAlice, registrar, &figures.registerService);
            figures.idle = settledMemory(engine, "idle");
            figures.serviceIdle = memoryOf(service.pid());

            // The two paths take turns, so that a change of the machine's
            // load meets both. Redialling within a few milliseconds of the
            // end of a call exhausts pjlib's socket slots (kept 500 ms after
            // each close): a short pause, as a person takes.
            const char* redial = std::getenv("HV_BENCH_REDIAL_MS");
            const auto pause = std::chrono::milliseconds(redial ? std::atoi(redial) : 100);
            for (int i = 0; i < kWarmUpCalls + calls; ++i) {
                timeOneCall(viaPipes, directAlice, i, figures.pipes);
                timeOneCall(session, alice, i, figures.service);
                std::this_thread::sleep_for(pause);
            }
            std::sort(figures.pipes.measured.begin(), figures.pipes.measured.end());
            std::sort(figures.service.measured.begin(), figures.service.measured.end());
            require(viaPipes.call(directAlice, "deregister") == "true", "deregister");
            direct.closeInput();
            direct.waitForExit();
            figures.idleAfterCalls = settledMemory(engine, "idle-after-calls");

            const std::string held = placeCall(session, alice, kBob).first;
            figures.oneCall = settledMemory(engine, "one-call");
            require(session.call(alice, "dial", calleeArgs(kCarol)) == "null", "a second call on one account");
            figures.secondCall = errorOf(session, alice);
            fillEngine(session, phone, registrar, engine, figures);
            hangUp(session, held);
            figures.after = settledMemory(engine, "after");
            figures.serviceAfter = memoryOf(service.pid());
        }
        service.closeInput();
        service.waitForExit();
        printFigures(figures, calls);
        return 0;
    });
}
