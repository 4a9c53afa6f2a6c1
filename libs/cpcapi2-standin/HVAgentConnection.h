#pragma once

// The stand-in's SIP agent: a child process that runs a SIP stack of its own,
// started over a socket pair and driven by framed requests (HVAgentProtocol.h).
// The agent takes its requests one at a time, in the order sent; each, its
// start included, ends within the request bound (HVAgentBound.h), counted
// from when the agent can take it (its sending, or the answer before it,
// whichever is later): an agent that has not answered by then is hung and
// is killed. Its quit, at the end, is bounded by kCloseTimeout. The agent's
// end (of any cause) is reported once.

#include "HVAgentProtocol.h"
#include "Linux/HVDescriptor.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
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

    // The request bound, asked for each request (Agent::requestBound).
    using Bound = std::function<std::chrono::milliseconds()>;

    // How long the agent may take to answer "quit" and end, in all: the
    // engine's stop waits no longer for it, whatever it does (the service
    // gives a stopping engine 4 s).
    static constexpr std::chrono::milliseconds kCloseTimeout{2000};

    AgentConnection(EventSink events, EndSink ended, Bound bound = nullptr);
    // Asks the agent to quit and waits for its end within kCloseTimeout,
    // else kills it; returns once it has been reaped.
    ~AgentConnection();
    AgentConnection(const AgentConnection&) = delete;
    AgentConnection& operator=(const AgentConnection&) = delete;

    // Starts program and waits until it is ready; false with the reason when
    // its folder or file does not pass the check of installed programs
    // (openInstalledProgram), or it did not start or did not get ready within
    // the request bound. It runs from the descriptor opened while it was
    // checked.
    bool start(const std::string& program, std::string& error);
    // Ready, and neither ended nor killed.
    bool alive() const;
    pid_t pid() const;

    // The answer's values after the result field ("0" done, "1" failed); none
    // when the agent is gone, or hung: it did not answer this request or one
    // before it within its bound. A hung agent is killed.
    std::optional<Agent::Fields> request(const Agent::Fields& operation);
    // A request whose answer nobody waits for (its bound holds all the same);
    // allowed on the reader thread.
    void notify(const Agent::Fields& operation);
    // Waits until the end of an agent that is no longer alive (it has ended,
    // or was killed) has been reported; only for a connection that has
    // started. False when that did not happen within timeout.
    bool waitUntilReported(std::chrono::milliseconds timeout);

private:
    using Clock = std::chrono::steady_clock;

    // A request sent and not yet answered, or answered and not yet taken.
    struct Pending {
        Clock::time_point sent;
        std::chrono::milliseconds bound;
        bool awaited = false;
        std::optional<Agent::Fields> answer;
    };

    // Sends a request; its sequence number, none when it could not be
    // written within its bound or by deadline (the agent is then killed), or
    // the agent is gone.
    std::optional<unsigned> send(const Agent::Fields& operation, bool awaited,
                                 std::optional<Clock::time_point> deadline);
    // request, with a deadline for the answer besides: an agent that has not
    // answered by then counts as hung.
    std::optional<Agent::Fields> exchange(const Agent::Fields& operation,
                                          std::optional<Clock::time_point> deadline);
    // When the oldest request not yet answered is due; none without one.
    // m_mutex held.
    std::optional<Clock::time_point> answerDue() const;
    void readLoop();
    void kill();

    EventSink m_events;
    EndSink m_ended;
    const Bound m_bound;
    Descriptor m_socket;
    std::thread m_reader;

    std::mutex m_writeMutex;
    mutable std::mutex m_mutex; // everything below
    std::condition_variable m_changed;
    std::map<unsigned, Pending> m_pending; // by sequence: the order the agent takes them
    Clock::time_point m_lastAnswer;
    pid_t m_pid = 0;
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
