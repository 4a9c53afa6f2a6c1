// The child program of the pipe tests.
//
//   hv-pipe-test-child <mode> [report file]
//
// echo         answers every channel message from its parent on out(); a body
//              "error:<text>" goes to error() as a plain frame instead, a body
//              "exit:<n>" ends the program with exit code n. When the parent
//              pipe fails it writes "parent process has stopped" to the report
//              file and ends.
// gated-echo   the same, once the file "<report file>.go" exists (waits at
//              most 30 s for it, then ends with exit code 4).
// stubborn     opens its pipes and never reads them; runs until stopped.
// silent       writes its pid to the report file and never opens its pipes.
// quit         ends at once with exit code 3.
// parent       starts "<this program> echo <report file>" through a process
//              pipe, sends the new child's pid as a message body to its own
//              parent, and runs until stopped.
// open-report  opens its pipes and writes "open=<0|1>" to the report file; when
//              open, sends one plain frame "hello" and waits for its input to end.
// lingering    opens its pipes and waits for its input to end; then closes its
//              pipes, takes 300 ms more, writes "finished" to the report file and
//              ends with exit code 0.

#include "HVAsyncAppStreamMessage.h"
#include "HVAsyncParentProcessPipe.h"
#include "HVAsyncProcessPipe.h"
#include "HVNamedPipeInitializer.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace HV::Async;

std::string g_report;

void report(const std::string& text)
{
    if (g_report.empty())
        return;
    std::ofstream file(g_report, std::ios::app);
    file << text << "\n";
}

std::string selfPath()
{
    char path[PATH_MAX];
    const ssize_t size = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return size > 0 ? std::string(path, static_cast<std::size_t>(size)) : std::string();
}

void sleepForever()
{
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(60));
}

class Echo {
public:
    explicit Echo(boost::asio::io_context& io)
        : m_io(io)
        , m_pipe(io)
    {
    }

    void start()
    {
        readNext();
        m_pipe.onAppStreamError([this]() {
            report("parent process has stopped");
            m_io.stop();
        });
    }

private:
    void readNext()
    {
        auto frame = std::make_shared<AppStream::Message>();
        m_pipe.in()->asyncRead(frame, [this, frame]() {
            answer(frame->channelMessage());
            readNext();
        });
    }

    void answer(const std::shared_ptr<HV::ChannelMessage>& message)
    {
        if (!message)
            return;
        const std::string& body = message->message();
        if (body.rfind("exit:", 0) == 0)
            std::_Exit(std::atoi(body.c_str() + 5));
        if (body.rfind("error:", 0) == 0) {
            auto frame = std::make_shared<AppStream::Buffer>(std::vector<char>(body.begin() + 6, body.end()));
            m_pipe.error()->asyncWrite(frame, [frame]() {});
            return;
        }
        auto frame = std::make_shared<AppStream::Message>(message);
        m_pipe.out()->asyncWrite(frame, [frame]() {});
    }

    boost::asio::io_context& m_io;
    ParentProcessPipe m_pipe;
};

int runEcho()
{
    boost::asio::io_context io;
    Echo echo(io);
    echo.start();
    io.run();
    return 0;
}

int runParent()
{
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    ParentProcessPipe parent(io);
    ProcessPipe child(io, selfPath(), "", "echo " + g_report);
    int result = 0;
    child.asyncOpen("", "", "", [&](const boost::system::error_code& error) {
        if (error) {
            result = 4;
            io.stop();
            return;
        }
        const std::string name = child.out()->name();
        auto message =
            std::make_shared<HV::ChannelMessage>(std::list<std::string>{"pid"}, name.substr(name.find('-') + 1));
        auto frame = std::make_shared<AppStream::Message>(message);
        parent.out()->asyncWrite(frame, [frame]() {});
    });
    io.run();
    return result;
}

int runOpenReport()
{
    ProcessPipe::NamedPipes pipes;
    report(std::string("open=") + (pipes.isOpen() ? "1" : "0"));
    if (!pipes.isOpen())
        return 5;
    boost::asio::io_context io;
    auto out = AppStream::create<AppStream::In>(io, pipes.releaseOut(), "out");
    auto in = AppStream::create<AppStream::Out>(io, pipes.releaseIn(), "in");
    ::close(pipes.releaseError());
    auto hello = std::make_shared<AppStream::Buffer>(std::vector<char>{'h', 'e', 'l', 'l', 'o'});
    out->asyncWrite(hello, []() {});
    in->onError([&io]() { io.stop(); });
    in->asyncRead(std::make_shared<AppStream::Buffer>(), []() {});
    io.run();
    return 0;
}

int runLingering()
{
    ProcessPipe::NamedPipes pipes;
    if (!pipes.isOpen())
        return 5;
    const int out = pipes.releaseOut();
    const int error = pipes.releaseError();
    const int in = pipes.releaseIn();
    for (;;) {
        pollfd entry = {in, POLLIN, 0};
        if (::poll(&entry, 1, -1) < 0 && errno == EINTR)
            continue;
        char byte;
        const ssize_t got = ::read(in, &byte, 1);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
            break;
    }
    for (const int pipe : {out, error, in})
        ::close(pipe);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    report("finished");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        std::cerr << "usage: " << argv[0] << " <mode> [report file]\n";
        return 2;
    }
    const std::string mode = argv[1];
    g_report = argc > 2 ? argv[2] : "";

    if (mode == "echo")
        return runEcho();
    if (mode == "gated-echo") {
        const std::string gate = g_report + ".go";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (::access(gate.c_str(), F_OK) != 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return 4;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return runEcho();
    }
    if (mode == "stubborn") {
        boost::asio::io_context io;
        ParentProcessPipe pipe(io);
        sleepForever();
    }
    if (mode == "silent") {
        report(std::to_string(::getpid()));
        sleepForever();
    }
    if (mode == "quit")
        return 3;
    if (mode == "parent")
        return runParent();
    if (mode == "open-report")
        return runOpenReport();
    if (mode == "lingering")
        return runLingering();
    std::cerr << "unknown mode " << mode << "\n";
    return 2;
}
