/*
 * Drives the In, Out and Duplex app streams from outside. Each test wraps one end of a Unix socket
 * pair in a stream made by create<S> and plays the far end itself, reading and writing raw
 * length-prefixed frames. The test queues operations with asyncRead and asyncWrite, then runs its
 * io_context with runUntil or runFor until callbacks fire. A LogCapture, renewed by resetLog, lets
 * tests check which lines a failure logs, at which level, and that the error callback fires only
 * once.
 */
#include "HVAsyncAppStream.h"
#include "HVPipeTestSupport.h"
#include "../../channel-message/tests/HVLogCapture.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace HV::Async::AppStream;
using HV::Test::contains;
using HV::Test::runFor;
using HV::Test::runUntil;

// Builds a shared frame whose payload is text; the length field comes from the payload size.
std::shared_ptr<Buffer> frameOf(const std::string& text)
{
    return std::make_shared<Buffer>(std::vector<char>(text.begin(), text.end()));
}

// Gives the four length bytes low byte first, the order a reader expects. For example, 1025 gives
// 01 04 00 00, the dump the rejected-length case expects.
std::string lengthBytes(std::uint32_t length)
{
    const unsigned char bytes[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                                    static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
    return std::string(reinterpret_cast<const char*>(bytes), 4);
}

// Counts the lines that begin with text; rfind at position 0 matches only a prefix.
std::size_t countStarting(const std::vector<std::string>& lines, const std::string& text)
{
    std::size_t count = 0;
    for (const auto& line : lines)
        count += line.rfind(text, 0) == 0 ? 1 : 0;
    return count;
}

// A stream of kind S on one end of a socket pair; the test holds the other end.
class AppStreamTest : public ::testing::Test {
protected:
    // Makes a stream of kind S on one end of a new socket pair and keeps the other end in m_peer.
    // A second call overwrites m_peer, so a loop must close the old end before calling again.
    template <typename S>
    std::shared_ptr<S> make(const std::string& name)
    {
        int ends[2];
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends));
        m_peer = ends[1];
        return create<S>(m_io, ends[0], name);
    }

    // Closes the peer end unless closePeer has already done so, which it marks with -1.
    ~AppStreamTest() override
    {
        if (m_peer >= 0)
            ::close(m_peer);
    }

    // Writes bytes in one call; the test fails if the socket takes fewer.
    void peerWrite(const std::string& bytes)
    {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(m_peer, bytes.data(), bytes.size()));
    }

    // Reads exactly size bytes from the peer's end.
    std::string peerRead(std::size_t size)
    {
        // Stops early when the peer end reaches end of file or fails, and returns only the bytes
        // read so far.
        std::string bytes(size, '\0');
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::read(m_peer, &bytes[done], size - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        bytes.resize(done);
        return bytes;
    }

    // Resets m_peer to -1 so the destructor does not close the descriptor a second time.
    void closePeer()
    {
        ::close(m_peer);
        m_peer = -1;
    }

    // Records from now on only.
    void resetLog() { m_log = std::make_unique<HV::Test::LogCapture>(); }

    // Created with the fixture, before any stream exists, so it catches the lines that creating a
    // stream logs.
    std::unique_ptr<HV::Test::LogCapture> m_log = std::make_unique<HV::Test::LogCapture>();
    boost::asio::io_context m_io;
    int m_peer = -1;
};

