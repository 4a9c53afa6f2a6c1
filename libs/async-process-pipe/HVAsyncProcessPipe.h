#pragma once

#include "HVAsyncAppStream.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <functional>
#include <memory>
#include <string>

namespace HV {
namespace Async {

class ChildConnection;
class ChildProcess;
struct PendingPipe;

// Posts callback to ioService and empties it, so that it runs at most once;
// nothing when it is empty.
void postOnce(boost::asio::io_context& ioService, std::function<void()>& callback);

// A child program started hidden, with three pipes for its standard input,
// output and error, named after its process id. The owner writes into in()
// and reads out() and error(); a failure of in() or out() is reported once
// through onAppStreamError. close(onClosed) closes the child's input and
// error and waits for its output to end, stopping the child when that has
// not happened within forcedCloseDelay().
//
// Everything runs on the thread of the io_context, which never waits on the
// child; callbacks are always posted there, never called from inside an
// operation. Destroying the object neither waits for a running child nor
// stops it; a child still connecting its pipes is stopped.
class ProcessPipe {
public:
    using Callback = std::function<void()>;
    using OpenHandler = std::function<void(const boost::system::error_code&)>;

    static const boost::posix_time::time_duration kForcedCloseDelay;
    static const boost::posix_time::time_duration kConnectTimeout;

    // The child's end of the pipes (Linux/HVNamedPipeInitializer.h).
    class NamedPipes;

    ProcessPipe(boost::asio::io_context& ioService, const boost::filesystem::path& application,
                const boost::filesystem::path& workingDir, const std::string& args);
    ~ProcessPipe();

    ProcessPipe(const ProcessPipe&) = delete;
    ProcessPipe& operator=(const ProcessPipe&) = delete;

    // Non-empty arguments replace the stored ones; starts the child when none
    // runs. args is split at blanks ("..." keeps blanks together) into the
    // child's arguments. onOpened is posted once: without error when the child
    // runs with its pipes connected (at once when it ran already); with an
    // error when it cannot be started or has not connected within
    // connectTimeout() (it has been stopped and reaped then), already_started
    // while another open waits, operation_aborted when a close came first.
    // It is dropped uncalled when this object is destroyed first.
    void asyncOpen(const boost::filesystem::path& application, const boost::filesystem::path& workingDir,
                   const std::string& args, OpenHandler onOpened);

    // Graceful close; onClosed is posted once the child has ended, by itself
    // or stopped by the forced close, and has been reaped. A child still
    // connecting is stopped at once. A child whose pipes have failed already
    // is waited for in the same way: it may be ending by itself.
    void close(Callback onClosed);
    // Immediate close: stops the child, closes the pipes, drops the stream-error callback.
    void close();

    std::shared_ptr<AppStream::In> in() const { return m_in; }
    std::shared_ptr<AppStream::Out> out() const { return m_out; }
    std::shared_ptr<AppStream::Out> error() const { return m_error; }

    void onAppStreamError(Callback callback) { m_onAppStreamError = std::move(callback); }

    bool isRunning() const { return static_cast<bool>(m_process); }
    // Started, its pipes not yet connected.
    bool isOpening() const { return static_cast<bool>(m_connection); }
    bool isClosing() const { return static_cast<bool>(m_onClosed); }

    void setApplication(const boost::filesystem::path& application);
    void setWorkingDir(const boost::filesystem::path& workingDir);

    void closeInput();
    void closeOutput();
    void closeError();

    // How long a graceful close waits before it stops the child (10 s).
    void setForcedCloseDelay(boost::posix_time::time_duration delay) { m_forcedCloseDelay = delay; }
    boost::posix_time::time_duration forcedCloseDelay() const { return m_forcedCloseDelay; }
    // How long asyncOpen() waits for the child to connect its pipes (10 s).
    void setConnectTimeout(boost::posix_time::time_duration timeout) { m_connectTimeout = timeout; }
    boost::posix_time::time_duration connectTimeout() const { return m_connectTimeout; }
    // Whether each child starts in a process group of its own (not by
    // default), out of reach of signals for the owner's group such as a
    // terminal's Ctrl-C: the owner then stops it the graceful way.
    void setOwnProcessGroup(bool own) { m_ownProcessGroup = own; }
    // Whether each child is an installed program (not by default): its
    // folders are judged, and it is started from the descriptor opened while
    // they were (openInstalledProgram); a failed check is a failed start.
    void setCheckedStart(bool checked) { m_checkedStart = checked; }

private:
    void launch();
    void handleConnected(const boost::system::error_code& error, std::array<PendingPipe, 3>& pipes);
    void completeOpen(const boost::system::error_code& error);
    // Stops a child that is still connecting; its open gets operation_aborted.
    void cancelOpen();
    void scheduleForcedCloseTimer();
    void cancelForcedCloseTimer();
    bool isDisabled() const;
    void disable();
    void handleOutError();
    // During a graceful close: closes at once when the child has ended, else
    // once it ends by itself (or the forced close stops it).
    void closeOnEnd();
    // Holds a child just stopped until it has been reaped.
    void awaitEnd(const std::shared_ptr<ChildProcess>& child);
    void fireOnClosed();
    void fireOnAppStreamError();

    // f, run only while this object exists.
    Callback guarded(Callback f) const;

    std::shared_ptr<ChildProcess> m_process;
    // A child that close() stopped and that has not been reaped yet: the
    // close callback waits for it.
    std::shared_ptr<ChildProcess> m_stoppedChild;
    std::shared_ptr<ChildConnection> m_connection;
    OpenHandler m_onOpened;
    std::string m_application;
    std::string m_workingDir;
    std::string m_args;
    boost::asio::io_context& m_ioService;
    std::shared_ptr<AppStream::In> m_in;
    std::shared_ptr<AppStream::Out> m_out;
    std::shared_ptr<AppStream::Out> m_error;
    Callback m_onClosed;
    Callback m_onAppStreamError;
    boost::asio::deadline_timer m_forcedCloseTimer;
    unsigned m_forcedCloseGeneration = 0;
    boost::posix_time::time_duration m_forcedCloseDelay;
    boost::posix_time::time_duration m_connectTimeout;
    bool m_ownProcessGroup = false;
    bool m_checkedStart = false;
    std::shared_ptr<char> m_lifetime;
};

} // namespace Async
} // namespace HV
