#include "HVBuildTree.h"
#include "HVAsyncParentProcessPipe.h"
#include "HVAsyncProcessPipeImpl.h"
#include "HVChildProcess.h"
#include "HVNamedPipeInitializer.h"
#include "HVTestThreadState.h"
#include "../../async-app-stream/tests/HVPipeTestSupport.h"
#include "../../channel-message/tests/HVLogCapture.h"
#include "HVTestWait.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <string>

namespace {

using namespace HV::Async;
using HV::Test::contains;
using HV::Test::runFor;
using HV::Test::readFile;
using HV::Test::runUntil;
namespace fs = boost::filesystem;

const std::string kChild = HV::Test::builtFile(HV_PIPE_TEST_CHILD);

// Reads what arrives on a socket until limit bytes are there, the socket
// ends, or nothing has come for five seconds.
std::string drain(int socket, std::size_t limit = SIZE_MAX)
{
    std::string bytes;
    while (bytes.size() < limit) {
        pollfd entry = {socket, POLLIN, 0};
        if (::poll(&entry, 1, 5000) != 1)
            return bytes;
        char chunk[256];
        const ssize_t n = ::read(socket, chunk, std::min(sizeof chunk, limit - bytes.size()));
        if (n <= 0)
            return bytes;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return bytes;
}

class ParentProcessPipeTest : public ::testing::Test {
protected:
    HV::Test::PrivateRuntimeDir m_runtime;
    HV::Test::LogCapture m_log;
    boost::asio::io_context m_io;
};

TEST_F(ParentProcessPipeTest, WithoutAParentTheFirstReadFailsAndReportsOnce)
{
    const pid_t pid = ::getpid();
    ParentProcessPipe pipe(m_io);
    const std::string id = std::to_string(pid);
    EXPECT_EQ("in-" + id, pipe.in()->name());
    EXPECT_EQ("out-" + id, pipe.out()->name());
    EXPECT_EQ("error-" + id, pipe.error()->name());
    EXPECT_TRUE(contains(m_log.messages(log4cplus::ERROR_LOG_LEVEL),
                         "unable to open one of named pipe: out=-1, in=-1, error=-1"));

    int stopped = 0;
    pipe.in()->asyncRead(std::make_shared<AppStream::Buffer>(), []() {});
    pipe.onAppStreamError([&stopped]() { ++stopped; });
    pipe.out()->asyncWrite(std::make_shared<AppStream::Buffer>(std::vector<char>{'x'}), []() {});
    EXPECT_TRUE(runUntil(m_io, [&]() { return stopped > 0; }));
    runFor(m_io, std::chrono::milliseconds(50));
    EXPECT_EQ(1, stopped);
    EXPECT_FALSE(pipe.in()->isEnabled());
    EXPECT_FALSE(pipe.out()->isEnabled());
    EXPECT_FALSE(pipe.error()->isEnabled());

    // A callback set after the break is never posted.
    pipe.onAppStreamError([&stopped]() { ++stopped; });
    runFor(m_io, std::chrono::milliseconds(50));
    EXPECT_EQ(1, stopped);
}

TEST_F(ParentProcessPipeTest, PipesMadeOnlyByAnotherProcessAreRefused)
{
    // This process makes its own pipes: it is not the parent of itself.
    const std::string id = std::to_string(::getpid());
    std::array<HV::Pipe::Descriptor, 3> listeners;
    const std::array<AppStream::PipeKind, 3> kinds = {AppStream::PipeKind::In, AppStream::PipeKind::Out,
                                                      AppStream::PipeKind::Error};
    for (std::size_t i = 0; i < 3; ++i) {
        boost::system::error_code error;
        listeners[i] = HV::Pipe::listenOn(processPipeName(kinds[i], id, error), error);
        ASSERT_TRUE(listeners[i].isValid());
    }
    ProcessPipe::NamedPipes pipes;
    EXPECT_FALSE(pipes.isOpen());
    EXPECT_TRUE(contains(m_log.messages(log4cplus::ERROR_LOG_LEVEL), "Refused peer on "));
}

// Plays the parent of a child started by hand: makes the child's pipes late,
// or only some of them, and takes its connections.
class LateParentTest : public ParentProcessPipeTest {
protected:
    ~LateParentTest() override
    {
        if (m_child) {
            m_child->terminate();
            m_child->wait();
        }
    }

    std::shared_ptr<ChildProcess> start()
    {
        boost::system::error_code error;
        m_child = ChildProcess::spawn(m_io, {kChild, "open-report", report().string()}, "", error);
        EXPECT_TRUE(m_child) << error.message();
        return m_child;
    }

    fs::path report() const { return m_runtime.base() / "report"; }

    // Listens on the child's pipes of the given kinds and takes the child's connections.
    std::vector<HV::Pipe::Descriptor> serve(const ChildProcess& child, const std::vector<AppStream::PipeKind>& kinds)
    {
        const std::string id = std::to_string(child.pid());
        std::vector<HV::Pipe::Descriptor> listeners;
        for (auto kind : kinds) {
            boost::system::error_code error;
            listeners.push_back(HV::Pipe::listenOn(processPipeName(kind, id, error), error));
        }
        std::vector<HV::Pipe::Descriptor> connections;
        const auto deadline = HV::Test::deadlineAfter(std::chrono::seconds(10));
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            connections.push_back(HV::connectNamedPipe(listeners[i], {}, "pipe", child.pid(), child.pidfd(), deadline));
        }
        return connections;
    }

    std::shared_ptr<ChildProcess> m_child;
};

TEST_F(LateParentTest, ParentThatMakesThePipesLateIsFound)
{
    auto child = start();
    ASSERT_TRUE(child);
    // The child pauses between tries only after a failed one: it has looked and found no pipes.
    ASSERT_TRUE(HV::Test::waitUntilPausing(child->pid(), child->pid())) << "the child never retried";
    auto connections =
        serve(*child, {AppStream::PipeKind::In, AppStream::PipeKind::Out, AppStream::PipeKind::Error});
    ASSERT_TRUE(connections[0].isValid() && connections[1].isValid() && connections[2].isValid());
    // A frame on out: the length 5, then "hello".
    EXPECT_EQ(std::string("\x05\x00\x00\x00hello", 9), drain(connections[1].get(), 9));
    connections[0].reset();
    child->wait();
    EXPECT_EQ("open=1\n", readFile(report()));
}

TEST_F(LateParentTest, MissingInPipeClosesTheOthersAgain)
{
    auto child = start();
    ASSERT_TRUE(child);
    auto connections = serve(*child, {AppStream::PipeKind::Out, AppStream::PipeKind::Error});
    ASSERT_TRUE(connections[0].isValid() && connections[1].isValid());
    // The child gives up on the in pipe and closes out and error unused.
    EXPECT_EQ("", drain(connections[0].get()));
    EXPECT_EQ("", drain(connections[1].get()));
    child->wait();
    EXPECT_EQ("open=0\n", readFile(report()));
}

} // namespace
