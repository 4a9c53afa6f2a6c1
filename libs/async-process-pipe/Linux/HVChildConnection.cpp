/*
 * Connects the spawned child to its three listening sockets without blocking the io_context,
 * accepting only peers that Pipe::isExpectedPeer() matches to the child. start() builds the object
 * and calls begin(), which assigns the listeners to descriptors, arms the timeout and the
 * child-end watch, and waits on each listener. Each ready listener goes through accept(). The
 * result is reported at most once: finish() on success, or fail(), which also stops and reaps the
 * child. m_done marks that either path, or cancel(), has run. cancel() drops the handler and stops
 * the child without reporting.
 */
#include "HVChildConnection.h"

#include "HVChildProcess.h"
#include "HVSimpleLogger.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <unistd.h>

#include <cerrno>

namespace HV {
namespace Async {

// Loops until the child's connection is accepted or the queue holds nothing usable. A peer that is
// not the child is dropped and the loop goes on; interrupted and aborted accepts are retried.
// try_again is reported as would_block so callers compare against one code.
Pipe::Descriptor acceptChild(int listener, pid_t child, const std::string& name, boost::system::error_code& error)
{
    for (;;) {
        Pipe::Descriptor peer = Pipe::acceptFrom(listener, error);
        if (peer.isValid()) {
            if (Pipe::isExpectedPeer(peer.get(), child, name))
                return peer;
            continue;
        }
        if (error == boost::asio::error::interrupted || error == boost::asio::error::connection_aborted)
            continue;
        if (error == boost::asio::error::try_again)
            error = boost::asio::error::would_block;
        return {};
    }
}

std::shared_ptr<ChildConnection> ChildConnection::start(boost::asio::io_context& ioService,
                                                        std::shared_ptr<ChildProcess> child, PendingPipes pipes,
                                                        std::chrono::steady_clock::duration timeout, Handler handler)
{
    // The shared_ptr must own the object before begin() runs, because begin() calls
    // shared_from_this().
    std::shared_ptr<ChildConnection> connection(
        new ChildConnection(ioService, std::move(child), std::move(pipes), std::move(handler)));
    connection->begin(timeout);
    return connection;
}

ChildConnection::ChildConnection(boost::asio::io_context& ioService, std::shared_ptr<ChildProcess> child,
                                 PendingPipes pipes, Handler handler)
    : m_child(std::move(child))
    , m_pipes(std::move(pipes))
    , m_listeners{boost::asio::posix::stream_descriptor(ioService), boost::asio::posix::stream_descriptor(ioService),
                  boost::asio::posix::stream_descriptor(ioService)}
    , m_timer(ioService)
    , m_handler(std::move(handler))
{
}

ChildConnection::~ChildConnection()
{
    // Stops a child that is still connecting; after finish() or fail() this does nothing.
    cancel();
}

void ChildConnection::begin(std::chrono::steady_clock::duration timeout)
{
    const std::weak_ptr<ChildConnection> weak = shared_from_this();
    for (std::size_t i = 0; i < m_pipes.size(); ++i) {
        PendingPipe& pipe = m_pipes[i];
        if (!pipe.error)
            m_listeners[i].assign(pipe.listener.release(), pipe.error);
        // The first failed pipe ends setup: no timer or child watch is armed, and the failure is
        // posted so the handler never runs inside start().
        if (pipe.error) {
            // The handler never runs inside start().
            boost::asio::post(m_timer.get_executor(), [weak, error = pipe.error]() {
                const auto self = weak.lock();
                if (self && !self->m_done)
                    self->fail(error);
            });
            return;
        }
    }
    // The child's end settles the open with ESRCH after one last accept on each pipe.
    m_child->onEnded([weak]() {
        // Whatever it connected before it ended still counts.
        if (const auto self = weak.lock())
            self->settle(ESRCH);
    });
    m_timer.expires_after(timeout);
    m_timer.async_wait([weak](const boost::system::error_code& error) {
        const auto self = weak.lock();
        // finish() and stopChild() cancel the timer, and that aborted wait carries an error, so it
        // is ignored.
        if (!error && self)
            self->settle(ETIMEDOUT);
    });
    for (std::size_t i = 0; i < m_pipes.size(); ++i)
        waitForPeer(i);
}

void ChildConnection::waitForPeer(std::size_t index)
{
    // Each pipe takes one peer; once connected its listener is closed and not waited on again.
    if (m_done || m_pipes[index].connection.isValid())
        return;
    m_listeners[index].async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                  [self = shared_from_this(), index](const boost::system::error_code& error) {
                                      // Also when the pipe was taken by another handler.
                                      if (self->m_done || self->m_pipes[index].connection.isValid())
                                          return;
                                      // Waits aborted by removeNames() closing the listeners are
                                      // stopped by the m_done check above, so only real listener
                                      // errors fail the open here.
                                      if (error) {
                                          self->m_pipes[index].error = error;
                                          self->fail(error);
                                          return;
                                      }
                                      if (!self->accept(index))
                                          return;
                                      // When accept() found the queue empty, or other pipes are
                                      // still missing, the listener is waited on again.
                                      if (self->isConnected())
                                          self->finish();
                                      else
                                          self->waitForPeer(index);
                                  });
}

bool ChildConnection::accept(std::size_t index)
{
    PendingPipe& pipe = m_pipes[index];
    // True means no failure: the pipe is connected, or its queue is only empty for now.
    if (pipe.connection.isValid())
        return true;
    boost::system::error_code error;
    pipe.connection = acceptChild(m_listeners[index].native_handle(), m_child->pid(), pipe.path.string(), error);
    if (pipe.connection.isValid()) {
        // The pipe takes one peer: nobody else may reach its name any more.
        boost::system::error_code ignored;
        m_listeners[index].close(ignored);
        ::unlink(pipe.path.c_str());
        return true;
    }
    // Readiness without a queued peer is not a failure; the caller waits again.
    if (error == boost::asio::error::would_block)
        return true;
    pipe.error = error;
    fail(error);
    return false;
}

void ChildConnection::settle(int code)
{
    if (m_done)
        return;
    for (std::size_t i = 0; i < m_pipes.size(); ++i) {
        // A failing accept has already reported through fail(), so settling stops there.
        if (!accept(i))
            return;
    }
    // Example: the child connected input and output, then ended: settle(ESRCH) accepts whatever is
    // queued, error is still missing, and the open fails with ESRCH.
    if (isConnected())
        finish();
    else
        fail(boost::system::error_code(code, boost::system::system_category()));
}

bool ChildConnection::isConnected() const
{
    for (const PendingPipe& pipe : m_pipes) {
        if (!pipe.connection.isValid())
            return false;
    }
    return true;
}

void ChildConnection::fail(const boost::system::error_code& error)
{
    HV_TRACE_ENTRY(error);
    for (PendingPipe& pipe : m_pipes) {
        if (!pipe.connection.isValid()) {
            // A pipe's own error is logged in preference to the overall one.
            const boost::system::error_code& code = pipe.error ? pipe.error : error;
            HV_LOG_ERROR("Error on getting '" << pipe.path.string() << "': " << code.value());
        }
        // Connections already made are dropped too, so a failed open hands back no usable pipe.
        pipe.connection.reset();
    }
    stopChild();
    // Moved out before the call, so the handler cannot be reached a second time.
    Handler handler = std::move(m_handler);
    m_handler = nullptr;
    if (handler)
        handler(error, m_pipes);
}

void ChildConnection::finish()
{
    HV_TRACE_ENTRY(m_child->pid());
    m_done = true;
    m_timer.cancel();
    m_child->onEnded(nullptr);
    // Closes the listeners and unlinks the names but keeps the connections, which the handler then
    // takes.
    removeNames();
    Handler handler = std::move(m_handler);
    m_handler = nullptr;
    if (handler)
        handler(boost::system::error_code(), m_pipes);
}

void ChildConnection::cancel()
{
    if (m_done)
        return;
    HV_TRACE_ENTRY(m_child ? m_child->pid() : 0);
    // Dropped first, so a cancelled open is never reported.
    m_handler = nullptr;
    for (PendingPipe& pipe : m_pipes)
        pipe.connection.reset();
    stopChild();
}

void ChildConnection::stopChild()
{
    m_done = true;
    m_timer.cancel();
    removeNames();
    if (m_child) {
        // Cleared before terminate(), so the end this causes does not run settle().
        m_child->onEnded(nullptr);
        m_child->terminate();
        m_child->wait();
    }
}

void ChildConnection::removeNames()
{
    for (std::size_t i = 0; i < m_pipes.size(); ++i) {
        PendingPipe& pipe = m_pipes[i];
        boost::system::error_code ignored;
        m_listeners[i].close(ignored);
        pipe.listener.reset();
        // Both names are unlinked, since a pipe may still sit at its staging name when it failed
        // before the rename; a name already gone just makes unlink fail, and that result is not
        // checked.
        for (const boost::filesystem::path* name : {&pipe.stagingPath, &pipe.path}) {
            if (!name->empty())
                ::unlink(name->c_str());
        }
    }
}

} // namespace Async
} // namespace HV
