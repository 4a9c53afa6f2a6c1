/*
 * Tests ProcessPipe against a helper child program. The helper's first argument picks a behaviour
 * (echo, silent, quit, gated-echo, lingering, stubborn, parent), and its second, when given, is a
 * report file it writes to. The fixture builds one ProcessPipe per test through makePipe, opens it
 * with openAndWait, records each started pid in m_started, and can keep one read pending on out()
 * so that returned frames collect in m_received. Its destructor drops the pipe first, then kills
 * and waits for every recorded pid still present, so no test leaves a process behind. A last test
 * checks how commandLine splits an argument string.
 */
#include "HVBuildTree.h"
#include "HVAsyncAppStreamMessage.h"
#include "HVAsyncProcessPipe.h"
#include "HVAsyncProcessPipeImpl.h"
#include "../../async-app-stream/tests/HVPipeTestSupport.h"
#include "../../channel-message/tests/HVLogCapture.h"
#include "HVTestWait.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem.hpp>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace HV::Async;
using HV::Test::contains;
using HV::Test::runFor;
using HV::Test::readFile;
using HV::Test::runUntil;
using Channel = std::list<std::string>;
namespace fs = boost::filesystem;

const std::string kChild = HV::Test::builtFile(HV_PIPE_TEST_CHILD);

pid_t pidOf(const std::shared_ptr<AppStream::Out>& stream)
{
    const std::string& name = stream->name();
    // Stream names are "<kind>-<pid>", as the first test checks, and the pid is whatever follows
    // the first '-': "out-4242" gives 4242.
    return static_cast<pid_t>(std::stoi(name.substr(name.find('-') + 1)));
}

