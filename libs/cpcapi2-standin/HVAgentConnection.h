#pragma once

// The stand-in's SIP agent: a child process that runs a SIP stack of its own,
// started over a socket pair and driven by framed requests (HVAgentProtocol.h).
// A request waits for its answer as long as the agent works on it, however
// slowly: it shows it is alive (answers, events, its "alive" every second)
// and the thread that runs its requests, its main thread, moves. An agent
// that says nothing for a request's silence bound, or whose request thread
// stays still for the stall bound while a request waits, is hung and is
// killed. Every wait on the agent, its quit included, is bounded by time. The
// agent's end (of any cause) is reported once.

#include "HVAgentProtocol.h"
#include "Linux/HVDescriptor.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace HV {
namespace Standin {

class AgentConnection {
public:
    // Both run on the connection's reader thread: each event, then, once,
    // the reason the agent ended.
    using EventSink = std::function<void(AgentConnection& from, const Agent::Fields& event)>;
    using EndSink = std::function<void(const std::string& reason)>;

    // How long a request waits while the agent's request thread stays still:
    // longer than any one wait of a name lookup, so that a working agent is
    // never ended (the C library's resolver waits at most 40 s for a name
    // server, its 30 s time-out stretched for the third of three, and
    // systemd-resolved answers a query within 120 s), while a slow lookup
    // moves the thread at each of its tries.
    static constexpr std::chrono::milliseconds kStallTimeout{150000};
    // How long the agent may take to answer "quit", and then to end.
    static constexpr std::chrono::milliseconds kQuitTimeout{5000};

    AgentConnection(EventSink events, EndSink ended, std::chrono::milliseconds stallTimeout = kStallTimeout);
    // Asks the agent to quit, waits for it a bounded time, then kills it.
    ~AgentConnection();
    AgentConnection(const AgentConnection&) = delete;
    AgentConnection& operator=(const AgentConnection&) = delete;

    // Starts program and waits until it is ready; false with the reason when
    // its folder or file does not pass the check of installed programs
    // (openInstalledProgram), or it did not start or did not get ready within
    // timeout. It runs from the descriptor opened while it was checked.
    bool start(const std::string& program, std::chrono::milliseconds timeout, std::string& error);
    // Ready, and neither ended nor killed.
    bool alive() const;
    pid_t pid() const;

    // The answer's values after the result field ("0" done, "1" failed); none
    // when the agent is gone, or when it is hung: it said nothing at all for
    // `silence` (counted from the request or from the last frame heard since),
    // or its request thread did not move for the stall bound. A hung agent is
    // killed.
    std::optional<Agent::Fields> request(const Agent::Fields& operation, std::chrono::milliseconds silence);
    // A request whose answer nobody waits for; allowed on the reader thread.
    void notify(const Agent::Fields& operation);
    // Waits until the end of an agent that is no longer alive (it has ended,
    // or was killed) has been reported; only for a connection that has
    // started. False when that did not happen within timeout.
    bool waitUntilReported(std::chrono::milliseconds timeout);

private:
    std::optional<unsigned> send(const Agent::Fields& operation);
    // request, with a deadline for the answer besides: an agent that has not
    // answered by then counts as hung.
    std::optional<Agent::Fields> exchange(const Agent::Fields& operation, std::chrono::milliseconds silence,
                                          std::optional<std::chrono::steady_clock::time_point> deadline);
    // How far the agent's request thread has come (Platform::threadActivity);
    // m_mutex held, the agent not yet reaped.
    std::optional<std::uint64_t> requestThreadActivity() const;
    void readLoop();
    void kill();

    EventSink m_events;
    EndSink m_ended;
    const std::chrono::milliseconds m_stallTimeout;
    Descriptor m_socket;
    std::thread m_reader;

    std::mutex m_writeMutex;
    mutable std::mutex m_mutex; // everything below
    std::condition_variable m_changed;
    std::map<unsigned, std::optional<Agent::Fields>> m_answers; // waited for
    pid_t m_pid = 0;
    std::chrono::steady_clock::time_point m_lastHeard; // the agent's last frame
    unsigned m_nextSequence = 1;
    bool m_ready = false;
    std::string m_readyError;
    bool m_gone = false;
    bool m_finished = false; // the reader has reported the end
    bool m_closing = false;
    bool m_killed = false; // set once SIGKILL went out; the pid is never used after reaping
};

} // namespace Standin
} // namespace HV
