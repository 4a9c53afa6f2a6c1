/*
 * Serves a line-based control channel on a Unix stream socket. The constructor makes the socket's
 * folder private, replaces a leftover socket file, listens, and runs the I/O loop on one thread,
 * so accepting, every session and the executor all run there. Each connection from the same user
 * reads a line, gets the executor's answer plus a newline, then reads the next.
 */
#include "HVStandinControl.h"

#include "HVNamedPipe.h"
#include "HVFolders.h"

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <istream>

namespace HV {
namespace Standin {

namespace {

using boost::asio::local::stream_protocol;

// One connection: reads a line, answers it, reads the next.
class Session : public boost::enable_shared_from_this<Session> {
public:
    Session(stream_protocol::socket socket, const Control::Executor& execute)
        : m_socket(std::move(socket)), m_execute(execute)
    {
    }

    void read()
    {
        boost::asio::async_read_until(
            m_socket, m_input, '\n',
            [self = shared_from_this()](const boost::system::error_code& error, std::size_t) { self->onLine(error); });
    }

private:
    void onLine(const boost::system::error_code& error)
    {
        if (error)
            return;
        std::istream input(&m_input);
        std::string line;
        std::getline(input, line);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The reply is kept in a member because its buffer must live until async_write completes,
        // and the next read starts only after that, so one connection's lines are answered in
        // order.
        m_reply = m_execute(line) + "\n";
        boost::asio::async_write(m_socket, boost::asio::buffer(m_reply),
                                 [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                                     if (!error)
                                         self->read();
                                 });
    }

    stream_protocol::socket m_socket;
    const Control::Executor& m_execute;
    // A line longer than 64 KiB makes async_read_until fail, which ends the session.
    boost::asio::streambuf m_input{64 * 1024};
    std::string m_reply;
};

void removeStaleSocket(const std::string& path)
{
    struct stat status {};
    // Using lstat and the socket check means only a socket file is removed, never a regular file
    // or the target of a link; bind would fail while any file is at the path.
    if (::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode))
        ::unlink(path.c_str());
}

} // namespace

Control::Control(const std::string& path, Executor execute)
    : m_path(path), m_execute(std::move(execute)), m_acceptor(m_io)
{
    // The socket is reachable by this user only from the moment it exists.
    if (const FolderFault fault = Folders::make(boost::filesystem::path(m_path).parent_path(), Folders::kPrivate))
        throw boost::system::system_error(fault.error(), fault.message());
    removeStaleSocket(m_path);
    const stream_protocol::endpoint endpoint(m_path);
    m_acceptor.open(endpoint.protocol());
    m_acceptor.bind(endpoint);
    m_acceptor.listen();
    accept();
    // accept() was queued first, so run has work and does not return at once.
    m_thread = boost::thread([this] { m_io.run(); });
}

Control::~Control()
{
    m_io.stop();
    if (m_thread.joinable())
        m_thread.join();
    boost::system::error_code ignored;
    m_acceptor.close(ignored);
    removeStaleSocket(m_path);
}

void Control::accept()
{
    m_acceptor.async_accept([this](const boost::system::error_code& error, stream_protocol::socket socket) {
        if (error)
            return;
        // A peer of another user is closed unanswered.
        if (Pipe::isExpectedPeer(socket.native_handle(), 0, "the stand-in's control socket"))
            boost::make_shared<Session>(std::move(socket), m_execute)->read();
        // Re-armed after every connection, whether answered or not; an accept error stops
        // accepting.
        accept();
    });
}

} // namespace Standin
} // namespace HV