// True once no process has the id: it has ended and has been reaped.
bool isGone(pid_t pid)
{
    // Signal 0 only probes, and a zombie still answers it, so this is true only once the process
    // has been reaped.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

class ProcessPipeTest : public ::testing::Test {
protected:
    ProcessPipeTest()
        : m_report(m_runtime.base() / "report")
    {
        HV::Test::startReactor(m_io);
    }

    ~ProcessPipeTest() override
    {
        // Nothing a test started outlives it.
        m_pipe.reset();
        // Any pid still present after the pipe is gone gets SIGKILL.
        for (pid_t pid : m_started) {
            if (!isGone(pid))
                ::kill(pid, SIGKILL);
        }
        // Killed children may be reaped by ChildProcess handlers on m_io, so the io_context is
        // run, for at most 5 seconds, until each pid is gone.
        runUntil(m_io, [this]() {
            for (pid_t pid : m_started) {
                if (!isGone(pid))
                    return false;
            }
            return true;
        }, std::chrono::seconds(5));
    }

    ProcessPipe& makePipe(const std::string& args)
    {
        m_pipe = std::make_unique<ProcessPipe>(m_io, kChild, m_runtime.base(), args);
        return *m_pipe;
    }

    // Opens pipe and waits for the outcome.
    boost::system::error_code openAndWait(ProcessPipe& pipe, const fs::path& application = fs::path())
    {
        // Shared, so the handler still has a valid target if it fires after the 20-second wait has
        // given up.
        auto result = std::make_shared<std::optional<boost::system::error_code>>();
        pipe.asyncOpen(application, "", "", [result](const boost::system::error_code& error) { *result = error; });
        EXPECT_TRUE(runUntil(m_io, [&]() { return result->has_value(); }, std::chrono::seconds(20)));
        // timed_out stands for a handler that never ran.
        return result->value_or(boost::asio::error::timed_out);
    }

    bool open(const std::string& mode)
    {
        ProcessPipe& pipe = makePipe(mode + " " + m_report.string());
        // A false error_code means the child connected and the pipe is running.
        const bool running = !openAndWait(pipe);
        if (running)
            m_started.push_back(pidOf(pipe.out()));
        return running;
    }

    // Keeps one read in flight on out(), as owners do.
    void readForever()
    {
        auto frame = std::make_shared<AppStream::Message>();
        // Each completion starts the next read, so exactly one read stays pending on out().
        m_pipe->out()->asyncRead(frame, [this, frame]() {
            m_received.push_back(frame->channelMessage());
            readForever();
        });
    }

    void send(const std::string& body)
    {
        // The handler holds the frame until its write completes, and m_written counts completed
        // writes.
        auto frame = std::make_shared<AppStream::Message>(std::make_shared<HV::ChannelMessage>(Channel{"a", "b"}, body));
        m_pipe->in()->asyncWrite(frame, [this, frame]() { ++m_written; });
    }

    HV::Test::PrivateRuntimeDir m_runtime;
    HV::Test::LogCapture m_log;
    boost::asio::io_context m_io;
    fs::path m_report;
    std::unique_ptr<ProcessPipe> m_pipe;
    std::vector<pid_t> m_started;
    std::vector<std::shared_ptr<HV::ChannelMessage>> m_received;
    int m_written = 0;
};

TEST_F(ProcessPipeTest, ChildGetsItsPipesAndFramesGoBothWays)
{
    ASSERT_TRUE(open("echo"));
    ProcessPipe& pipe = *m_pipe;
    EXPECT_TRUE(pipe.isRunning());
    const std::string pid = std::to_string(pidOf(pipe.out()));
    EXPECT_EQ("in-" + pid, pipe.in()->name());
    EXPECT_EQ("out-" + pid, pipe.out()->name());
    EXPECT_EQ("error-" + pid, pipe.error()->name());
    EXPECT_TRUE(contains(m_log.messages(log4cplus::INFO_LOG_LEVEL), "Opened pipe to process " + pid));
    // The names are free again: each pipe took its one peer.
    EXPECT_TRUE(fs::is_empty(m_runtime.pipes()));

    // Many frames in flight, small and large, come back whole and in order.
    std::vector<std::string> bodies;
    for (int i = 0; i < 500; ++i)
        bodies.push_back("message " + std::to_string(i));
    // The sizes exceed one socket buffer, and 3 MiB + 7 is an uneven length. The fill character
    // depends on the size: 65536 % 26 is 16, which gives 'q'.
    for (std::size_t size : {std::size_t(65536), std::size_t(3 * 1024 * 1024 + 7), std::size_t(32 * 1024 * 1024)})
        bodies.push_back(std::string(size, static_cast<char>('a' + size % 26)));
    bodies.push_back("last");
    readForever();
    for (const auto& body : bodies)
        send(body);
    // Sixty seconds allows for the 32 MiB frame going out and coming back.
    ASSERT_TRUE(runUntil(m_io, [&]() { return m_received.size() == bodies.size(); }, std::chrono::seconds(60)));
    EXPECT_EQ(static_cast<int>(bodies.size()), m_written);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        ASSERT_TRUE(m_received[i]) << i;
        EXPECT_EQ((Channel{"a", "b"}), m_received[i]->channel());
        // Comparing with == inside EXPECT_TRUE keeps a mismatch from printing the multi-megabyte
        // bodies.
        EXPECT_TRUE(bodies[i] == m_received[i]->message()) << i;
    }

    // The error stream carries its own frames.
    auto errorFrame = std::make_shared<AppStream::Buffer>();
    bool errorRead = false;
    pipe.error()->asyncRead(errorFrame, [&errorRead]() { errorRead = true; });
    // The echo child answers a body starting with "error:" by writing the rest on its error
    // stream.
    send("error:version-2");
    ASSERT_TRUE(runUntil(m_io, [&]() { return errorRead; }));
    EXPECT_EQ("version-2", errorFrame->toString());
}

