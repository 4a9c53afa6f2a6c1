/*
 * Checks the length-prefixed softphone frame on one end of a Unix socket pair, while the test
 * thread or a writer thread works the other end. Writes must appear as a four-byte little-endian
 * length followed by the unchanged body. Reads feed the length and body bytes through
 * AppStream::Out into SoftphoneMessage, which turns them into ChannelMessage objects on whatever
 * channel the reader names. The fixture holds one peer descriptor and one writer thread, so a test
 * that uses writeToPeer must call joinWriter before writing again or ending, because assigning to
 * or destroying a joinable std::thread terminates the program.
 */
#include "HVSoftphoneMessage.h"

#include "../../libs/async-app-stream/tests/HVPipeTestSupport.h"
#include "../../libs/channel-message/tests/HVLogCapture.h"

#include "HVAsyncAppStream.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <thread>

namespace {

using HV::ChannelMessage;
using HV::SoftphoneMessage;
using namespace HV::Async;
using HV::Test::runFor;
using HV::Test::runUntil;
using Channel = std::list<std::string>;

// Encodes length as four bytes, least significant first: 3 gives 03 00 00 00, the prefix the first
// test expects before "abc".
std::string lengthBytes(std::uint32_t length)
{
    const unsigned char bytes[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                                    static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
    // Built with an explicit size so the zero bytes inside the length are kept instead of ending
    // the string.
    return std::string(reinterpret_cast<const char*>(bytes), 4);
}

// One end of a socket pair as a stream of kind S; the test holds the other end.
class SoftphoneMessageTest : public ::testing::Test {
protected:
    // Closes the peer end unless a test has already closed it and set m_peer back to -1.
    ~SoftphoneMessageTest() override
    {
        if (m_peer >= 0)
            ::close(m_peer);
    }

    // Makes a connected AF_UNIX stream pair, keeps ends[1] as the test's peer and wraps ends[0] in
    // a stream of kind S on m_io. Each call overwrites m_peer, so a test that makes several
    // streams closes the previous peer first, as the bad-length test does.
    template <typename S>
    std::shared_ptr<S> make(const std::string& name)
    {
        int ends[2];
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends));
        m_peer = ends[1];
        return AppStream::create<S>(m_io, ends[0], name);
    }

    // Writes bytes to the stream's peer from a thread of its own (the pipe
    // may not take a large frame at once).
    void writeToPeer(std::string bytes)
    {
        // Loops because write may take only part of the buffer; for a maximum-size frame the
        // socket fills and write blocks until the stream reads, which happens only while the test
        // thread runs m_io.
        m_writer = std::thread([this, bytes = std::move(bytes)]() {
            std::size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t n = ::write(m_peer, bytes.data() + done, bytes.size() - done);
                // Gives up on an error or a zero-byte write and leaves the rest unsent.
                if (n <= 0)
                    return;
                done += static_cast<std::size_t>(n);
            }
        });
    }

    void joinWriter()
    {
        if (m_writer.joinable())
            m_writer.join();
    }

    // Polls the peer without blocking while runUntil drives m_io, so the stream's queued writes
    // progress between polls. Returns once at least size bytes arrived or ten seconds passed; a
    // shorter result then fails the caller's comparison.
    std::string readFromPeer(std::size_t size)
    {
        std::string bytes;
        runUntil(m_io, [&]() {
            char chunk[4096];
            const ssize_t n = ::recv(m_peer, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0)
                bytes.append(chunk, static_cast<std::size_t>(n));
            return bytes.size() >= size;
        }, std::chrono::seconds(10));
        return bytes;
    }

    HV::Test::LogCapture m_log;
    // Runs only inside runUntil on the test thread, so stream callbacks fire only there.
    boost::asio::io_context m_io;
    int m_peer = -1;
    std::thread m_writer;
};

// Four frames are queued back to back without waiting: a plain body, one with '|' and '-', one
// with an embedded zero byte and one of 5000 bytes. They must arrive in order, each as its length
// then its body; the channel never reaches the wire.
TEST_F(SoftphoneMessageTest, WritesTheBodyAloneAfterItsLength)
{
    const auto in = make<AppStream::In>("in-1");
    const Channel channel{"abc", "127.0.0.1"};
    const std::string bodies[] = {"abc", "a|b-c", std::string("zero\0byte", 9), std::string(5000, 'x')};
    std::string expected;
    for (const std::string& body : bodies) {
        auto frame = std::make_shared<SoftphoneMessage>(std::make_shared<ChannelMessage>(channel, body));
        // length() counts the body only, not the four-byte prefix.
        EXPECT_EQ(frame->length(), body.size());
        in->asyncWrite(std::move(frame), []() {});
        expected += lengthBytes(static_cast<std::uint32_t>(body.size())) + body;
    }
    EXPECT_EQ(readFromPeer(expected.size()), expected);
    // Pins the byte order of the prefix for the first, three-byte body.
    EXPECT_EQ(std::string("\x03\x00\x00\x00" "abc", 7), expected.substr(0, 7));
}

