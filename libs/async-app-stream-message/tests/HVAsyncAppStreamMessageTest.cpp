/*
 * Checks Message, the app-stream frame that carries a channel message: how a frame is laid out as
 * bytes, which length fields it accepts, how it parses a received payload, and, over a connected
 * Unix socket pair, that frames arrive whole however the bytes are chunked. Helpers build a
 * frame's bytes (frameBytes, frameOf, lengthBytes) or fill a frame the way a reader would
 * (received). FrameReader chains reads the way an app stream does, and Pipe feeds it from a writer
 * thread.
 */
#include "HVAsyncAppStreamMessage.h"
#include "HVChannelMessageUtil.h"
#include "HVServiceStatus.h"
#include "../../channel-message/tests/HVLogCapture.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using HV::Async::AppStream::Message;
using Channel = std::list<std::string>;

std::string frameBytes(const Message& frame)
{
    std::string bytes;
    // Joins the gathered buffers, length field first and then payload, into the bytes one write
    // would send.
    for (const auto& piece : frame.buffers())
        bytes.append(static_cast<const char*>(piece.data()), piece.size());
    return bytes;
}

std::string frameOf(const Channel& channel, const std::string& body)
{
    return frameBytes(Message(std::make_shared<HV::ChannelMessage>(channel, body)));
}

std::string lengthBytes(std::uint32_t length)
{
    // Little-endian, the order of the frame's length field: 0x01020304 gives the bytes 04 03 02
    // 01.
    return std::string{static_cast<char>(length & 0xff), static_cast<char>((length >> 8) & 0xff),
                       static_cast<char>((length >> 16) & 0xff), static_cast<char>(length >> 24)};
}

// A received frame, filled the way a pipe reader fills it.
std::shared_ptr<Message> received(const std::string& payload, std::uint32_t length)
{
    auto frame = std::make_shared<Message>();
    std::memcpy(frame->lengthBuffer().data(), lengthBytes(length).data(), 4);
    const auto view = frame->dataBuffer();
    // An invalid length leaves dataBuffer empty, so nothing is copied. A payload shorter than the
    // length fills only the start of the view.
    if (view.size() > 0)
        std::memcpy(view.data(), payload.data(), std::min(view.size(), payload.size()));
    return frame;
}

TEST(AsyncAppStreamMessageTest, StatusMessageFrame)
{
    const HV::ServiceStatus waiting(HV::ServiceStatus::ConnectionState::Waiting, HV::ServiceStatus::ErrorCode::Success);
    const Message frame(HV::serviceStatusMessage(waiting));
    // The payload is channel, '|' and status text, 13 + 1 + 41 = 55 bytes. The first four bytes
    // hold 55 little-endian, so the frame is 59 bytes.
    EXPECT_EQ(55u, frame.length());
    EXPECT_EQ(std::string("\x37\0\0\0ServiceStatus|ConnectionState:Waiting,ErrorCode:Success", 59), frameBytes(frame));
    // The test expects a frame built for sending to yield no channelMessage().
    EXPECT_FALSE(frame.channelMessage());
}

TEST(AsyncAppStreamMessageTest, LengthLimits)
{
    struct Case {
        std::uint32_t length;
        bool valid;
    };
    for (const auto& c : std::vector<Case>{
             {0, false}, {1, true}, {1024, true}, {1025, true}, {67108864, true}, {67108865, false}, {0xffffffffu, false}}) {
        Message frame;
        std::memcpy(frame.lengthBuffer().data(), lengthBytes(c.length).data(), 4);
        EXPECT_EQ(c.valid, frame.isLengthValid()) << c.length;
        // A valid length sizes the payload view to exactly that many bytes, and an invalid one
        // leaves it empty.
        EXPECT_EQ(c.valid ? c.length : 0u, frame.dataBuffer().size()) << c.length;
    }
}