TEST_F(ProcessPipeTest, KilledChildGivesOneErrorAndLeavesNoDescriptor)
{
    // Descriptor count before the pipe exists, compared at the end to show the pipe released
    // everything it opened.
    const std::size_t before = HV::Test::openDescriptorCount();
    ASSERT_TRUE(open("echo"));
    const pid_t pid = m_started.back();
    int errors = 0;
    m_pipe->onAppStreamError([&errors]() { ++errors; });
    readForever();
    // Fifty 100000-byte frames leave writes pending when the child is killed, and fifty more are
    // queued after it.
    for (int i = 0; i < 50; ++i)
        send(std::string(100000, 'k'));
    ASSERT_EQ(0, ::kill(pid, SIGKILL));
    for (int i = 0; i < 50; ++i)
        send("after");

    ASSERT_TRUE(runUntil(m_io, [&]() { return errors > 0; }));
    runFor(m_io, std::chrono::milliseconds(200));
    // Every pending read and write failed, yet the error callback ran exactly once.
    EXPECT_EQ(1, errors);
    // The pipe still counts as running, with all three streams disabled, until it is closed.
    EXPECT_TRUE(m_pipe->isRunning());
    EXPECT_FALSE(m_pipe->in()->isEnabled());
    EXPECT_FALSE(m_pipe->out()->isEnabled());
    EXPECT_FALSE(m_pipe->error()->isEnabled());

    // Closing a broken pipe completes once the child has been reaped.
    int closed = 0;
    m_pipe->close([&closed]() { ++closed; });
    // The close callback runs once the child has been reaped.
    EXPECT_TRUE(runUntil(m_io, [&]() { return closed == 1 && isGone(pid); }));
    EXPECT_FALSE(m_pipe->isRunning());
    m_pipe.reset();
    // Descriptors are released by handlers after the reset, so the count is awaited rather than
    // read at once.
    EXPECT_TRUE(runUntil(m_io, [&]() { return HV::Test::openDescriptorCount() == before; }));
    EXPECT_EQ(before, HV::Test::openDescriptorCount());
    EXPECT_EQ(1, closed);
}