TEST_F(SoftphoneMessageTest, AcceptsLengthsFromOneByteTo64MiB)
{
    // Zero and everything from 67108865 up are refused. A valid length sizes dataBuffer to exactly
    // that many bytes, and an invalid one leaves it empty.
    const struct {
        std::uint32_t length;
        bool valid;
    } cases[] = {{0, false}, {1, true}, {1024, true}, {4096, true}, {67108864, true}, {67108865, false},
                 {UINT32_MAX, false}};
    for (const auto& row : cases) {
        SoftphoneMessage frame;
        const std::string bytes = lengthBytes(row.length);
        // Fills the length field directly, as a read of the prefix would, so validation is tested
        // without a socket.
        std::memcpy(frame.lengthBuffer().data(), bytes.data(), 4);
        EXPECT_EQ(frame.isLengthValid(), row.valid) << row.length;
        EXPECT_EQ(frame.dataBuffer().size(), row.valid ? row.length : 0u) << row.length;
    }
}

// Two frames arrive in one write: an 18-byte body with quotes, '|', '-' and a zero byte, then one
// of exactly kMaxLength. The first frame's callback builds two messages from the same frame on
// different channels, so channelMessage keeps the body and uses only the channel passed in.
TEST_F(SoftphoneMessageTest, ReadsBodiesUnchangedOnTheChannelOfTheReader)
{
    const auto out = make<AppStream::Out>("out-1");
    // The size 18 is needed: built from the literal alone, the string would stop at the zero byte.
    const std::string body = std::string("{\"a\":\"x|y-z\"}\0tail", 18);
    const std::string big(SoftphoneMessage::kMaxLength, 'b');
    writeToPeer(lengthBytes(static_cast<std::uint32_t>(body.size())) + body + lengthBytes(SoftphoneMessage::kMaxLength) +
                big);

    std::shared_ptr<ChannelMessage> first;
    std::shared_ptr<ChannelMessage> again;
    std::shared_ptr<ChannelMessage> largest;
    const auto frame = std::make_shared<SoftphoneMessage>();
    out->asyncRead(frame, [&]() {
        first = frame->channelMessage({"abc", "127.0.0.1"});
        again = frame->channelMessage({"def"});
    });
    const auto bigFrame = std::make_shared<SoftphoneMessage>();
    out->asyncRead(bigFrame, [&]() { largest = bigFrame->channelMessage({"abc"}); });
    // Waits only for the largest frame, up to 30 s, since it completes only after the writer
    // thread has pushed all of it through the socket.
    ASSERT_TRUE(runUntil(m_io, [&]() { return largest != nullptr; }, std::chrono::seconds(30)));
    // The writer is finished by now because the read consumed every byte it sent.
    joinWriter();

    ASSERT_TRUE(first && again);
    EXPECT_EQ(first->message(), body);
    EXPECT_EQ(first->channel(), (Channel{"abc", "127.0.0.1"}));
    EXPECT_EQ(again->message(), body);
    EXPECT_EQ(again->channel(), Channel{"def"});
    EXPECT_EQ(largest->message().size(), big.size());
}

// For length 0 and one past the maximum, the stream reports an error and the read callback never
// runs, although body bytes follow the prefix.
TEST_F(SoftphoneMessageTest, RefusesABadLengthBeforeReadingAnyBody)
{
    for (const std::uint32_t length : {0u, SoftphoneMessage::kMaxLength + 1}) {
        // A fresh socket pair for each case; the previous peer was closed at the end of the last
        // iteration, so overwriting m_peer leaks nothing.
        const auto out = make<AppStream::Out>("out-2");
        bool failed = false;
        bool read = false;
        out->onError([&]() { failed = true; });
        out->asyncRead(std::make_shared<SoftphoneMessage>(), [&]() { read = true; });
        writeToPeer(lengthBytes(length) + "body");
        EXPECT_TRUE(runUntil(m_io, [&]() { return failed; }, std::chrono::seconds(10))) << length;
        joinWriter();
        EXPECT_FALSE(read) << length;
        ::close(m_peer);
        // Reset so the fixture's destructor does not close this descriptor again.
        m_peer = -1;
    }
}

// channelMessage gives null both for a frame that has read nothing and for one that holds only its
// length prefix (10) with no body read.
TEST_F(SoftphoneMessageTest, GivesNoMessageForAnIncompleteFrame)
{
    SoftphoneMessage empty;
    EXPECT_EQ(empty.channelMessage({"abc"}), nullptr);

    SoftphoneMessage partial;
    const std::string bytes = lengthBytes(10);
    std::memcpy(partial.lengthBuffer().data(), bytes.data(), 4);
    EXPECT_EQ(partial.channelMessage({"abc"}), nullptr);
}

} // namespace