TEST(AsyncAppStreamMessageTest, ReceivedPayloads)
{
    HV::Test::LogCapture log;
    const auto message = received("page-1.2.3.4|{}", 15)->channelMessage();
    ASSERT_TRUE(message);
    EXPECT_EQ((Channel{"page", "1.2.3.4"}), message->channel());
    EXPECT_EQ("{}", message->message());

    // substr(4) drops the length field. The payload of an empty channel list, read with length 5,
    // parses back as one empty channel name.
    const auto emptyChannel = received(frameOf({}, "body").substr(4), 5)->channelMessage();
    ASSERT_TRUE(emptyChannel);
    EXPECT_EQ(Channel{""}, emptyChannel->channel());
    // Well-formed payloads leave no record above DEBUG.
    EXPECT_TRUE(log.messagesAbove(log4cplus::DEBUG_LOG_LEVEL).empty());

    // Incomplete or invalid: refused without a record.
    Message lengthOnly;
    // The length is set, but dataBuffer is never called, so the parser has no payload bytes.
    std::memcpy(lengthOnly.lengthBuffer().data(), lengthBytes(7).data(), 4);
    EXPECT_FALSE(lengthOnly.channelMessage());
    // Length 0 is invalid, so the payload stays empty.
    EXPECT_FALSE(received("", 0)->channelMessage());
    EXPECT_TRUE(log.messagesAbove(log4cplus::DEBUG_LOG_LEVEL).empty());

    // Complete but no channel message: refused with the parser's warning,
    // which reads it as a program's own text.
    EXPECT_FALSE(received("no separator", 12)->channelMessage());
    const auto warnings = log.messages(log4cplus::WARN_LOG_LEVEL);
    ASSERT_EQ(1u, warnings.size());
    EXPECT_EQ("Cannot parse buffer as channel message: no separator", warnings[0]);
}

// Reads frames from a real socket the way an app stream does: exactly four
// length bytes, the validity check, then exactly length payload bytes.
class FrameReader {
public:
    explicit FrameReader(boost::asio::local::stream_protocol::socket& socket)
        : m_socket(socket)
    {
    }

    void readNext()
    {
        auto frame = std::make_shared<Message>();
        // async_read waits for exactly four bytes, however they are split. The frame captured by
        // each handler stays alive until both reads finish.
        boost::asio::async_read(m_socket, frame->lengthBuffer(), [this, frame](boost::system::error_code error, std::size_t) {
            if (error) {
                lengthError = error;
                return;
            }
            // An invalid length stops the chain before its payload is read, so those bytes stay in
            // the socket.
            if (!frame->isLengthValid()) {
                refused = true;
                refusedLength = frame->length();
                return;
            }
            boost::asio::async_read(m_socket, frame->dataBuffer(), [this, frame](boost::system::error_code error, std::size_t) {
                if (error) {
                    payloadError = error;
                    return;
                }
                // A payload that does not parse is stored as an empty pointer, and reading goes
                // on.
                messages.push_back(frame->channelMessage());
                // Each frame starts the next read. The chain ends at the first error or refusal,
                // which leaves the io_context with no work.
                readNext();
            });
        });
    }

    std::vector<std::shared_ptr<HV::ChannelMessage>> messages;
    bool refused = false;
    std::uint32_t refusedLength = 0;
    boost::system::error_code lengthError;
    boost::system::error_code payloadError;

private:
    boost::asio::local::stream_protocol::socket& m_socket;
};

// Sends chunks from a thread of their own, pausing between them so that the
// reader sees them arrive apart, then closes its end.
struct Pipe {
    boost::asio::io_context io;
    boost::asio::local::stream_protocol::socket reading{io};
    boost::asio::local::stream_protocol::socket writing{io};

    // connect_pair yields two connected ends. The writer thread writes to one with blocking writes
    // while the reader runs its reads on io.
    Pipe() { boost::asio::local::connect_pair(reading, writing); }

