/*
 * Starts the child on Linux and connects its three pipes. commandLine() builds argv from the
 * argument string. launch() listens on three sockets under a staging name, spawns the child, moves
 * the sockets to names built from the child's pid, and hands child and sockets to ChildConnection.
 * That result comes back through handleConnected(), which wraps the sockets in streams.
 * connectNamedPipe() is a blocking accept loop for one socket, bounded by a deadline and by the
 * child's end, seen through its pidfd.
 */
#include "HVAsyncProcessPipeImpl.h"

#include "HVAsyncProcessPipe.h"
#include "HVChildConnection.h"
#include "HVChildProcess.h"
#include "HVPlatform.h"
#include "HVSimpleLogger.h"

#include <boost/asio/error.hpp>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

namespace HV {
namespace Async {

boost::filesystem::path processPipeName(AppStream::PipeKind kind, const std::string& id,
                                        boost::system::error_code& error)
{
    return Pipe::pipePath(AppStream::pipeKindName(kind, id), error);
}

// Example: args `a  "b c" ""` gives {application, "a", "b c", ""}; an unterminated quote takes the
// rest of the string as one argument, and a backslash outside quotes is kept as it is.
std::vector<std::string> commandLine(const std::string& application, const std::string& args)
{
    std::vector<std::string> argv{application};
    std::string current;
    bool inArgument = false;
    bool quoted = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const char c = args[i];
        // Inside quotes, \" adds a literal quote and skips both characters.
        if (quoted && c == '\\' && i + 1 < args.size() && args[i + 1] == '"') {
            current += '"';
            ++i;
        } else if (c == '"') {
            // The quote itself is dropped but marks an argument, which is how "" yields an empty
            // argument and a"b c"d yields "ab cd".
            quoted = !quoted;
            inArgument = true;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\n')) {
            // Only a started argument is pushed, so runs of blanks make no empty arguments.
            if (inArgument)
                argv.push_back(current);
            current.clear();
            inArgument = false;
        } else {
            current += c;
            inArgument = true;
        }
    }
    if (inArgument)
        argv.push_back(current);
    return argv;
}

void ProcessPipe::launch()
{
    HV_TRACE_ENTRY();
    HV_LOG_INFO("Opening pipe: " << m_application << " " << m_args << " (CWD: " << m_workingDir << ")");

    // The listeners are ready before the child starts, under names of this
    // process; right after the spawn they take the names of the child's pid,
    // so the child's first attempt finds them.
    static std::atomic<unsigned> launches{0};
    // The counter is shared by every ProcessPipe in this process, so two launches never share a
    // staging name, for example starting-1234-1 and starting-1234-2.
    const std::string staging = "starting-" + std::to_string(::getpid()) + "-" + std::to_string(++launches);
    PendingPipes pipes{PendingPipe(AppStream::PipeKind::In), PendingPipe(AppStream::PipeKind::Out),
                       PendingPipe(AppStream::PipeKind::Error)};
    // A pipe whose name or listener fails keeps its error, is skipped when renaming, and makes
    // ChildConnection fail the open.
    for (PendingPipe& pipe : pipes) {
        pipe.stagingPath = processPipeName(pipe.kind, staging, pipe.error);
        if (!pipe.error)
            pipe.listener = Pipe::listenOn(pipe.stagingPath, pipe.error);
    }

    boost::system::error_code error;
    Descriptor program;
    // A refused check is a failed start: error is set and no child is spawned.
    if (m_checkedStart) {
        if (const FolderFault fault = openInstalledProgram(m_application, program)) {
            HV_LOG_ERROR("Refused to start " << m_application << ": " << fault);
            error = fault.error();
        }
    }
    std::shared_ptr<ChildProcess> child =
        error ? nullptr
              : ChildProcess::spawn(m_ioService, commandLine(m_application, m_args), m_workingDir, error,
                                    m_ownProcessGroup ? Platform::ProcessGroup::Own : Platform::ProcessGroup::Inherited,
                                    program.get());
    if (!child) {
        // No child will connect, so the listeners close and the staging names are unlinked before
        // the error is posted.
        for (PendingPipe& pipe : pipes) {
            pipe.listener.reset();
            if (!pipe.stagingPath.empty())
                ::unlink(pipe.stagingPath.c_str());
        }
        HV_LOG_ERROR("Cannot start " << m_application << ": " << error.message());
        HV_LOG_ERROR("Failed run of " << m_application);
        completeOpen(error);
        return;
    }
    const std::string pid = std::to_string(child->pid());
    // A failed rename is recorded on that pipe; the staging name is still removed later with the
    // others.
    for (PendingPipe& pipe : pipes) {
        if (pipe.error)
            continue;
        pipe.path = processPipeName(pipe.kind, pid, pipe.error);
        // rename() replaces a file left at that name by an earlier run.
        if (!pipe.error && ::rename(pipe.stagingPath.c_str(), pipe.path.c_str()) != 0)
            pipe.error = boost::system::error_code(errno, boost::system::system_category());
    }

    // The deadline_timer duration is converted to a chrono duration for ChildConnection; the weak
    // token keeps a result that arrives after destruction from reaching handleConnected().
    m_connection = ChildConnection::start(
        m_ioService, std::move(child), std::move(pipes),
        std::chrono::microseconds(m_connectTimeout.total_microseconds()),
        [this, alive = std::weak_ptr<char>(m_lifetime)](const boost::system::error_code& result, PendingPipes& connected) {
            if (!alive.expired())
                handleConnected(result, connected);
        });
}

void ProcessPipe::handleConnected(const boost::system::error_code& error, PendingPipes& pipes)
{
    HV_TRACE_ENTRY(error);
    // Taken out first so isOpening() is false. After a failure ChildConnection has already stopped
    // and reaped the child.
    const std::shared_ptr<ChildConnection> connection = std::move(m_connection);
    m_connection.reset();
    if (error) {
        HV_LOG_ERROR("Failed run of " << m_application);
        completeOpen(error);
        return;
    }
    const std::string pid = std::to_string(connection->child()->pid());
    HV_LOG_INFO("Opened pipe to process " << pid);
    // Indices 0, 1 and 2 follow the In, Out and Error order in which launch() built the pipes.
    m_in = AppStream::create<AppStream::In>(m_ioService, pipes[0].connection.release(),
                                            AppStream::pipeKindName(AppStream::PipeKind::In, pid));
    m_out = AppStream::create<AppStream::Out>(m_ioService, pipes[1].connection.release(),
                                              AppStream::pipeKindName(AppStream::PipeKind::Out, pid));
    m_error = AppStream::create<AppStream::Out>(m_ioService, pipes[2].connection.release(),
                                                AppStream::pipeKindName(AppStream::PipeKind::Error, pid));
    m_process = connection->child();
    // One callback shared by input and output: any failure disables all three streams. The error
    // stream gets none, so its failures never reach onAppStreamError.
    const Callback onStreamError = guarded([this]() {
        disable();
        fireOnAppStreamError();
    });
    m_in->onError(onStreamError);
    m_out->onError(onStreamError);
    completeOpen(boost::system::error_code());
}

} // namespace Async

