// hv-service-parent: a plain parent for the service program while no
// supervisor runs it: starts the program with its three pipes, prints every
// status frame it reports, and stops it in order (by closing its pipes) on
// SIGINT or SIGTERM. Exits 0 after an orderly stop, 1 when the program could
// not be started or ended by itself.
//
//   hv-service-parent <program>

#include "HVAsyncAppStreamMessage.h"
#include "HVAsyncProcessPipe.h"
#include "HVChannelMessageUtil.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/filesystem/path.hpp>

#include <signal.h>

#include <iostream>
#include <memory>

namespace {

using namespace HV::Async;

class Parent {
public:
    Parent(boost::asio::io_context& io, const boost::filesystem::path& program)
        : m_io(io)
        , m_pipe(io, program, program.parent_path(), std::string())
        , m_signals(io, SIGINT, SIGTERM)
    {
    }

    void start()
    {
        m_pipe.asyncOpen(boost::filesystem::path(), boost::filesystem::path(), std::string(),
                         [this](const boost::system::error_code& error) {
                             if (error) {
                                 m_failed = true;
                                 m_io.stop();
                                 return;
                             }
                             handleStarted();
                         });
    }

    bool failed() const { return m_failed; }
    bool stopped() const { return m_stopped; }

private:
    void handleStarted()
    {
        std::cout << "started " << m_pipe.out()->name().substr(4) << std::endl;
        m_pipe.onAppStreamError([this]() {
            std::cout << "the program has ended" << std::endl;
            m_pipe.close();
            m_io.stop();
        });
        readStatus();
        m_signals.async_wait([this](const boost::system::error_code& error, int) {
            if (error)
                return;
            std::cout << "stopping" << std::endl;
            m_pipe.close([this]() {
                m_stopped = true;
                m_io.stop();
            });
        });
    }

    void readStatus()
    {
        const auto frame = std::make_shared<AppStream::Message>();
        m_pipe.out()->asyncRead(frame, [this, frame]() {
            if (const auto message = frame->channelMessage())
                std::cout << HV::Util::serializeChannel(message->channel()) << ": " << message->message() << std::endl;
            readStatus();
        });
    }

    boost::asio::io_context& m_io;
    ProcessPipe m_pipe;
    boost::asio::signal_set m_signals;
    bool m_stopped = false;
    bool m_failed = false;
};

} // namespace

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    if (argc != 2) {
        std::cerr << "usage: hv-service-parent <program>" << std::endl;
        return 2;
    }
    boost::asio::io_context io;
    Parent parent(io, argv[1]);
    parent.start();
    io.run();
    if (parent.failed()) {
        std::cerr << "cannot start " << argv[1] << std::endl;
        return 1;
    }
    return parent.stopped() ? 0 : 1;
}