    void sendAndRead(FrameReader& reader, const std::vector<std::string>& chunks)
    {
        std::thread writer([this, chunks] {
            for (const auto& chunk : chunks) {
                boost::asio::write(writing, boost::asio::buffer(chunk));
                // The pause lets each chunk arrive alone, so reads see partial frames. A single
                // chunk needs no pause.
                if (chunks.size() > 1)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            boost::system::error_code ignored;
            // Shutting the send side gives the reader eof at its next length read, which ends its
            // chain.
            writing.shutdown(boost::asio::socket_base::shutdown_send, ignored);
        });
        reader.readNext();
        // Returns once the reader's chain has ended and no work is left, or after 30 seconds at
        // most.
        io.run_for(std::chrono::seconds(30));
        writer.join();
    }
};

TEST(AsyncAppStreamMessageTest, FramesGluedTogetherOrSplitAcrossReadsArriveWhole)
{
    const std::string stream = frameOf({"ServiceStatus"}, "ConnectionState:Connected,ErrorCode:Success") +
                               frameOf({}, "x") + frameOf({"Broadcast"}, "{\"a\":\"b|c-d\"}");
    std::vector<std::string> split;
    // Chunk sizes run 1, 3, 5, 7, 2, 4, 6, 8, 3, 5, … (size % 7 + 2), so frames are glued and
    // split at many offsets, some inside length fields.
    for (std::size_t offset = 0, size = 1; offset < stream.size(); offset += size, size = size % 7 + 2)
        split.push_back(stream.substr(offset, size));

    // Once as one glued chunk, once split.
    for (const auto& chunks : {std::vector<std::string>{stream}, split}) {
        Pipe pipe;
        FrameReader reader(pipe.reading);
        pipe.sendAndRead(reader, chunks);
        ASSERT_EQ(3u, reader.messages.size()) << chunks.size() << " chunks";
        EXPECT_EQ(Channel{"ServiceStatus"}, reader.messages[0]->channel());
        EXPECT_EQ("ConnectionState:Connected,ErrorCode:Success", reader.messages[0]->message());
        EXPECT_EQ(Channel{""}, reader.messages[1]->channel());
        // The test expects a frame on channel Broadcast to equal HV::broadcastChannel.
        EXPECT_EQ(HV::broadcastChannel, reader.messages[2]->channel());
        // The '|' and '-' inside the body stay in it, since only the channel part is split.
        EXPECT_EQ("{\"a\":\"b|c-d\"}", reader.messages[2]->message());
        // The stream ended between frames, so the last length read met eof.
        EXPECT_EQ(boost::asio::error::eof, reader.lengthError);
    }
}

TEST(AsyncAppStreamMessageTest, LargestFrameIsReadAndOneByteMoreIsRefusedBeforeItsPayload)
{
    // Channel "c" and its '|' take two bytes, so the payload is exactly kMaxLength.
    const std::string body(Message::kMaxLength - 2, 'x');
    const std::string largest = frameOf({"c"}, body);
    ASSERT_EQ(4u + Message::kMaxLength, largest.size());
    // A length field one past the limit, followed by fewer bytes than it names.
    const std::string tooLarge = lengthBytes(Message::kMaxLength + 1) + "c|payload that stays unread";

    Pipe pipe;
    FrameReader reader(pipe.reading);
    pipe.sendAndRead(reader, {largest, tooLarge});
    ASSERT_EQ(1u, reader.messages.size());
    ASSERT_TRUE(reader.messages[0]);
    EXPECT_EQ(body.size(), reader.messages[0]->message().size());
    EXPECT_TRUE(reader.refused);
    EXPECT_EQ(Message::kMaxLength + 1, reader.refusedLength);

    // The refused frame's payload was never read, so it still follows the length field in the
    // socket.
    std::string rest(tooLarge.size() - 4, '\0');
    boost::asio::read(pipe.reading, boost::asio::buffer(rest));
    EXPECT_EQ("c|payload that stays unread", rest);
}

TEST(AsyncAppStreamMessageTest, ZeroLengthFrameIsRefused)
{
    Pipe pipe;
    FrameReader reader(pipe.reading);
    // A zero length sits between two frames. Reading stops there, so the frame with body c is
    // never read.
    pipe.sendAndRead(reader, {frameOf({"a"}, "b") + lengthBytes(0) + frameOf({"a"}, "c")});
    ASSERT_EQ(1u, reader.messages.size());
    EXPECT_EQ("b", reader.messages[0]->message());
    EXPECT_TRUE(reader.refused);
    EXPECT_EQ(0u, reader.refusedLength);
}

} // namespace