TEST_F(AppStreamTest, FramesGoBothWaysInOrderWithManyInFlight)
{
    // The echo thread below runs apart from the io_context, which runs on the test thread. It ends
    // when read returns 0 or fails.
    auto stream = make<Duplex>("duplex-1");
    // Echo every byte back.
    std::thread echo([peer = m_peer]() {
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(peer, chunk, sizeof chunk);
            if (n <= 0)
                return;
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(peer, chunk + done, static_cast<std::size_t>(n - done));
                if (w <= 0)
                    return;
                done += w;
            }
        }
    });

    // All 300 writes and reads are queued before the io_context runs, so many are in flight at
    // once. Each payload starts with its index, so a prefix check proves the order, and substr
    // keeps every payload within the 1024-byte limit.
    const int count = 300;
    std::vector<std::string> received;
    int written = 0;
    for (int i = 0; i < count; ++i) {
        const std::string text = "frame " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 1000), 'x');
        stream->asyncWrite(frameOf(text.substr(0, 1024)), [&written]() { ++written; });
        auto frame = std::make_shared<Buffer>();
        stream->asyncRead(frame, [&received, frame]() { received.push_back(frame->toString()); });
    }
    EXPECT_TRUE(runUntil(m_io, [&]() { return received.size() == count; }));
    EXPECT_EQ(count, written);
    // Also bounded by received.size(), so a timeout cannot index past the frames that arrived.
    for (int i = 0; i < count && i < static_cast<int>(received.size()); ++i)
        EXPECT_EQ(0u, received[i].rfind("frame " + std::to_string(i), 0));

    ::shutdown(m_peer, SHUT_RDWR);
    // The shutdown above makes the echo thread's read return, so join does not hang.
    echo.join();
}