Pipe::Descriptor connectNamedPipe(const Pipe::Descriptor& listener, const boost::system::error_code& listenError,
                                  const std::string& name, pid_t child, int childPidfd,
                                  std::chrono::steady_clock::time_point deadline)
{
    HV_LOG_TRACE(Log::traceItems(nullptr, "hNamedPipe, name", listener.get(), name));
    boost::system::error_code error = listenError;
    // Each pass tries an accept first, so a connection made just before the child ended is still
    // taken.
    while (!error) {
        Pipe::Descriptor peer = Async::acceptChild(listener.get(), child, name, error);
        if (peer.isValid())
            return peer;
        // Any accept error other than an empty queue ends the wait.
        if (error != boost::asio::error::would_block)
            break;
        error.clear();

        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            error = boost::system::error_code(ETIMEDOUT, boost::system::system_category());
            break;
        }
        // Rounded up so a remainder under a millisecond polls for 1 ms rather than 0; example: 0.4
        // ms left gives 1.
        const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd entries[2] = {{listener.get(), POLLIN, 0}, {childPidfd, POLLIN, 0}};
        // Without a pidfd only the listener is watched, and a child that ends is noticed only at
        // the deadline; an interrupted or timed-out poll loops back, and the deadline check then
        // gives ETIMEDOUT.
        const int ready = ::poll(entries, childPidfd >= 0 ? 2 : 1,
                                 static_cast<int>(std::min<long long>(milliseconds, INT_MAX)));
        if (ready < 0 && errno != EINTR) {
            error = boost::system::error_code(errno, boost::system::system_category());
        } else if (ready > 0 && !(entries[0].revents & POLLIN) && (entries[1].revents & POLLIN)) {
            // The child ended without connecting.
            error = boost::system::error_code(ESRCH, boost::system::system_category());
        } else if (ready > 0 && (entries[0].revents & (POLLERR | POLLNVAL))) {
            error = boost::system::error_code(EBADF, boost::system::system_category());
        }
    }
    // Reached for every failure, including a listenError that skipped the loop.
    HV_LOG_ERROR("Error on getting '" << name << "': " << error.value());
    return {};
}

} // namespace HV
