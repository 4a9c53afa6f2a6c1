#include "HVAgentConnection.h"

#include "HVFolders.h"
#include "HVPlatform.h"
#include "Linux/HVPlatformImpl.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace HV {
namespace Standin {

using Agent::Fields;
using namespace std::chrono_literals;

namespace {

// How often a waiting request looks at the agent's request thread.
constexpr auto kProgressCheck = 1s;

} // namespace

constexpr std::chrono::milliseconds AgentConnection::kStallTimeout;
constexpr std::chrono::milliseconds AgentConnection::kQuitTimeout;

AgentConnection::AgentConnection(EventSink events, EndSink ended, std::chrono::milliseconds stallTimeout)
    : m_events(std::move(events)), m_ended(std::move(ended)), m_stallTimeout(stallTimeout)
{
}

AgentConnection::~AgentConnection()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closing = true;
    }
    if (m_reader.joinable()) {
        // An agent that has answered "quit" in time is let finish its exit;
        // one that has not is hung, whatever it says.
        if (alive() && exchange({"quit"}, kQuitTimeout, std::chrono::steady_clock::now() + kQuitTimeout)) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait_for(lock, kQuitTimeout, [this] { return m_gone; });
        }
        kill();
        m_reader.join();
    }
}

bool AgentConnection::start(const std::string& program, std::chrono::milliseconds timeout, std::string& error)
{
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
    if (m_changed.wait_for(lock, timeout, [this] { return m_ready || m_gone; }) && m_ready)
        return true;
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

std::optional<unsigned> AgentConnection::send(const Fields& operation)
{
    unsigned sequence = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_gone || m_killed || !m_socket.isValid())
            return std::nullopt;
        sequence = m_nextSequence++;
        m_answers[sequence];
    }
    Fields frame{"Q", std::to_string(sequence)};
    frame.insert(frame.end(), operation.begin(), operation.end());
    bool written = false;
    {
        std::lock_guard<std::mutex> lock(m_writeMutex);
        written = Agent::writeFrame(m_socket.get(), frame);
    }
    if (!written) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers.erase(sequence);
        return std::nullopt;
    }
    return sequence;
}

std::optional<Fields> AgentConnection::request(const Fields& operation, std::chrono::milliseconds silence)
{
    return exchange(operation, silence, std::nullopt);
}

std::optional<Fields> AgentConnection::exchange(const Fields& operation, std::chrono::milliseconds silence,
                                                std::optional<std::chrono::steady_clock::time_point> deadline)
{
    using Clock = std::chrono::steady_clock;
    const std::optional<unsigned> sequence = send(operation);
    if (!sequence)
        return std::nullopt;
    const Clock::time_point sent = Clock::now();
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto answered = [&] { return m_gone || m_answers[*sequence]; };
    // The agent's answer or its end is waited for while it works: each frame
    // heard puts the silence bound further off, each move of its request
    // thread the stall bound, however long the work takes.
    std::optional<std::uint64_t> activity = requestThreadActivity();
    Clock::time_point lastMoved = sent;
    bool hung = false;
    while (!answered()) {
        const Clock::time_point now = Clock::now();
        const std::optional<std::uint64_t> current = requestThreadActivity();
        if (current != activity) {
            activity = current;
            lastMoved = now;
        }
        const Clock::time_point silentUntil = std::max(m_lastHeard, sent) + silence;
        const Clock::time_point stillUntil = lastMoved + m_stallTimeout;
        const Clock::time_point until = std::min({silentUntil, stillUntil, deadline.value_or(Clock::time_point::max())});
        if (now >= until) {
            hung = true;
            break;
        }
        m_changed.wait_until(lock, std::min(until, now + kProgressCheck), answered);
    }
    std::optional<Fields> answer = std::move(m_answers[*sequence]);
    m_answers.erase(*sequence);
    lock.unlock();
    if (hung)
        kill();
    return answer;
}

std::optional<std::uint64_t> AgentConnection::requestThreadActivity() const
{
    // The pid stays the agent's until the reader reaps it, after m_gone.
    if (m_pid <= 0 || m_gone)
        return std::nullopt;
    return HV::Platform::threadActivity(m_pid, m_pid);
}

void AgentConnection::notify(const Fields& operation)
{
    const std::optional<unsigned> sequence = send(operation);
    if (sequence) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers.erase(*sequence);
    }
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
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lastHeard = std::chrono::steady_clock::now();
        }
        const std::string kind = Agent::field(frame, 0);
        if (kind == "A" && frame.size() >= 3) {
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto waiting = m_answers.find(Agent::number(frame, 1));
            if (waiting != m_answers.end()) {
                waiting->second = Fields(frame.begin() + 2, frame.end());
                m_changed.notify_all();
            }
        } else if (kind == "E" && frame.size() >= 2) {
            const Fields event(frame.begin() + 1, frame.end());
            if (event.front() == "alive")
                continue;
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
