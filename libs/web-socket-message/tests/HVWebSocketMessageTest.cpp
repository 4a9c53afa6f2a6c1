/*
 * Tests WebSocketMessage in both directions: the wire text it writes, the opcode and size checks
 * that gate parsing, parsing of payloads spread over several buffer blocks with masked warnings,
 * and a real loopback WebSocket exchange through Beast.
 */
#include "HVWebSocketMessage.h"
#include "../../channel-message/tests/HVLogCapture.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include <iterator>
#include <list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using HV::WebSocketMessage;
using Channel = std::list<std::string>;

// Appends text to the receive buffer in pieces of chunk bytes, each in a block of its own.
void receive(WebSocketMessage& message, const std::string& text, std::size_t chunk, WebSocketMessage::Opcode opcode)
{
    for (std::size_t offset = 0; offset < text.size(); offset += chunk) {
        const std::size_t size = std::min(chunk, text.size() - offset);
        // buffer_copy returns the number of bytes copied, and commit makes exactly that many
        // readable; 2,416 bytes at 700 arrive as 700, 700, 700 and 316.
        message.readBuffer().commit(
            boost::asio::buffer_copy(message.readBuffer().prepare(size), boost::asio::buffer(text.data() + offset, size)));
    }
    message.opcode() = opcode;
}

std::size_t blockCount(const WebSocketMessage& message)
{
    // data() yields one buffer per block holding readable bytes, so its length counts the blocks.
    const auto data = message.readBuffer().data();
    return static_cast<std::size_t>(
        std::distance(boost::asio::buffer_sequence_begin(data), boost::asio::buffer_sequence_end(data)));
}

TEST(WebSocketMessageTest, WritesChannelTextSeparatorAndBodyWithoutPrefix)
{
    const WebSocketMessage message(std::make_shared<HV::ChannelMessage>(Channel{"page", "tab"}, "{\"a\":1}"));
    EXPECT_EQ("page-tab|{\"a\":1}", boost::beast::buffers_to_string(message.buffers()));
    // A sending holder has read nothing, so it reports no text data and parses to nothing.
    EXPECT_FALSE(message.hasTextData());
    EXPECT_FALSE(message.channelMessage(HV::LogHead::Kind::Page));
}

TEST(WebSocketMessageTest, OnlyTextWithDataIsParsed)
{
    HV::Test::LogCapture log;
    struct Case {
        WebSocketMessage::Opcode opcode;
        std::string payload;
        bool hasText;
    };
    for (const auto& c : std::vector<Case>{{WebSocketMessage::Opcode::Text, "a|b", true},
                                           {WebSocketMessage::Opcode::Binary, "a|b", false},
                                           {WebSocketMessage::Opcode::Text, "", false},
                                           {WebSocketMessage::Opcode::None, "a|b", false}}) {
        WebSocketMessage message;
        receive(message, c.payload, 1024, c.opcode);
        EXPECT_EQ(c.hasText, message.hasTextData()) << message.opcode() << " " << c.payload;
        EXPECT_EQ(c.hasText, message.channelMessage(HV::LogHead::Kind::Page) != nullptr);
    }
    // Binary, empty and None payloads are refused before any parse, so nothing above debug is
    // logged.
    EXPECT_TRUE(log.messagesAbove(log4cplus::DEBUG_LOG_LEVEL).empty());
}

TEST(WebSocketMessageTest, ParsesAcrossBlocksAndWarnsWithTheWholePayload)
{
    HV::Test::LogCapture log;
    const std::string channel(900, 'c');
    // The body itself holds '|' and '-', so a parse must split only at the first '|' and keep the
    // body whole.
    const std::string body = "{\"x\":\"" + std::string(1500, 'b') + "|-\"}";

    WebSocketMessage message;
    receive(message, channel + "-tail|" + body, 700, WebSocketMessage::Opcode::Text);
    // More than two blocks proves that the channel and the body are read across block boundaries.
    ASSERT_GT(blockCount(message), 2u);
    const auto parsed = message.channelMessage(HV::LogHead::Kind::Page);
    ASSERT_TRUE(parsed);
    EXPECT_EQ((Channel{channel, "tail"}), parsed->channel());
    EXPECT_EQ(body, parsed->message());

    WebSocketMessage refused;
    // Without a '|' this is no channel message; the single warning shows the whole payload with
    // the password value masked as "*".
    const std::string text = "{\"password\":\"secret\",\"z\":\"" + std::string(1500, 'z') + "\"}";
    receive(refused, text, 700, WebSocketMessage::Opcode::Text);
    ASSERT_GT(blockCount(refused), 1u);
    EXPECT_FALSE(refused.channelMessage(HV::LogHead::Kind::Page));
    const auto warnings = log.messages(log4cplus::WARN_LOG_LEVEL);
    ASSERT_EQ(1u, warnings.size());
    EXPECT_EQ("Cannot parse buffer as channel message: {\"password\":\"*\",\"z\":\"" + std::string(1500, 'z') + "\"}",
              warnings[0]);
}

// A real WebSocket read: the receive buffer and opcode work as Beast fills them.
TEST(WebSocketMessageTest, ReadFromARealWebSocket)
{
    namespace websocket = boost::beast::websocket;
    using boost::asio::ip::tcp;
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();

    // The client runs on its own thread because the synchronous accept and reads below block this
    // one.
    std::thread client([port] {
        boost::asio::io_context clientIo;
        websocket::stream<tcp::socket> ws(clientIo);
        ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        ws.handshake("127.0.0.1", "/");
        const WebSocketMessage out(std::make_shared<HV::ChannelMessage>(Channel{"page"}, "{\"a\":\"b\"}"));
        ws.text(true);
        ws.write(out.buffers());
        ws.binary(true);
        ws.write(boost::asio::buffer(std::string("page|binary")));
        boost::system::error_code ignored;
        ws.close(websocket::close_code::normal, ignored);
    });

    websocket::stream<tcp::socket> ws(acceptor.accept());
    ws.accept();
    std::vector<std::unique_ptr<WebSocketMessage>> received;
    for (int i = 0; i < 2; ++i) {
        auto message = std::make_unique<WebSocketMessage>();
        ws.read(message->readBuffer());
        // Beast does not set the holder's opcode, so it is taken from got_text after each read.
        message->opcode() = ws.got_text() ? WebSocketMessage::Opcode::Text : WebSocketMessage::Opcode::Binary;
        received.push_back(std::move(message));
    }
    boost::system::error_code closed;
    boost::beast::flat_buffer rest;
    // Reading after the peer's close reports websocket::error::closed, which confirms that no
    // third message arrived.
    ws.read(rest, closed);
    client.join();

    EXPECT_EQ(websocket::error::closed, closed);
    const auto text = received[0]->channelMessage(HV::LogHead::Kind::Page);
    ASSERT_TRUE(text);
    EXPECT_EQ(Channel{"page"}, text->channel());
    EXPECT_EQ("{\"a\":\"b\"}", text->message());
    EXPECT_EQ(WebSocketMessage::Opcode::Binary, received[1]->opcode());
    // A binary frame yields no channel message even though its text has a channel-message shape.
    EXPECT_FALSE(received[1]->channelMessage(HV::LogHead::Kind::Page));
}

} // namespace
