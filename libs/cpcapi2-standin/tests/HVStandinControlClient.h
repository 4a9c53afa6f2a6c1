#pragma once

// Test helper: one connection to the simulated network's control socket.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <istream>
#include <string>

#include <unistd.h>

namespace HV {
namespace Test {

// A control socket path in a private temporary folder, set in the process's
// environment; the folder is removed with the object.
class StandinControlPath {
public:
    StandinControlPath()
    {
        char folder[] = "/tmp/hv-standin-XXXXXX";
        if (!::mkdtemp(folder))
            std::abort();
        m_folder = folder;
        m_path = m_folder + "/control";
        ::setenv("HV_CPCAPI2_STANDIN_CONTROL", m_path.c_str(), 1);
    }
    ~StandinControlPath()
    {
        ::unlink(m_path.c_str());
        ::rmdir(m_folder.c_str());
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_folder;
    std::string m_path;
};

class StandinControlClient {
public:
    explicit StandinControlClient(const std::string& path) : m_socket(m_io)
    {
        m_socket.connect(boost::asio::local::stream_protocol::endpoint(path));
    }

    // Sends one command and returns the answer line.
    std::string send(const std::string& command)
    {
        boost::asio::write(m_socket, boost::asio::buffer(command + "\n"));
        boost::asio::read_until(m_socket, m_input, '\n');
        std::istream input(&m_input);
        std::string line;
        std::getline(input, line);
        return line;
    }

private:
    boost::asio::io_context m_io;
    boost::asio::local::stream_protocol::socket m_socket;
    boost::asio::streambuf m_input;
};

} // namespace Test
} // namespace HV
