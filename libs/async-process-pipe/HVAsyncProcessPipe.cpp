/*
 * Runs a child program's life on the io_context: asyncOpen() stores the program, folder and
 * arguments, then reports success at once, fails, or calls launch(), whose result comes back
 * through handleConnected(). The graceful close(onClosed) closes input and error and then waits.
 * It ends when the output stream fails, through handleOutError(), or when the child ends, through
 * closeOnEnd(). A generation-checked timer is the fallback and calls the immediate close(). Each
 * open handler and close callback is posted at most once, by completeOpen() and postOnce(). Weak
 * copies of m_lifetime keep queued callbacks from touching a destroyed object, and m_stoppedChild
 * holds onClosed back until a stopped child has been reaped.
 */
#include "HVAsyncProcessPipe.h"

#include "HVChildConnection.h"
#include "HVChildProcess.h"
#include "HVSimpleLogger.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/filesystem/operations.hpp>

namespace HV {
namespace Async {

void postOnce(boost::asio::io_context& ioService, std::function<void()>& callback)
{
    if (!callback)
        return;
    boost::asio::post(ioService, std::move(callback));
    // A moved-from std::function is only valid and unspecified, so emptying it explicitly is what
    // makes a second call return early.
    callback = nullptr;
}

// Defaults for every new object; setForcedCloseDelay() and setConnectTimeout() change them per
// object.
const boost::posix_time::time_duration ProcessPipe::kForcedCloseDelay = boost::posix_time::seconds(10);
const boost::posix_time::time_duration ProcessPipe::kConnectTimeout = boost::posix_time::seconds(10);

// The setters make the program and folder absolute against the current folder at construction
// time; m_lifetime is only a token, and its char value is never read.
ProcessPipe::ProcessPipe(boost::asio::io_context& ioService, const boost::filesystem::path& application,
                         const boost::filesystem::path& workingDir, const std::string& args)
    : m_args(args)
    , m_ioService(ioService)
    , m_forcedCloseTimer(ioService)
    , m_forcedCloseDelay(kForcedCloseDelay)
    , m_connectTimeout(kConnectTimeout)
    , m_lifetime(std::make_shared<char>())
{
    HV_TRACE_ENTRY(application, workingDir, args);
    setApplication(application);
    setWorkingDir(workingDir);
}

ProcessPipe::~ProcessPipe()
{
    HV_TRACE_ENTRY(isRunning(), isClosing());
    // Emptied before cancelOpen() so that the open a connecting child is stopped for is not
    // reported: completeOpen() returns on an empty handler. A running child is only released here,
    // not stopped.
    m_onOpened = nullptr;
    cancelOpen();
    boost::system::error_code ignored;
    m_forcedCloseTimer.cancel(ignored);
    m_onClosed = nullptr;
    m_onAppStreamError = nullptr;
    // The owner may keep the streams; they must not call back into this object.
    if (m_in)
        m_in->onError(nullptr);
    if (m_out)
        m_out->onError(nullptr);
    if (m_error)
        m_error->onError(nullptr);
}

ProcessPipe::Callback ProcessPipe::guarded(Callback f) const
{
    // A weak copy, so a callback queued past destruction sees the token expired and skips f.
    return [alive = std::weak_ptr<char>(m_lifetime), f = std::move(f)]() {
        if (!alive.expired())
            f();
    };
}

void ProcessPipe::setApplication(const boost::filesystem::path& application)
{
    HV_TRACE_ENTRY(application);
    // An empty path stays empty, which asyncOpen() turns into no_such_file_or_directory; a
    // relative one resolves against the current folder at this call.
    m_application = application.empty() ? std::string() : boost::filesystem::absolute(application).string();
}

void ProcessPipe::setWorkingDir(const boost::filesystem::path& workingDir)
{
    HV_TRACE_ENTRY(workingDir);
    m_workingDir = workingDir.empty() ? std::string() : boost::filesystem::absolute(workingDir).string();
}

void ProcessPipe::asyncOpen(const boost::filesystem::path& application, const boost::filesystem::path& workingDir,
                            const std::string& args, OpenHandler onOpened)
{
    HV_TRACE_ENTRY(application, workingDir, args);
    // Returns before the setters, so the open already waiting keeps both its settings and its
    // handler.
    if (isOpening()) {
        boost::asio::post(m_ioService, std::bind(std::move(onOpened), boost::asio::error::already_started));
        return;
    }
    // Empty values keep the stored ones, so asyncOpen() cannot clear the arguments.
    if (!application.empty())
        setApplication(application);
    if (!workingDir.empty())
        setWorkingDir(workingDir);
    if (!args.empty())
        m_args = args;

    // Stored before launch(), because a failed spawn there reports through completeOpen(). A
    // running child is reported as opened without a relaunch, and new settings only take effect at
    // the next start.
    m_onOpened = std::move(onOpened);
    if (isRunning())
        completeOpen(boost::system::error_code());
    else if (m_application.empty())
        completeOpen(boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory));
    else
        launch();
}

void ProcessPipe::completeOpen(const boost::system::error_code& error)
{
    HV_TRACE_ENTRY(error);
    if (!m_onOpened)
        return;
    // The bind keeps its own copy of error and the moved handler; resetting the member keeps later
    // calls from posting it again.
    boost::asio::post(m_ioService, std::bind(std::move(m_onOpened), error));
    m_onOpened = nullptr;
}

void ProcessPipe::cancelOpen()
{
    if (!m_connection)
        return;
    HV_TRACE_ENTRY();
    // Taken out of the member first, so isOpening() is already false while cancel() stops and
    // reaps the child.
    const std::shared_ptr<ChildConnection> connection = std::move(m_connection);
    m_connection.reset();
    connection->cancel();
    completeOpen(boost::asio::error::operation_aborted);
}

void ProcessPipe::close()
{
    HV_TRACE_ENTRY(isRunning(), isClosing());
    cancelOpen();
    if (isRunning()) {
        // m_process is emptied before terminate() so isRunning() is false from here on; awaitEnd()
        // keeps the child until it has been reaped.
        const std::shared_ptr<ChildProcess> child = std::move(m_process);
        m_process.reset();
        child->terminate();
        awaitEnd(child);
    }
    // Bumps the generation, so a forced-close wait that has already fired does nothing.
    cancelForcedCloseTimer();
    closeInput();
    closeOutput();
    closeError();
    m_onAppStreamError = nullptr;
}

void ProcessPipe::close(Callback onClosed)
{
    HV_TRACE_ENTRY(isRunning(), isClosing());
    cancelOpen();
    // Only the first graceful close re-targets the streams. From now on an output failure means
    // that the child is closing its end, so it goes to handleOutError() and is not reported as a
    // stream error.
    if (isRunning() && !isClosing()) {
        m_out->onError(guarded([this]() { handleOutError(); }));
        // An interrupted write is no failure now.
        m_in->onError(nullptr);
        closeInput();
        closeError();
    }
    // A second call replaces the callback and, below, restarts the forced-close delay.
    m_onClosed = std::move(onClosed);
    // Failed pipes (the child closed them, or ended): a child still ending by
    // itself is left to end, up to the forced close.
    if (isDisabled())
        closeOnEnd();
    // On a pipe that never opened, the streams are null and isDisabled() is true; closeOnEnd()
    // then falls through to close(), and onClosed is posted here at once unless a stopped child is
    // still unreaped.
    fireOnClosed();
    scheduleForcedCloseTimer();
}

void ProcessPipe::closeInput()
{
    HV_LOG_TRACE(Log::traceItems(this, "m_in", m_in.get()));
    if (m_in)
        m_in->close();
}

void ProcessPipe::closeOutput()
{
    HV_LOG_TRACE(Log::traceItems(this, "m_out", m_out.get()));
    if (m_out)
        m_out->close();
}

void ProcessPipe::closeError()
{
    HV_LOG_TRACE(Log::traceItems(this, "m_error", m_error.get()));
    if (m_error)
        m_error->close();
}

void ProcessPipe::handleOutError()
{
    HV_TRACE_ENTRY(isClosing());
    // onClosed has already been posted or was never set, so the failure is an ordinary stream
    // error.
    if (!isClosing()) {
        fireOnAppStreamError();
        return;
    }
    closeOnEnd();
    fireOnClosed();
}

void ProcessPipe::closeOnEnd()
{
    HV_TRACE_ENTRY(isRunning(), isClosing());
    // A child closes its output a moment before it ends (its last log lines,
    // say): it is stopped only by the forced close.
    if (m_process && !m_process->hasEnded()) {
        m_process->onEnded(guarded([this]() {
            // The child may have been closed meanwhile by the forced close or close(); only a
            // close still pending is finished here.
            if (isRunning() && isClosing()) {
                close();
                fireOnClosed();
            }
        }));
        return;
    }
    close();
}

void ProcessPipe::awaitEnd(const std::shared_ptr<ChildProcess>& child)
{
    if (child->hasEnded())
        return;
    // Only the latest stopped child is awaited; the callback of an earlier one sees another child
    // in m_stoppedChild and returns.
    m_stoppedChild = child;
    // A weak pointer, because a shared copy held inside the child's own callback would keep the
    // child alive.
    child->onEnded(guarded([this, weakChild = std::weak_ptr<ChildProcess>(child)]() {
        if (m_stoppedChild != weakChild.lock())
            return;
        m_stoppedChild.reset();
        fireOnClosed();
    }));
}

void ProcessPipe::fireOnClosed()
{
    HV_TRACE_ENTRY(isRunning(), isClosing(), static_cast<bool>(m_stoppedChild));
    // A stopped child counts as closed once it has been reaped.
    if (!isRunning() && !m_stoppedChild)
        postOnce(m_ioService, m_onClosed);
}

void ProcessPipe::fireOnAppStreamError()
{
    HV_TRACE_ENTRY(static_cast<bool>(m_onAppStreamError));
    postOnce(m_ioService, m_onAppStreamError);
}

void ProcessPipe::scheduleForcedCloseTimer()
{
    HV_TRACE_ENTRY(isRunning(), isClosing());
    // Nothing to force when no child runs or no graceful close is pending.
    if (!isRunning() || !isClosing())
        return;
    // A wait that had already expired when it was replaced must not act.
    const unsigned generation = ++m_forcedCloseGeneration;
    m_forcedCloseTimer.expires_from_now(m_forcedCloseDelay);
    m_forcedCloseTimer.async_wait(
        [this, alive = std::weak_ptr<char>(m_lifetime), generation](const boost::system::error_code& error) {
            if (alive.expired())
                return;
            HV_TRACE_ENTRY(error, isRunning(), isClosing());
            // Example: two graceful closes arm generations 1 and 2; if the first wait had expired
            // before it was replaced, its handler runs without error, sees 1 against 2 and
            // returns.
            if (error || generation != m_forcedCloseGeneration)
                return;
            if (isRunning() && isClosing()) {
                close();
                // Also when no read waits on out() to see the stop.
                fireOnClosed();
            }
        });
}

void ProcessPipe::cancelForcedCloseTimer()
{
    HV_TRACE_ENTRY();
    ++m_forcedCloseGeneration;
    boost::system::error_code ignored;
    m_forcedCloseTimer.cancel(ignored);
}

// True also when no stream exists at all, as before any successful open.
bool ProcessPipe::isDisabled() const
{
    HV_TRACE_ENTRY();
    if (m_out && m_out->isEnabled())
        return false;
    if (m_in && m_in->isEnabled())
        return false;
    if (m_error && m_error->isEnabled())
        return false;
    return true;
}

// Reached from the stream-error callback set in handleConnected(), so after one failure
// isDisabled() is true and a graceful close waits on the child's end instead.
void ProcessPipe::disable()
{
    HV_LOG_TRACE(Log::traceItems(this, "m_out, m_in, m_error", m_out.get(), m_in.get(), m_error.get()));
    if (m_out)
        m_out->disable();
    if (m_in)
        m_in->disable();
    if (m_error)
        m_error->disable();
}

} // namespace Async
} // namespace HV