TEST_F(AppStreamTest, RejectedLengthsFailTheReadOnce)
{
    struct Case {
        std::string name;
        std::string bytes;
        std::string dump;
    };
    // Both cases are refused, a zero length and a length of 1025; the second still sends its full
    // payload. In each case the first ERROR line carries the dump of the four length bytes and the
    // second line names the stream.
    const std::vector<Case> cases = {
        {"zero", lengthBytes(0), "00 00 00 00"},
        {"above 1024", lengthBytes(1025) + std::string(1025, 'a'), "01 04 00 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetLog();
        auto stream = make<Out>("out-" + c.name);
        int errors = 0;
        bool read = false;
        stream->onError([&errors]() { ++errors; });
        peerWrite(c.bytes);
        stream->asyncRead(std::make_shared<Buffer>(), [&read]() { read = true; });
        EXPECT_TRUE(runUntil(m_io, [&]() { return errors > 0; }));
        // Running 50 ms more after the first error checks that no second error and no read
        // callback follow.
        runFor(m_io, std::chrono::milliseconds(50));
        EXPECT_EQ(1, errors);
        EXPECT_FALSE(read);
        const auto lines = m_log->messages(log4cplus::ERROR_LOG_LEVEL);
        ASSERT_EQ(2u, lines.size());
        EXPECT_EQ(0u, lines[0].rfind("Error while reading length in out-" + c.name + "\n" + c.dump, 0));
        EXPECT_EQ("Error in out-" + c.name, lines[1]);
        ::close(m_peer);
        // The next round's make overwrites m_peer, so this round's end is closed first.
        m_peer = -1;
    }
}

TEST_F(AppStreamTest, NothingIsReadOutOfStepAfterAFailure)
{
    auto stream = make<Out>("out-7");
    int errors = 0;
    stream->onError([&errors]() { ++errors; });
    // A length the reader refuses, then a payload that starts like a frame.
    const std::string payload = lengthBytes(3) + "abc" + std::string(1993, 'z');
    // 2000 exceeds 1024. The 2000 payload bytes behind it (4 + 3 + 1993) begin with a valid
    // three-byte frame, which a reader that lost its place would hand back.
    peerWrite(lengthBytes(2000) + payload);
    stream->asyncRead(std::make_shared<Buffer>(), []() {});
    ASSERT_TRUE(runUntil(m_io, [&]() { return errors == 1; }));

    // A later read fails too instead of taking the refused payload for frames;
    // it is logged again, and the used-up callback does not fire again.
    resetLog();
    // The second read fails without reading. Its length error is logged once more, while the error
    // callback, already used, stays silent.
    bool read = false;
    stream->asyncRead(std::make_shared<Buffer>(), [&read]() { read = true; });
    EXPECT_TRUE(runUntil(m_io, [&]() {
        const auto logged = m_log->messages(log4cplus::ERROR_LOG_LEVEL);
        return countStarting(logged, "Error while reading length in out-7") > 0 &&
               countStarting(logged, "Error in out-7") > 0;
    }));
    runFor(m_io, std::chrono::milliseconds(100));
    EXPECT_FALSE(read);
    EXPECT_EQ(1, errors);
    const auto lines = m_log->messages(log4cplus::ERROR_LOG_LEVEL);
    EXPECT_EQ(1u, countStarting(lines, "Error while reading length in out-7"));
    EXPECT_EQ(1u, countStarting(lines, "Error in out-7"));

    // A new callback hears of the next failure.
    stream->onError([&errors]() { ++errors; });
    // A callback set by onError after the failure fires on the next failed read, bringing errors
    // to 2.
    stream->asyncRead(std::make_shared<Buffer>(), [&read]() { read = true; });
    EXPECT_TRUE(runUntil(m_io, [&]() { return errors == 2; }));
    EXPECT_FALSE(read);
}

// Where the peer's end leaves the stream decides the level: between frames it
// is the stream's normal end (INFO), within a frame a fault (ERROR).
TEST_F(AppStreamTest, PeerGoingAwayFailsTheReadWhereItStands)
{
    struct Case {
        std::string name;
        std::string bytes;
        std::string message;
        log4cplus::LogLevel level;
    };
    // Two reads are queued, then the peer writes and closes. The three cases are: one full frame
    // plus half of the next length field; one full frame and nothing more; a length of 10 followed
    // by only three payload bytes. The first two cases deliver "abc" to the first read.
    const std::vector<Case> cases = {
        {"inside a length", lengthBytes(3) + "abc" + lengthBytes(5).substr(0, 2), "Error while reading length in ",
         log4cplus::ERROR_LOG_LEVEL},
        {"between frames", lengthBytes(3) + "abc", "Error while reading length in ", log4cplus::INFO_LOG_LEVEL},
        {"inside a payload", lengthBytes(10) + "abc", "Error while reading message in ", log4cplus::ERROR_LOG_LEVEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetLog();
        auto stream = make<Out>("out-9");
        int errors = 0;
        std::vector<std::string> frames;
        stream->onError([&errors]() { ++errors; });
        for (int i = 0; i < 2; ++i) {
            auto frame = std::make_shared<Buffer>();
            stream->asyncRead(frame, [&frames, frame]() { frames.push_back(frame->toString()); });
        }
        peerWrite(c.bytes);
        closePeer();
        EXPECT_TRUE(runUntil(m_io, [&]() { return errors > 0; }));
        runFor(m_io, std::chrono::milliseconds(50));
        EXPECT_EQ(1, errors);
        const auto lines = m_log->messages(c.level);
        EXPECT_EQ(1u, countStarting(lines, c.message + "out-9"));
        EXPECT_EQ(1u, countStarting(lines, "Error in out-9"));
        // Nothing is logged above the case's level, so a clean end between frames stays at INFO.
        EXPECT_TRUE(m_log->messagesAbove(c.level).empty());
        if (c.name == "inside a payload") {
            EXPECT_TRUE(frames.empty());
            // A frame cut short shows its size alone, none of its bytes.
            EXPECT_TRUE(contains(lines, "Error while reading message in out-9: 3 of 10 bytes came"));
            // No log line may repeat the bytes of the cut-short frame.
            for (const std::string& line : lines)
                EXPECT_EQ(line.find("abc"), std::string::npos) << line;
        } else {
            EXPECT_EQ(std::vector<std::string>{"abc"}, frames);
        }
    }
}

// A write into a pipe whose reader has gone meets the stream's end: INFO.
TEST_F(AppStreamTest, AWriteAfterThePeersEndIsTheStreamsEnd)
{
    auto stream = make<In>("in-10");
    int errors = 0;
    stream->onError([&errors]() { ++errors; });
    closePeer();
    stream->asyncWrite(frameOf("late"), []() {});
    EXPECT_TRUE(runUntil(m_io, [&]() { return errors == 1; }));
    EXPECT_EQ(std::vector<std::string>{"Error in in-10"}, m_log->messages(log4cplus::INFO_LOG_LEVEL));
    EXPECT_TRUE(m_log->messagesAbove(log4cplus::INFO_LOG_LEVEL).empty());
}

TEST_F(AppStreamTest, ReadFailureOfDuplexDropsTheWaitingWrite)
{
    auto stream = make<Duplex>("duplex-2");
    // The first write stays in flight until the peer reads it.
    const std::vector<char> big(8 * 1024 * 1024, 'b');
    // While no one reads, this large first frame stays in flight, as the assert below confirms,
    // and the second write waits behind it.
    auto first = std::make_shared<Buffer>(big);
    int firstWritten = 0;
    int secondWritten = 0;
    int errors = 0;
    stream->onError([&errors]() { ++errors; });
    stream->asyncWrite(first, [&firstWritten]() { ++firstWritten; });
    stream->asyncWrite(frameOf("second"), [&secondWritten]() { ++secondWritten; });
    stream->asyncRead(std::make_shared<Buffer>(), []() {});
    runFor(m_io, std::chrono::milliseconds(50));
    ASSERT_EQ(0, firstWritten);

    // A zero length fails the queued read. That failure drops the waiting second write but lets
    // the first one finish.
    peerWrite(lengthBytes(0));
    ASSERT_TRUE(runUntil(m_io, [&]() { return errors == 1; }));
    std::string arrived;
    // peerRead blocks, so it runs on a thread while this thread runs the io_context that feeds the
    // write.
    std::thread reader([&]() { arrived = peerRead(4 + big.size()); });
    EXPECT_TRUE(runUntil(m_io, [&]() { return firstWritten == 1; }));
    reader.join();
    runFor(m_io, std::chrono::milliseconds(100));
    EXPECT_EQ(4 + big.size(), arrived.size());
    EXPECT_EQ(0, secondWritten);
    EXPECT_EQ(1, errors);
}

TEST_F(AppStreamTest, DisabledStreamDropsOperationsSilently)
{
    auto stream = make<Duplex>("duplex-3");
    stream->disable();
    EXPECT_FALSE(stream->isEnabled());
    resetLog();
    // After disable, queued operations and a full incoming frame give no callback and no log line
    // above TRACE.
    bool called = false;
    stream->asyncRead(std::make_shared<Buffer>(), [&called]() { called = true; });
    stream->asyncWrite(frameOf("x"), [&called]() { called = true; });
    peerWrite(lengthBytes(1) + "y");
    runFor(m_io, std::chrono::milliseconds(50));
    EXPECT_FALSE(called);
    EXPECT_TRUE(m_log->messagesAbove(log4cplus::TRACE_LOG_LEVEL).empty());
}

TEST_F(AppStreamTest, CloseEndsAReadInFlightThroughTheErrorPath)
{
    auto stream = make<Out>("out-11");
    int errors = 0;
    bool read = false;
    stream->onError([&errors]() { ++errors; });
    stream->asyncRead(std::make_shared<Buffer>(), [&read]() { read = true; });
    // Gives the read time to start waiting, so that close ends an operation already in flight.
    runFor(m_io, std::chrono::milliseconds(20));
    resetLog();
    stream->close();
    EXPECT_TRUE(runUntil(m_io, [&]() { return errors > 0; }));
    runFor(m_io, std::chrono::milliseconds(50));
    EXPECT_EQ(1, errors);
    EXPECT_FALSE(read);
    EXPECT_FALSE(stream->isEnabled());
    // This end's own close is no fault.
    EXPECT_EQ(1u, countStarting(m_log->messages(log4cplus::INFO_LOG_LEVEL), "Error while reading length in out-11"));
    EXPECT_TRUE(m_log->messagesAbove(log4cplus::INFO_LOG_LEVEL).empty());
}

TEST_F(AppStreamTest, DestroyedStreamCallsNothingBack)
{
    auto stream = make<Out>("out-12");
    bool called = false;
    stream->onError([&called]() { called = true; });
    stream->asyncRead(std::make_shared<Buffer>(), [&called]() { called = true; });
    runFor(m_io, std::chrono::milliseconds(20));
    resetLog();
    // Dropping the last reference while a read waits ends the stream quietly: neither the read
    // callback nor the error callback runs.
    stream.reset();
    runFor(m_io, std::chrono::milliseconds(50));
    EXPECT_FALSE(called);
    EXPECT_TRUE(m_log->messagesAbove(log4cplus::TRACE_LOG_LEVEL).empty());
}

TEST_F(AppStreamTest, ErrorCallbackMayDestroyTheStream)
{
    auto stream = make<Duplex>("duplex-13");
    bool fired = false;
    // The error callback drops the only reference to the stream while two reads are still queued.
    // The test passes if this ends without a crash and leaves stream empty.
    stream->onError([&]() {
        fired = true;
        stream.reset();
    });
    stream->asyncRead(std::make_shared<Buffer>(), []() {});
    stream->asyncRead(std::make_shared<Buffer>(), []() {});
    closePeer();
    EXPECT_TRUE(runUntil(m_io, [&]() { return fired; }));
    runFor(m_io, std::chrono::milliseconds(50));
    EXPECT_FALSE(stream);
}

TEST_F(AppStreamTest, HandleThatCannotBeTakenOverFailsTheFirstRead)
{
    // Descriptor -1 cannot be assigned. create still returns a stream, logs the failure, and fails
    // the first read through the error path.
    auto stream = create<Out>(m_io, -1, "in-77");
    ASSERT_TRUE(stream);
    EXPECT_TRUE(contains(m_log->messages(log4cplus::ERROR_LOG_LEVEL), " on assigning in in-77"));
    int errors = 0;
    stream->onError([&errors]() { ++errors; });
    stream->asyncRead(std::make_shared<Buffer>(), []() {});
    EXPECT_TRUE(runUntil(m_io, [&]() { return errors == 1; }));
    EXPECT_EQ(1u, countStarting(m_log->messages(log4cplus::ERROR_LOG_LEVEL), "Error while reading length in in-77"));
}

TEST_F(AppStreamTest, OneWayStreamsRefuseTheOtherDirection)
{
    auto in = make<In>("in-1");
    try {
        // A read on an In stream throws runtime_error and logs at FATAL; the thrown text and the
        // logged text are worded differently.
        in->asyncRead(std::make_shared<Buffer>(), []() {});
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("No read queue in IN stream", e.what());
    }
    EXPECT_TRUE(contains(m_log->messages(log4cplus::FATAL_LOG_LEVEL), "No read queue in IN app stream"));

    auto out = make<Out>("out-1");
    try {
        out->asyncWrite(frameOf("x"), []() {});
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("No write queue in OUT stream", e.what());
    }
    EXPECT_TRUE(contains(m_log->messages(log4cplus::FATAL_LOG_LEVEL), "No write queue in OUT app stream"));
}

TEST_F(AppStreamTest, ZeroLengthFrameLeavesTheWriterWithoutError)
{
    auto stream = make<In>("in-2");
    bool written = false;
    int errors = 0;
    stream->onError([&errors]() { ++errors; });
    // A writer sends a zero-length frame without error, even though a reader refuses length 0.
    stream->asyncWrite(std::make_shared<Buffer>(std::vector<char>()), [&written]() { written = true; });
    EXPECT_TRUE(runUntil(m_io, [&]() { return written; }));
    EXPECT_EQ(lengthBytes(0), peerRead(4));
    EXPECT_EQ(0, errors);
}

TEST(PipeKindNameTest, NamesTheStandardStreams)
{
    // pipeKindName puts in-, out- or error- before the given name.
    EXPECT_EQ("in-4242", pipeKindName(PipeKind::In, "4242"));
    EXPECT_EQ("out-4242", pipeKindName(PipeKind::Out, "4242"));
    EXPECT_EQ("error-4242", pipeKindName(PipeKind::Error, "4242"));
}

} // namespace
