#include "HVAgentConnection.h"

#include "HVAgentBound.h"
#include "HVFolders.h"
#include "HVPlatform.h"
#include "Linux/HVPlatformImpl.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace HV {
namespace Standin {

using Agent::Fields;

constexpr std::chrono::milliseconds AgentConnection::kCloseTimeout;

AgentConnection::AgentConnection(EventSink events, EndSink ended, Bound bound)
    : m_events(std::move(events)),
      m_ended(std::move(ended)),
      m_bound(bound ? std::move(bound) : Bound([] { return Agent::requestBound(); }))
{
}

AgentConnection::~AgentConnection()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closing = true;
    }
    if (m_reader.joinable()) {
        // An agent that quits in time is let finish its exit; one that has
        // not by then is hung, whatever it says.
        const Clock::time_point until = Clock::now() + kCloseTimeout;
        if (alive() && exchange({"quit"}, until)) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait_until(lock, until, [this] { return m_gone; });
        }
        kill();
        m_reader.join();
    }
}

bool AgentConnection::start(const std::string& program, std::string& error)
{
    const std::chrono::milliseconds timeout = m_bound();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        error = std::string("no socket pair: ") + std::strerror(errno);
        return false;
    }
    Descriptor ours(pair[0]);
    Descriptor agents(pair[1]);
    // The agent's end becomes its standard output, which it takes over.
    const std::vector<std::string> argv{program, "--parent", std::to_string(::getpid())};
    // The agent runs from what was checked, never by a path that may lead elsewhere since.
    Descriptor checked;
    if (const FolderFault fault = openInstalledProgram(program, checked)) {
        error = "refused to start " + fault.message();
        return false;
    }
    pid_t pid = 0;
    const int rc = HV::Platform::spawnHiddenFrom(checked.get(), argv, agents.get(), {}, pid);
    agents.reset();
    if (rc != 0) {
        error = "cannot start " + program + ": " + std::strerror(rc);
        return false;
    }
    m_socket = std::move(ours);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pid = pid;
    }
    m_reader = std::thread([this] { readLoop(); });

    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_changed.wait_for(lock, timeout, [this] { return m_ready || m_gone; }) && m_ready) {
        m_lastAnswer = Clock::now();
        return true;
    }
    error = !m_readyError.empty() ? m_readyError
            : m_gone              ? "the SIP agent ended while starting"
                                  : "the SIP agent did not start in time";
    lock.unlock();
    kill();
    return false;
}

bool AgentConnection::alive() const
{
    // A killed agent takes no request, even before its end has been read.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ready && !m_gone && !m_killed;
}

pid_t AgentConnection::pid() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pid;
}

std::optional<unsigned> AgentConnection::send(const Fields& operation, bool awaited,
                                             std::optional<Clock::time_point> deadline)
{
    const std::chrono::milliseconds bound = m_bound();
    unsigned sequence = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_gone || m_killed || !m_socket.isValid())
            return std::nullopt;
        sequence = m_nextSequence++;
        m_pending[sequence] = Pending{Clock::now(), bound, awaited, std::nullopt};
    }
    Fields frame{"Q", std::to_string(sequence)};
    frame.insert(frame.end(), operation.begin(), operation.end());
    bool written = false;
    {
        // An agent takes its next frame once it is done with the request
        // before: one that has not taken this one within its bound is hung.
        std::lock_guard<std::mutex> lock(m_writeMutex);
        std::chrono::microseconds wait = bound;
        if (deadline)
            wait = std::min(wait, std::chrono::duration_cast<std::chrono::microseconds>(*deadline - Clock::now()));
        // 0 would be no limit at all.
        wait = std::max(wait, std::chrono::microseconds(1000));
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
        const timeval limit{static_cast<time_t>(seconds.count()), static_cast<suseconds_t>((wait - seconds).count())};
        written = ::setsockopt(m_socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0 &&
                  Agent::writeFrame(m_socket.get(), frame);
    }
    if (!written) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_pending.erase(sequence);
        }
        kill();
        return std::nullopt;
    }
    return sequence;
}

