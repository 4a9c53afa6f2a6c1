#pragma once

#include "HVAsyncAppStream.h"
#include "HVNamedPipe.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <memory>

namespace HV {
namespace Async {

class ChildProcess;

// One of a child's three pipes while the child connects.
struct PendingPipe {
    explicit PendingPipe(AppStream::PipeKind pipeKind)
        : kind(pipeKind)
    {
    }
    AppStream::PipeKind kind;
    // The listener's name until the child's pid is known.
    boost::filesystem::path stagingPath;
    boost::filesystem::path path;
    boost::system::error_code error;
    Pipe::Descriptor listener;
    Pipe::Descriptor connection;
};

using PendingPipes = std::array<PendingPipe, 3>;

// Waits on the io_context, never blocking it, until a started child has
// connected to its three listening pipes: each listener is watched for peers
// (only the child is taken), the child for its end, all under one time-out.
// The listener names are removed as soon as their pipe is taken or the wait
// fails. On failure the child is stopped and reaped before the handler runs.
//
// The handler runs once, from a handler of the io_context, with the pipes and
// their connections, or with an error: the first failed listener's, ESRCH when
// the child ended first, ETIMEDOUT when the time-out passed. cancel() stops the
// child in the same way and drops the handler uncalled.
class ChildConnection : public std::enable_shared_from_this<ChildConnection> {
public:
    using Handler = std::function<void(const boost::system::error_code&, PendingPipes&)>;

    static std::shared_ptr<ChildConnection> start(boost::asio::io_context& ioService,
                                                  std::shared_ptr<ChildProcess> child, PendingPipes pipes,
                                                  std::chrono::steady_clock::duration timeout, Handler handler);
    ~ChildConnection();

    ChildConnection(const ChildConnection&) = delete;
    ChildConnection& operator=(const ChildConnection&) = delete;

    const std::shared_ptr<ChildProcess>& child() const { return m_child; }
    void cancel();

private:
    ChildConnection(boost::asio::io_context& ioService, std::shared_ptr<ChildProcess> child, PendingPipes pipes,
                    Handler handler);

    void begin(std::chrono::steady_clock::duration timeout);
    void waitForPeer(std::size_t index);
    // Takes the child's connection on the pipe when it waits; false when the pipe failed.
    bool accept(std::size_t index);
    // A last look at every pipe: done when all are taken, else fails with code.
    void settle(int code);
    bool isConnected() const;
    void fail(const boost::system::error_code& error);
    void finish();
    void stopChild();
    void removeNames();

    std::shared_ptr<ChildProcess> m_child;
    PendingPipes m_pipes;
    std::array<boost::asio::posix::stream_descriptor, 3> m_listeners;
    boost::asio::steady_timer m_timer;
    Handler m_handler;
    bool m_done = false;
};

// Takes the waiting peers of listener until the child is among them: the
// child's socket, or an invalid one with "would block" when the child has not
// connected yet, or with the error of the listener. Other peers are refused
// (logged, naming the pipe).
Pipe::Descriptor acceptChild(int listener, pid_t child, const std::string& name, boost::system::error_code& error);

} // namespace Async
} // namespace HV