TEST_F(ProcessPipeTest, FailedLaunchLeavesNoChildAndNoDescriptor)
{
    struct Case {
        std::string name;
        std::string args;
        int code; // in "Error on getting '<name>': <code>"
    };
    // silent never connects and times out, while quit ends before connecting and gives ESRCH.
    const std::vector<Case> cases = {
        {"never connects", "silent " + m_report.string(), ETIMEDOUT},
        {"ends before it connects", "quit", ESRCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(m_report);
        HV::Test::LogCapture log;
        const std::size_t before = HV::Test::openDescriptorCount();
        ProcessPipe& pipe = makePipe(c.args);
        // Only a child that stays silent waits for the bound; one that ends
        // is seen ending, however long its start takes.
        pipe.setConnectTimeout(boost::posix_time::milliseconds(c.code == ETIMEDOUT ? 1500 : 300000));
        // value() is the raw error number, compared with the errno of each case.
        EXPECT_EQ(c.code, openAndWait(pipe).value());
        EXPECT_FALSE(pipe.isRunning());
        EXPECT_FALSE(pipe.in());
        const auto errors = log.messages(log4cplus::ERROR_LOG_LEVEL);
        EXPECT_TRUE(contains(errors, "': " + std::to_string(c.code)));
        EXPECT_TRUE(contains(errors, "Failed run of " + kChild));
        // The report exists only if the child got as far as writing its pid; that pid must be gone
        // by the time the handler has run.
        if (fs::exists(m_report)) {
            EXPECT_TRUE(isGone(std::stoi(readFile(m_report))));
        }
        // Listener names are removed on failure too.
        EXPECT_TRUE(fs::is_empty(m_runtime.pipes()));
        EXPECT_EQ(before, HV::Test::openDescriptorCount());
    }
}

TEST_F(ProcessPipeTest, TheThreadRunsOnWhileTheChildConnects)
{
    ProcessPipe& pipe = makePipe("gated-echo " + m_report.string());
    std::optional<boost::system::error_code> opened;
    pipe.asyncOpen("", "", "", [&opened](const boost::system::error_code& error) { opened = error; });
    // asyncOpen returns before the child connects, leaving the pipe opening but not running.
    EXPECT_TRUE(pipe.isOpening());
    EXPECT_FALSE(pipe.isRunning());
    // Other work of the thread is done while the child has not connected.
    int ticks = 0;
    boost::asio::steady_timer timer(m_io);
    // A chain of twenty 5 ms timer waits shows that the io_context handles other work while the
    // open is pending.
    std::function<void()> tick = [&]() {
        timer.expires_after(std::chrono::milliseconds(5));
        timer.async_wait([&](const boost::system::error_code& error) {
            if (!error && ++ticks < 20)
                tick();
        });
    };
    tick();
    ASSERT_TRUE(runUntil(m_io, [&]() { return ticks == 20; }));
    // The gated child does not connect until its ".go" file exists.
    EXPECT_FALSE(opened.has_value());
    EXPECT_TRUE(pipe.isOpening());

    // Asked again meanwhile: one child only.
    std::optional<boost::system::error_code> again;
    pipe.asyncOpen("", "", "", [&again](const boost::system::error_code& error) { again = error; });
    ASSERT_TRUE(runUntil(m_io, [&]() { return again.has_value(); }));
    // A second asyncOpen during the open fails with already_started, and its handler also runs
    // through the io_context.
    EXPECT_EQ(boost::asio::error::already_started, *again);

    // Writing the gate file lets the child connect.
    std::ofstream(m_report.string() + ".go") << "go\n";
    ASSERT_TRUE(runUntil(m_io, [&]() { return opened.has_value(); }));
    EXPECT_FALSE(*opened);
    EXPECT_TRUE(pipe.isRunning());
    EXPECT_FALSE(pipe.isOpening());
    m_started.push_back(pidOf(pipe.out()));
    EXPECT_TRUE(fs::is_empty(m_runtime.pipes()));
    readForever();
    send("after the wait");
    ASSERT_TRUE(runUntil(m_io, [&]() { return m_received.size() == 1; }));
    EXPECT_EQ("after the wait", m_received[0]->message());

    // A running child is kept.
    EXPECT_FALSE(openAndWait(pipe));
    // Opening a running pipe succeeds without starting a new child: the pid stays the same.
    EXPECT_EQ(m_started.back(), pidOf(pipe.out()));
}

TEST_F(ProcessPipeTest, ACloseWhileTheChildConnectsStopsItAndLeavesNothingBehind)
{
    enum class End { Immediate, Graceful, Destroyed };
    struct Case {
        const char* name;
        End end;
    };
    const Case cases[] = {{"immediate close", End::Immediate}, {"graceful close", End::Graceful}, {"destroyed", End::Destroyed}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(m_report);
        const std::size_t before = HV::Test::openDescriptorCount();
        ProcessPipe& pipe = makePipe("silent " + m_report.string());
        int opened = 0;
        boost::system::error_code result;
        pipe.asyncOpen("", "", "", [&](const boost::system::error_code& error) {
            ++opened;
            result = error;
        });
        // The silent child writes its pid to the report once started; waiting for a non-empty file
        // keeps the close from coming before that.
        ASSERT_TRUE(runUntil(m_io, [&]() { return fs::exists(m_report) && !readFile(m_report).empty(); }));
        const pid_t child = std::stoi(readFile(m_report));
        m_started.push_back(child);
        int closed = 0;
        switch (c.end) {
        case End::Immediate:
            pipe.close();
            break;
        case End::Graceful:
            pipe.close([&closed]() { ++closed; });
            break;
        case End::Destroyed:
            m_pipe.reset();
            break;
        }
        // Stopped and reaped at once.
        EXPECT_TRUE(isGone(child));
        EXPECT_TRUE(fs::is_empty(m_runtime.pipes()));
        if (m_pipe) {
            EXPECT_FALSE(m_pipe->isOpening());
            EXPECT_FALSE(m_pipe->isRunning());
        }
        runFor(m_io, std::chrono::milliseconds(100));
        // A destroyed pipe never calls the open handler; either close completes it with
        // operation_aborted.
        EXPECT_EQ(c.end == End::Destroyed ? 0 : 1, opened);
        if (c.end != End::Destroyed) {
            EXPECT_EQ(boost::asio::error::operation_aborted, result);
        }
        // Only the graceful close takes a callback.
        EXPECT_EQ(c.end == End::Graceful ? 1 : 0, closed);
        m_pipe.reset();
        EXPECT_EQ(before, HV::Test::openDescriptorCount());
    }
}

TEST_F(ProcessPipeTest, OpenWithoutAStartableProgram)
{
    ProcessPipe& pipe = makePipe("");
    // No program at all: nothing is tried.
    ProcessPipe empty(m_io, "", "", "");
    // With an empty program, the open fails and nothing above trace level is logged.
    EXPECT_TRUE(openAndWait(empty));
    EXPECT_TRUE(m_log.messagesAbove(log4cplus::TRACE_LOG_LEVEL).empty());
    // A program that does not exist.
    EXPECT_TRUE(openAndWait(pipe, m_runtime.base() / "missing"));
    EXPECT_FALSE(pipe.isRunning());
    EXPECT_TRUE(contains(m_log.messages(log4cplus::ERROR_LOG_LEVEL),
                         "Failed run of " + (m_runtime.base() / "missing").string()));
}

TEST_F(ProcessPipeTest, GracefulCloseEndsWithTheChild)
{
    ASSERT_TRUE(open("echo"));
    const pid_t pid = m_started.back();
    int errors = 0;
    int closed = 0;
    m_pipe->onAppStreamError([&errors]() { ++errors; });
    readForever();
    m_pipe->close([&closed]() { ++closed; });
    // Closing stays true while the echo child has not yet ended.
    EXPECT_TRUE(m_pipe->isClosing());
    // The child sees its input end and stops by itself.
    ASSERT_TRUE(runUntil(m_io, [&]() { return closed > 0; }));
    runFor(m_io, std::chrono::milliseconds(100));
    EXPECT_EQ(1, closed);
    EXPECT_EQ(0, errors);
    EXPECT_FALSE(m_pipe->isRunning());
    EXPECT_FALSE(m_pipe->isClosing());
    EXPECT_TRUE(runUntil(m_io, [&]() { return isGone(pid); }));
    // The report holds the line the child writes when it sees its end of the pipe close.
    EXPECT_EQ("parent process has stopped\n", readFile(m_report));

    // The pipe starts a new child afterwards.
    ASSERT_FALSE(openAndWait(*m_pipe));
    m_started.push_back(pidOf(m_pipe->out()));
    EXPECT_NE(pid, m_started.back());
}

TEST_F(ProcessPipeTest, GracefulCloseLetsAChildEndThatClosedItsOutputFirst)
{
    // The close comes first, or only after the child's closed output has
    // failed the pipe (the stream error): either way the child ends by itself.
    for (const bool afterStreamError : {false, true}) {
        SCOPED_TRACE(afterStreamError ? "close after the stream error" : "close first");
        fs::remove(m_report);
        HV::Test::LogCapture log;
        ASSERT_TRUE(open("lingering"));
        const pid_t pid = m_started.back();
        readForever();
        bool goneWhenClosed = false;
        int closed = 0;
        const auto close = [&]() {
            m_pipe->close([&]() {
                goneWhenClosed = isGone(pid);
                ++closed;
            });
        };
        if (afterStreamError) {
            m_pipe->onAppStreamError(close);
            // In this case close runs from the stream-error callback, which fires after
            // closeInput.
            m_pipe->closeInput();
        } else {
            close();
        }
        ASSERT_TRUE(runUntil(m_io, [&]() { return closed > 0; }));
        // The close callback runs only after the lingering child has ended and been reaped.
        EXPECT_TRUE(goneWhenClosed);
        EXPECT_EQ("finished\n", readFile(m_report));
        EXPECT_FALSE(m_pipe->isRunning());
        EXPECT_TRUE(contains(log.messages(log4cplus::DEBUG_LOG_LEVEL),
                             "Process " + std::to_string(pid) + " ended with exit code 0"));
    }
}

TEST_F(ProcessPipeTest, ForcedCloseStopsAChildThatIgnoresItsInput)
{
    // The default forced-close delay is 10 seconds; each case below shortens it to 2.
    EXPECT_EQ(boost::posix_time::seconds(10), ProcessPipe(m_io, "", "", "").forcedCloseDelay());
    for (bool reading : {true, false}) {
        SCOPED_TRACE(reading ? "with a read on out()" : "without a read on out()");
        ASSERT_TRUE(open("stubborn"));
        const pid_t pid = m_started.back();
        const auto delay = std::chrono::seconds(2);
        m_pipe->setForcedCloseDelay(boost::posix_time::seconds(delay.count()));
        if (reading)
            readForever();
        int closed = 0;
        int first = 0;
        bool goneWhenClosed = false;
        std::chrono::steady_clock::time_point closedAt;
        m_pipe->close([&first]() { ++first; });
        // A second request replaces the first callback and restarts the timer.
        // The thread runs no handler meanwhile, so the first wait cannot end
        // before it is replaced, however slow the machine.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto second = std::chrono::steady_clock::now();
        m_pipe->close([&]() {
            goneWhenClosed = isGone(pid);
            closedAt = std::chrono::steady_clock::now();
            ++closed;
        });
        ASSERT_TRUE(runUntil(m_io, [&]() { return closed > 0; }, std::chrono::seconds(60)));
        // Measured from the second close, so an elapsed time of at least the delay shows the timer
        // was restarted.
        EXPECT_GE(closedAt - second, delay);
        // The stopped child has been reaped by then: no zombie is left behind.
        EXPECT_TRUE(goneWhenClosed);
        runFor(m_io, std::chrono::milliseconds(100));
        EXPECT_EQ(1, closed);
        // The replaced first callback is never called.
        EXPECT_EQ(0, first);
        EXPECT_FALSE(m_pipe->isRunning());
    }
}

TEST_F(ProcessPipeTest, CloseWithoutAChildCompletesAtOnce)
{
    ProcessPipe& pipe = makePipe("echo");
    int closed = 0;
    pipe.close([&closed]() { ++closed; });
    // Posted, never called inside close().
    EXPECT_EQ(0, closed);
    EXPECT_TRUE(runUntil(m_io, [&]() { return closed == 1; }));
}

TEST_F(ProcessPipeTest, ImmediateCloseStopsTheChildAndDropsTheErrorCallback)
{
    ASSERT_TRUE(open("echo"));
    const pid_t pid = m_started.back();
    int errors = 0;
    m_pipe->onAppStreamError([&errors]() { ++errors; });
    readForever();
    m_pipe->close();
    // An immediate close makes the pipe stop running at once.
    EXPECT_FALSE(m_pipe->isRunning());
    EXPECT_TRUE(runUntil(m_io, [&]() { return isGone(pid); }));
    runFor(m_io, std::chrono::milliseconds(100));
    // After an immediate close, no error callback runs even though the child's streams end.
    EXPECT_EQ(0, errors);
}

TEST_F(ProcessPipeTest, AnotherProcessCannotTakeTheChildsPipes)
{
    // Connects to every pipe of the child as soon as it appears; the child
    // connects only after that (its gate file): the parent must refuse the
    // impostor and wait for the child.
    std::atomic<bool> stop{false};
    std::vector<int> impostors;
    std::thread impostor([&]() {
        // A listener is known by its inode: it may be renamed once it is ready.
        std::vector<ino_t> taken;
        // Stops after three pipes are taken, or when the test sets stop.
        while (!stop && taken.size() < 3) {
            boost::system::error_code ignored;
            // The error_code overloads keep the thread going when the directory changes while it
            // is read.
            for (fs::directory_iterator it(m_runtime.pipes(), ignored), end; !ignored && it != end; ++it) {
                struct stat info {};
                if (::stat(it->path().c_str(), &info) != 0 ||
                    std::find(taken.begin(), taken.end(), info.st_ino) != taken.end())
                    continue;
                boost::system::error_code error;
                HV::Pipe::Descriptor socket = HV::Pipe::connectTo(it->path(), error);
                if (socket.isValid()) {
                    taken.push_back(info.st_ino);
                    // release keeps each socket open past the Descriptor's scope; the test closes
                    // it after checking it.
                    impostors.push_back(socket.release());
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // The gate opens only after the impostor has connected to all three pipes, or after stop.
        std::ofstream(m_report.string() + ".go") << "go\n";
    });
    const bool running = open("gated-echo");
    stop = true;
    impostor.join();
    ASSERT_TRUE(running);
    // The impostor reached all three listeners, and the parent refused each one with a logged
    // error.
    EXPECT_EQ(3u, impostors.size());
    EXPECT_TRUE(contains(m_log.messages(log4cplus::ERROR_LOG_LEVEL), "Refused peer on "));
    for (int socket : impostors) {
        // Closed by the parent: the impostor reads the end of the pipe.
        char byte;
        // A recv result of 0 is end of stream: the parent closed the refused connection.
        EXPECT_EQ(0, ::recv(socket, &byte, 1, 0));
        ::close(socket);
    }
    readForever();
    send("still the child");
    ASSERT_TRUE(runUntil(m_io, [&]() { return m_received.size() == 1; }));
    EXPECT_EQ("still the child", m_received[0]->message());
}

TEST_F(ProcessPipeTest, ChildSeesItsParentStop)
{
    // This process adopts the grandchild when its parent dies.
    ASSERT_EQ(0, ::prctl(PR_SET_CHILD_SUBREAPER, 1));
    ASSERT_TRUE(open("parent"));
    const pid_t parent = m_started.back();
    readForever();
    ASSERT_TRUE(runUntil(m_io, [&]() { return m_received.size() == 1; }));
    ASSERT_TRUE(m_received[0]);
    // The parent helper sends its own child's pid as its first frame.
    const pid_t grandchild = std::stoi(m_received[0]->message());
    m_started.push_back(grandchild);

    // With the subreaper set, the grandchild is reparented to this process once its parent is
    // killed.
    ASSERT_EQ(0, ::kill(parent, SIGKILL));
    const auto deadline = HV::Test::deadlineAfter(std::chrono::seconds(10));
    int status = 0;
    pid_t reaped = 0;
    // Polls waitpid without blocking and runs the io_context between tries, for up to 10 seconds.
    while (reaped != grandchild && std::chrono::steady_clock::now() < deadline) {
        reaped = ::waitpid(grandchild, &status, WNOHANG);
        runFor(m_io, std::chrono::milliseconds(20));
    }
    ASSERT_EQ(grandchild, reaped);
    EXPECT_TRUE(WIFEXITED(status));
    // The grandchild exited normally after reporting that its parent had stopped.
    EXPECT_EQ("parent process has stopped\n", readFile(m_report));
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(ProcessPipeCommandLineTest, SplitsArgumentsWithoutAShell)
{
    struct Case {
        std::string args;
        std::vector<std::string> argv;
    };
    // Blanks and tabs separate words, quotes group them, \" gives a literal quote, and "" gives an
    // empty argument. Shell syntax such as $( ; | stays as literal words.
    const std::vector<Case> cases = {
        {"", {"/p"}},
        {"a  b\tc", {"/p", "a", "b", "c"}},
        {"\"with blank\" x", {"/p", "with blank", "x"}},
        {"\"say \\\"hi\\\"\" $(rm -rf /) ; |", {"/p", "say \"hi\"", "$(rm", "-rf", "/)", ";", "|"}},
        {"\"\"", {"/p", ""}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.argv, commandLine("/p", c.args)) << c.args;
}

} // namespace