std::optional<Fields> AgentConnection::request(const Fields& operation)
{
    return exchange(operation, std::nullopt);
}

std::optional<AgentConnection::Clock::time_point> AgentConnection::answerDue() const
{
    // The agent takes requests in order: it works on the oldest unanswered
    // one since it answered the one before (or since that was sent).
    for (const auto& [sequence, pending] : m_pending) {
        if (!pending.answer)
            return std::max(pending.sent, m_lastAnswer) + pending.bound;
    }
    return std::nullopt;
}

std::optional<Fields> AgentConnection::exchange(const Fields& operation, std::optional<Clock::time_point> deadline)
{
    const std::optional<unsigned> sequence = send(operation, true, deadline);
    if (!sequence)
        return std::nullopt;
    std::unique_lock<std::mutex> lock(m_mutex);
    bool hung = false;
    while (!m_gone && !m_pending[*sequence].answer) {
        // This request is unanswered, so some request is due.
        const Clock::time_point due = std::min(answerDue().value_or(Clock::now()),
                                               deadline.value_or(Clock::time_point::max()));
        if (Clock::now() >= due) {
            hung = true;
            break;
        }
        m_changed.wait_until(lock, due);
    }
    std::optional<Fields> answer = std::move(m_pending[*sequence].answer);
    m_pending.erase(*sequence);
    lock.unlock();
    if (hung)
        kill();
    return answer;
}

void AgentConnection::notify(const Fields& operation)
{
    send(operation, false, std::nullopt);
}

void AgentConnection::kill()
{
    // Never after the child has been reaped: its pid may be another's then.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pid > 0 && !m_killed) {
        ::kill(m_pid, SIGKILL);
        m_killed = true;
    }
}

void AgentConnection::readLoop()
{
    Fields frame;
    while (Agent::readFrame(m_socket.get(), frame)) {
        const std::string kind = Agent::field(frame, 0);
        if (kind == "A" && frame.size() >= 3) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lastAnswer = Clock::now();
            const auto pending = m_pending.find(Agent::number(frame, 1));
            if (pending != m_pending.end() && pending->second.awaited)
                pending->second.answer = Fields(frame.begin() + 2, frame.end());
            else if (pending != m_pending.end())
                m_pending.erase(pending);
            m_changed.notify_all();
        } else if (kind == "E" && frame.size() >= 2) {
            const Fields event(frame.begin() + 1, frame.end());
            if (event.front() == "ready" || event.front() == "failed") {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_ready = event.front() == "ready";
                m_readyError = Agent::field(event, 1);
                m_changed.notify_all();
                if (!m_ready)
                    break;
            } else if (m_events) {
                m_events(*this, event);
            }
        } else {
            // Out of step: the agent is no longer trusted.
            break;
        }
    }
    // The agent is gone, or is made to go: it never outlives its socket, and
    // takes no request from here on. The phone starts no new agent before
    // the end below has been reported (waitUntilReported).
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_gone = true;
        m_changed.notify_all();
    }
    kill();
    int status = 0;
    while (::waitpid(pid(), &status, 0) < 0 && errno == EINTR) {
    }
    // A killed agent's working folder is left to remove, before its end is told.
    boost::system::error_code error;
    const boost::filesystem::path runtime = HV::Platform::runtimeDir(error);
    if (!error)
        Agent::removeWorkingFolders(runtime, [agent = pid()](pid_t owner) { return owner == agent; });
    std::string reason = "The SIP agent has ended";
    if (WIFSIGNALED(status))
        reason += " (signal " + std::to_string(WTERMSIG(status)) + ")";
    else if (WIFEXITED(status))
        reason += " (exit code " + std::to_string(WEXITSTATUS(status)) + ")";
    bool report = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        report = m_ready && !m_closing;
    }
    if (report && m_ended)
        m_ended(reason);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_finished = true;
    m_changed.notify_all();
}

bool AgentConnection::waitUntilReported(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [this] { return m_finished; });
}

} // namespace Standin
} // namespace HV
