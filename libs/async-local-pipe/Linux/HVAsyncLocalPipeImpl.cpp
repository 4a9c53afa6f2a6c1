/*
 * Builds the Linux side of the pipe on Unix sockets in the pipe folder. The Sender connects to the
 * channel's path and keeps the peer only if isExpectedPeer accepts it. The Receiver holds an flock
 * on "<path>.lock" for as long as it lives, listens on the path, accepts one client and then
 * closes and unlinks the listener until that client is gone. Any Receiver failure becomes a posted
 * onConnected(nullptr), which waits kRetryPause before asyncWaitConnection runs again.
 */
#include "HVAsyncLocalPipe.h"

#include "Linux/HVPlatformImpl.h"
#include "HVSimpleLogger.h"

#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace HV {
namespace Async {
namespace LocalPipe {

namespace {

void logConnectError(const boost::system::error_code& error, const std::string& channel)
{
    // Error level, used by the Receiver only; the Sender picks its own level.
    HV_LOG_ERROR("Error " << error.value() << " on connecting to named pipe in " << channel);
}

// The lock that makes one receiver at a time the holder of a pipe's name, so
// that the one holding it may remove what an earlier run left at the path.
Pipe::Descriptor lockName(const boost::filesystem::path& path, boost::system::error_code& error)
{
    // The lock lives in a file beside the socket, since the socket itself is unlinked and made
    // anew.
    const std::string lockPath = path.string() + ".lock";
    // O_NOFOLLOW makes open fail on a symbolic link at the lock path; a newly made lock file is
    // readable and writable by its owner only.
    Pipe::Descriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    // LOCK_NB fails at once when another receiver holds the lock instead of blocking the loop;
    // errno carries the reason for a failed open or flock alike.
    if (!lock.isValid() || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        error = boost::system::error_code(errno, boost::system::system_category());
        return {};
    }
    return lock;
}

} // namespace

boost::filesystem::path localPipeName(const std::string& channel, boost::system::error_code& error)
{
    return Pipe::pipePath(channel + "-local-channel-" + processOwner(static_cast<unsigned int>(::getpid())), error);
}

std::shared_ptr<AppStream::Duplex> Sender::getAppStream()
{
    HV_TRACE_ENTRY(m_channel);
    boost::system::error_code error;
    const boost::filesystem::path path = localPipeName(m_channel, error);
    Pipe::Descriptor pipe;
    if (!error)
        pipe = Pipe::connectTo(path, error);
    // A peer that fails the check is closed and reported as EACCES, so it logs as a warning, not
    // as a wait.
    if (pipe.isValid() && !Pipe::isExpectedPeer(pipe.get(), 0, m_channel)) {
        pipe.reset();
        error = boost::system::error_code(EACCES, boost::system::system_category());
    }
    if (!pipe.isValid()) {
        // No receiver yet (its program is still starting, or gone): a wait.
        const bool waiting = error == boost::system::errc::no_such_file_or_directory ||
                             error == boost::system::errc::connection_refused;
        HV_LOG(waiting ? log4cplus::INFO_LOG_LEVEL : log4cplus::WARN_LOG_LEVEL,
               "Error " << error.value() << " on connecting to named pipe in " << m_channel);
        return {};
    }
    // release hands the descriptor to the stream, which owns it from now on.
    return AppStream::create<AppStream::Duplex>(m_ioService, pipe.release(), m_channel);
}

void Receiver::asyncWaitConnection()
{
    HV_TRACE_ENTRY(m_out.get());
    // An earlier listener is closed and its path unlinked before the path is bound again.
    closeListener();
    boost::system::error_code error;
    const boost::filesystem::path path = localPipeName(m_channel, error);
    // The lock is taken once and kept across relistens; while another Receiver holds it, this one
    // fails here and retries after kRetryPause.
    if (!error && !m_nameLock.isValid())
        m_nameLock = lockName(path, error);
    Pipe::Descriptor listener;
    if (!error)
        listener = Pipe::listenOn(path, error);
    if (!error) {
        // The descriptor is released only after assign succeeded; on failure listener still closes
        // it.
        m_listener.assign(boost::asio::local::stream_protocol(), listener.get(), error);
        if (!error)
            listener.release();
    }
    if (error) {
        logConnectError(error, m_channel);
        // Always from the event loop, never inside this call.
        boost::asio::post(m_ioService, [this, alive = std::weak_ptr<char>(m_lifetime)]() {
            if (!alive.expired())
                onConnected(nullptr);
        });
        return;
    }
    // Remembered so closeListener unlinks exactly the path this listener bound.
    m_listenPath = path;
    awaitClient();
}

void Receiver::awaitClient()
{
    HV_TRACE_ENTRY(m_listenPath);
    m_listener.async_wait(boost::asio::socket_base::wait_read, [this, alive = std::weak_ptr<char>(m_lifetime)](
                                                                   const boost::system::error_code& waitError) {
        // operation_aborted comes from closeListener closing the socket; nothing more is done
        // then.
        if (alive.expired() || waitError == boost::asio::error::operation_aborted)
            return;
        boost::system::error_code error = waitError;
        Pipe::Descriptor client;
        if (!error)
            client = Pipe::acceptFrom(m_listener.native_handle(), error);
        // A spurious wake-up, a client that left before accept, or a rejected peer (closed as
        // client goes out of scope) keeps the listener and waits again.
        if (error == boost::asio::error::would_block || error == boost::asio::error::try_again ||
            error == boost::asio::error::connection_aborted ||
            (client.isValid() && !Pipe::isExpectedPeer(client.get(), 0, m_channel))) {
            awaitClient();
            return;
        }
        // Other errors tear the listener down and retry through onConnected(nullptr) after the
        // pause.
        if (error) {
            logConnectError(error, m_channel);
            closeListener();
            onConnected(nullptr);
            return;
        }
        // One client at a time: nobody else reaches the pipe while it is served.
        closeListener();
        onConnected(AppStream::create<AppStream::Out>(m_ioService, client.release(), m_channel));
    });
}

void Receiver::closeListener()
{
    HV_TRACE_ENTRY(m_listenPath);
    boost::system::error_code ignored;
    m_listener.close(ignored);
    // With nothing bound there is nothing to unlink; unlink failures are ignored.
    if (!m_listenPath.empty())
        ::unlink(m_listenPath.c_str());
    // Cleared so a later call does not unlink a socket another Receiver has since made at the same
    // path.
    m_listenPath.clear();
}

} // namespace LocalPipe
} // namespace Async
} // namespace HV
