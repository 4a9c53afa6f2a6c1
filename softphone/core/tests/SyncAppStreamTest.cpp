// Framed blocking streams over a real socket pair.

#include "HVSyncAppStream.h"

#include "HVTestEngineHarness.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using HV::Stream::IOResult;

using HV::Test::engineFrame;

// A socket pair: the engine's stream on one end, the test's raw end on the other.
class SyncAppStreamTest : public ::testing::Test {
protected:
    // SIGPIPE is ignored so that a write to a closed peer returns EPIPE instead of ending the test
    // process.
    SyncAppStreamTest()
    {
        ::signal(SIGPIPE, SIG_IGN);
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            throw std::runtime_error("socketpair failed");
        // One descriptor is shared: m_in writes frames toward the peer and m_out reads frames from
        // it.
        m_stream = ends[0];
        m_peer = ends[1];
        m_in.setFd(m_stream);
        m_out.setFd(m_stream);
    }

    ~SyncAppStreamTest() override
    {
        closePeer();
        // Only m_in is closed, since both stream objects hold the same descriptor.
        m_in.close();
    }

    void writePeer(const std::string& bytes)
    {
        // A single write must take every byte; callers pass small frames or drain the other end
        // from a thread.
        ASSERT_EQ(::write(m_peer, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }

    std::string readPeer(std::size_t size)
    {
        // Returns fewer bytes than asked when the peer's stream ends or fails.
        std::string bytes(size, '\0');
        std::size_t done = 0;
        while (done < size) {
            const ssize_t got = ::read(m_peer, &bytes[done], size - done);
            if (got <= 0)
                break;
            done += static_cast<std::size_t>(got);
        }
        bytes.resize(done);
        return bytes;
    }

    void closePeer()
    {
        if (m_peer >= 0)
            ::close(m_peer);
        m_peer = -1;
    }

    int m_stream = -1;
    int m_peer = -1;
    HV::Sync::AppStream::In m_in;
    HV::Sync::AppStream::Out m_out;
};

TEST_F(SyncAppStreamTest, NamesItsDescriptorUntilClosed)
{
    // The name is "fd:" followed by the descriptor number, and a default-made stream shows -1.
    EXPECT_EQ(m_in.name(), "fd:" + std::to_string(m_stream));
    HV::Sync::AppStream::Out none;
    EXPECT_EQ(none.name(), "fd:-1");
}

TEST_F(SyncAppStreamTest, PayloadsUpToTheLimitTravelBothWays)
{
    // A frame is a 4-byte length header and the payload, as readPeer(4 + size) matching
    // engineFrame shows; an empty payload, a two-byte one and one of 4095 bytes all round trip.
    for (const std::string& payload : {std::string(), std::string("{}"), std::string(4095, 'a')}) {
        const IOResult wrote = m_in.writeMessage(payload);
        EXPECT_TRUE(wrote.valid()) << wrote.toString();
        EXPECT_EQ(wrote.piece, IOResult::Message);
        EXPECT_EQ(readPeer(4 + payload.size()), engineFrame(payload));

        writePeer(engineFrame(payload));
        // text starts non-empty to show readMessage replaces it rather than appending.
        std::string text = "before";
        const IOResult read = m_out.readMessage(text);
        EXPECT_TRUE(read.valid()) << read.toString();
        EXPECT_EQ(text, payload);
    }
}

TEST_F(SyncAppStreamTest, PayloadsAboveTheReadLimitAreWrittenButRefusedWhenRead)
{
    // Written whole up to the parent's limit.
    for (const std::size_t size : {std::size_t{4096}, std::size_t{300000}}) {
        const std::string payload(size, 'a');
        std::string received;
        std::thread reader([this, &received, size] { received = readPeer(4 + size); });
        const IOResult wrote = m_in.writeMessage(payload);
        reader.join();
        EXPECT_TRUE(wrote.valid()) << wrote.toString();
        EXPECT_TRUE(received == engineFrame(payload)) << size;
    }
    // The refusal text gives length 67108865, one above kMaxWrittenLength.
    const IOResult refused = m_in.writeMessage(std::string(HV::Stream::kMaxWrittenLength + 1, 'a'));
    EXPECT_FALSE(refused.valid());
    EXPECT_TRUE(refused.tooBig());
    EXPECT_EQ(refused.toString(), "Data piece = LENGTH, message too big, length = 67108865");
    char byte;
    // The non-blocking recv finds nothing queued, so the refusal happens before even the header is
    // sent.
    EXPECT_EQ(::recv(m_peer, &byte, 1, MSG_DONTWAIT), -1); // nothing was written

    // The reader drops the payload and stays in step for the next frame.
    std::thread writer([this] { writePeer(engineFrame(std::string(70000, 'b')) + engineFrame("next")); });
    std::string text = "untouched";
    const IOResult skipped = m_out.readMessage(text);
    writer.join();
    EXPECT_FALSE(skipped.valid());
    EXPECT_TRUE(skipped.skippedWhole());
    EXPECT_EQ(skipped.toString(), "Data piece = LENGTH, message too big, length = 70000");
    // On a skipped frame the caller's text keeps its old value.
    EXPECT_EQ(text, "untouched");
    EXPECT_TRUE(m_out.readMessage(text).valid());
    EXPECT_EQ(text, "next");
}

// Frames that arrive together are read one a call, each whole, in order, the
// last one across the end of the read-ahead buffer.
TEST_F(SyncAppStreamTest, FramesArrivingTogetherAreReadOneByOne)
{
    // Five frames, over 12000 payload bytes plus five headers, all go out in one write.
    const std::vector<std::string> payloads = {"{\"a\":1}", "x", std::string(4000, 'c'),
                                               std::string(4000, 'd'),
                                               std::string(4095, 'e')};
    std::string bytes;
    for (const std::string& payload : payloads)
        bytes += engineFrame(payload);
    writePeer(bytes);
    for (const std::string& payload : payloads) {
        std::string text;
        const IOResult read = m_out.readMessage(text);
        EXPECT_TRUE(read.valid()) << read.toString();
        EXPECT_EQ(text, payload);
    }
}

TEST_F(SyncAppStreamTest, PayloadIsCutAtAZeroByte)
{
    // A payload ends at its first zero byte: "ab\0cd" reads as "ab", and "\0x" reads as empty; the
    // rest of each frame is still consumed, since the second read starts cleanly.
    writePeer(engineFrame(std::string("ab\0cd", 5)) + engineFrame(std::string("\0x", 2)));
    std::string text;
    EXPECT_TRUE(m_out.readMessage(text).valid());
    EXPECT_EQ(text, "ab");
    EXPECT_TRUE(m_out.readMessage(text).valid());
    EXPECT_EQ(text, "");
}

TEST_F(SyncAppStreamTest, FrameWrittenInPiecesIsReadWhole)
{
    const std::string bytes = engineFrame("{\"id\":\"1\"}");
    std::thread writer([this, bytes] {
        for (const char byte : bytes) {
            // One byte every 2 milliseconds makes readMessage assemble the header and payload
            // across many partial reads.
            writePeer(std::string(1, byte));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::string text;
    const IOResult read = m_out.readMessage(text);
    writer.join();
    EXPECT_TRUE(read.valid()) << read.toString();
    EXPECT_EQ(text, "{\"id\":\"1\"}");
}

TEST_F(SyncAppStreamTest, EndOfStreamFailsTheFrame)
{
    // Only an end where a frame would start is the stream's normal end.
    const struct {
        std::string bytes;
        std::string text;
        bool ended;
    } cases[] = {
        {std::string("\x05\x00", 2), "Data piece = LENGTH, expectedNB = 4, realNB = 2, errno = 0", false},
        {"", "Data piece = LENGTH, expectedNB = 4, realNB = 0, errno = 0", true},
        {engineFrame(std::string(1200, 'x')).substr(0, 304),
         "Data piece = MESSAGE, expectedNB = 1200, realNB = 300, errno = 0", false},
    };
    for (const auto& row : cases) {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        // Each row gets its own socket pair because its writing end is closed to produce the end
        // of stream.
        HV::Sync::AppStream::Out reader(ends[0]);
        ASSERT_EQ(::write(ends[1], row.bytes.data(), row.bytes.size()), ssize_t(row.bytes.size()));
        ::close(ends[1]);
        std::string text;
        const IOResult read = reader.readMessage(text);
        EXPECT_FALSE(read.valid());
        EXPECT_EQ(read.toString(), row.text);
        EXPECT_EQ(read.ended(), row.ended) << row.text;
        reader.close();
    }
}

TEST_F(SyncAppStreamTest, WriteToAClosedPeerFails)
{
    closePeer();
    const IOResult wrote = m_in.writeMessage("{}");
    EXPECT_FALSE(wrote.valid());
    // The header is the first piece written, so it fails with realNB -1 and errno EPIPE.
    EXPECT_EQ(wrote.toString(), "Data piece = LENGTH, expectedNB = 4, realNB = -1, errno = " + std::to_string(EPIPE));
}

TEST_F(SyncAppStreamTest, ConcurrentWritersProduceWholeFrames)
{
    const int kFrames = 500;
    const std::string first(3000, '1');
    const std::string second(2000, '2');
    std::vector<std::thread> writers;
    // Two threads each write 500 frames of different sizes and contents; if frames interleaved, a
    // payload would be neither all '1' nor all '2'.
    for (const std::string* payload : {&first, &second})
        writers.emplace_back([this, payload] {
            for (int i = 0; i < kFrames; ++i)
                m_in.writeMessage(*payload);
        });
    HV::Sync::AppStream::Out reader(m_peer);
    int seen[2] = {0, 0};
    std::string mixed;
    // The loop stops at the first bad or failed frame, keeping up to 40 characters of it for the
    // message.
    for (int i = 0; i < 2 * kFrames && mixed.empty(); ++i) {
        std::string text;
        if (!reader.readMessage(text).valid() || (text != first && text != second))
            mixed = text.substr(0, 40);
        else
            ++seen[text == first ? 0 : 1];
    }
    closePeer(); // a writer still blocked after a failure ends too
    for (std::thread& writer : writers)
        writer.join();
    EXPECT_EQ(mixed, "");
    EXPECT_EQ(seen[0], kFrames);
    EXPECT_EQ(seen[1], kFrames);
}

} // namespace
