// The frames between the stand-in and its SIP agent over a real socket pair:
// any bytes survive a round trip, and a peer's malformed, oversized or cut
// frame is refused rather than misread.

#include "HVAgentProtocol.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

namespace {

using HV::Standin::Agent::Fields;
namespace Agent = HV::Standin::Agent;

// Two connected stream ends: bytes written to writer() are read from reader(), and closing the
// writer lets the reader see end of stream.
class SocketPair {
public:
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_fds), 0); }
    ~SocketPair()
    {
        // closeWriter marks its end -1, so a writer the test already closed is not closed again
        // here.
        closeWriter();
        ::close(m_fds[1]);
    }
    int writer() const { return m_fds[0]; }
    int reader() const { return m_fds[1]; }
    void closeWriter()
    {
        if (m_fds[0] >= 0)
            ::close(m_fds[0]);
        m_fds[0] = -1;
    }
    // Raw bytes, as a faulty peer might send them.
    void writeRaw(const std::string& bytes) const
    {
        // An ASSERT in a void helper only returns from the helper; the test still records the
        // failure.
        ASSERT_EQ(::write(writer(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

private:
    int m_fds[2] = {-1, -1};
};

// Four bytes, lowest first: le32(8) gives 08 00 00 00. The bad-frame cases below are built from
// these length words.
std::string le32(std::uint32_t value)
{
    std::string bytes;
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(static_cast<char>((value >> shift) & 0xff));
    return bytes;
}

TEST(AgentProtocolTest, AnyFieldsSurviveARoundTripInOrder)
{
    SocketPair pair;
    // Fields meant to break a text format: an empty one, an embedded NUL, quote, backslash and
    // bar, and 200000 bytes in one field.
    const Fields sent{"Q", "7", "register", "", std::string("a\0b", 3), R"(p"w\d|x)", std::string(200000, 'z')};
    // Written from another thread: the frame is larger than the socket buffer.
    std::thread writer([&] { EXPECT_TRUE(Agent::writeFrame(pair.writer(), sent)); });
    Fields received;
    EXPECT_TRUE(Agent::readFrame(pair.reader(), received));
    writer.join();
    EXPECT_EQ(received, sent);

    // A frame with no fields reads back as an empty list, and two frames sent back to back are
    // read apart.
    ASSERT_TRUE(Agent::writeFrame(pair.writer(), {}));
    ASSERT_TRUE(Agent::writeFrame(pair.writer(), {"E", "ready"}));
    EXPECT_TRUE(Agent::readFrame(pair.reader(), received));
    EXPECT_TRUE(received.empty());
    EXPECT_TRUE(Agent::readFrame(pair.reader(), received));
    EXPECT_EQ(received, (Fields{"E", "ready"}));
}

TEST(AgentProtocolTest, BadFramesAreRefused)
{
    // Each case is raw bytes, e.g. le32(8) + le32(9) + "abcd" is a frame of 8 bytes whose field
    // claims 9.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"payload above the limit", le32(Agent::kMaxPayload + 1) + "x"},
        {"field longer than its frame", le32(8) + le32(9) + "abcd"},
        {"field length cut short", le32(2) + "ab"},
        {"frame cut short by the end of the stream", le32(10) + le32(6) + "ab"},
        {"length cut short by the end of the stream", std::string("\x05\x00", 2)},
        {"nothing at all", ""},
    };
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad.what);
        SocketPair pair;
        pair.writeRaw(bad.bytes);
        // Closed after writing, so a read that wants more bytes meets end of stream instead of
        // waiting.
        pair.closeWriter();
        Fields received{"left"};
        EXPECT_FALSE(Agent::readFrame(pair.reader(), received));
    }

    SocketPair pair;
    // A single field of exactly kMaxPayload bytes is already too large once framed; the empty
    // stream read next shows nothing reached the socket.
    EXPECT_FALSE(Agent::writeFrame(pair.writer(), {std::string(Agent::kMaxPayload, 'x')}));
    pair.closeWriter();
    Fields received;
    EXPECT_FALSE(Agent::readFrame(pair.reader(), received)) << "nothing of a refused frame was written";
}

TEST(AgentProtocolTest, NumbersOutsideTheirFormTakeTheFallback)
{
    // 4294967296 is one above the largest 32-bit value, 007 parses despite its leading zeros, and
    // index 6 is past the end.
    const Fields fields{"12", "", "-1", "1x", "4294967296", "007"};
    EXPECT_EQ(Agent::number(fields, 0), 12u);
    for (std::size_t index = 1; index <= 4; ++index)
        EXPECT_EQ(Agent::number(fields, index, 99), 99u) << fields[index];
    EXPECT_EQ(Agent::number(fields, 5), 7u);
    EXPECT_EQ(Agent::number(fields, 6, 5), 5u);
    EXPECT_EQ(Agent::field(fields, 6), "");
}

} // namespace
