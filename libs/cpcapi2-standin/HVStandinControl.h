#pragma once

// The control socket of the simulated network: a Unix stream socket on which
// every line is one command, answered by one line "ok" or "error <text>".

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/thread/thread.hpp>

#include <functional>
#include <string>

namespace HV {
namespace Standin {

class Control {
public:
    using Executor = std::function<std::string(const std::string&)>;

    // Listens at path (a stale socket there is replaced) and runs every
    // command of a peer of this user (SO_PEERCRED) through execute on a
    // thread of its own. The socket's folder is made with mode 0700 when
    // missing and must be this user's with mode 0700. Throws
    // boost::system::system_error when it cannot listen.
    Control(const std::string& path, Executor execute);
    // Stops listening, closes every connection and removes the socket.
    ~Control();
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

private:
    void accept();

    std::string m_path;
    Executor m_execute;
    boost::asio::io_context m_io;
    boost::asio::local::stream_protocol::acceptor m_acceptor;
    boost::thread m_thread;
};

} // namespace Standin
} // namespace HV
