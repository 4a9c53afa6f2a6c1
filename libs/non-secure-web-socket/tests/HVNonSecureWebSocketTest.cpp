/*
 * Tests NonSecureWebSocket end to end over loopback. The fixture owns an IoThread and a
 * TestAcceptor. accept() hands each accepted socket to a new server-side NonSecureWebSocket with
 * the given handshake time-out, while a connect function drives the other end. The tests cover
 * message exchange and ordering, origin checks, silent refusals and time-outs, read size limits,
 * close, write-queue limits, what gets logged when a page ends, and bounded client connect
 * failures. Callback state is read inside io.run and polled with waitFor.
 */
#include "HVNonSecureWebSocket.h"

#include "HVWebSocketTestSupport.h"
#include "../../channel-message/tests/HVLogCapture.h"

#include <boost/asio/write.hpp>
#include <boost/beast/websocket/error.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using HV::Test::ClientOptions;
using HV::Test::RawClient;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

// Builds a message from a channel path and a body; on the wire it is framed as the channel, then
// '|', then the body, as the "abc|" checks below show.
std::shared_ptr<HV::ChannelMessage> message(std::list<std::string> channel, std::string body)
{
    return std::make_shared<HV::ChannelMessage>(std::move(channel), std::move(body));
}

class NonSecureWebSocketTest : public ::testing::Test {
protected:
    // A server-side WebSocket with handshake time-out timeout, opened by
    // connect (run meanwhile on another thread).
    HV::Test::AcceptOutcome accept(const std::function<bool()>& connect, std::chrono::milliseconds timeout = 10s)
    {
        // The factory sets the handshake time-out before the handshake starts, so a short time-out
        // also bounds refused or silent peers.
        return HV::Test::acceptWhileConnecting(
            io, acceptor,
            [timeout](tcp::socket&& socket) {
                auto webSocket = std::make_shared<HV::NonSecureWebSocket>(std::move(socket));
                webSocket->setHandshakeTimeout(timeout);
                return webSocket;
            },
            connect);
    }

    // A raw client opened against a fresh server WebSocket.
    std::shared_ptr<HV::WebSocket> acceptRaw(RawClient& client, std::chrono::milliseconds timeout = 10s)
    {
        // Both flags are checked separately, so a failure report tells whether the server refused
        // or the client could not open.
        auto outcome = accept([&] { return bool(client.open()); }, timeout);
        EXPECT_TRUE(outcome.accepted);
        EXPECT_TRUE(outcome.connected) << client.error().message();
        // Returns nullptr unless both sides succeeded, so callers can stop with
        // ASSERT_TRUE(server).
        return outcome.accepted && outcome.connected ? outcome.server : nullptr;
    }

    // Client options aimed at this fixture's acceptor port, with every other field left at its
    // default.
    ClientOptions options()
    {
        ClientOptions result;
        result.port = acceptor.port();
        return result;
    }

    // io is declared before acceptor, so it is constructed first (the acceptor is built from it)
    // and destroyed last.
    HV::Test::IoThread io;
    HV::Test::TestAcceptor acceptor{io};
};

TEST_F(NonSecureWebSocketTest, ClientAndServerExchangeMessagesInOrder)
{
    // A client that has not connected has no identifier yet and reports itself closed.
    auto client = std::make_shared<HV::NonSecureWebSocket>(io.context());
    EXPECT_TRUE(client->identifier().empty());
    EXPECT_TRUE(client->isClosed());

    auto outcome = accept([&] { return client->connect("127.0.0.1", acceptor.port(), "/"); });
    ASSERT_TRUE(outcome.accepted);
    ASSERT_TRUE(outcome.connected);
    auto server = outcome.server;
    // The client's identifier is "address:port" of the server it reached.
    EXPECT_EQ(client->identifier(), "127.0.0.1:" + std::to_string(acceptor.port()));
    EXPECT_EQ(server->remoteAddress(), "127.0.0.1");
    EXPECT_FALSE(server->isClosed());
    EXPECT_FALSE(client->isClosed());

    // The client's end of the connection: close-on-exec and without Nagle.
    const auto& peer = server->identifier();
    const tcp::endpoint clientEnd(boost::asio::ip::make_address("127.0.0.1"),
                                  static_cast<unsigned short>(std::stoi(peer.substr(peer.rfind(':') + 1))));
    const int descriptor = HV::Test::socketDescriptor(
        clientEnd, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), acceptor.port()));
    ASSERT_GE(descriptor, 0);
    EXPECT_TRUE(HV::Test::isCloseOnExec(descriptor));
    EXPECT_TRUE(HV::Test::hasNoDelay(descriptor));

    // Two writes in a row arrive in order; a read gets the channel and body.
    std::vector<bool> sent;
    // Both writes are queued in one io.run without waiting for the first callback, so the order of
    // arrival shows the queue keeps order.
    io.run([&] {
        server->asyncWrite(message({"abc", "127.0.0.1"}, "first"), [&](bool ok) { sent.push_back(ok); });
        server->asyncWrite(message({"abc"}, "second"), [&](bool ok) { sent.push_back(ok); });
    });
    const std::list<std::string> channels[] = {{"abc", "127.0.0.1"}, {"abc"}};
    const char* bodies[] = {"first", "second"};
    for (int i = 0; i < 2; ++i) {
        auto received = HV::Test::readOn(io, client);
        ASSERT_TRUE(received && *received);
        EXPECT_EQ((*received)->channel(), channels[i]);
        EXPECT_EQ((*received)->message(), bodies[i]);
    }
    // The callbacks are checked inside io.run, and waitFor polls until both have fired.
    EXPECT_TRUE(HV::Test::waitFor([&] {
        bool done = false;
        io.run([&] { done = sent.size() == 2; });
        return done;
    }));
    EXPECT_EQ(sent, (std::vector<bool>{true, true}));

    // The reverse direction is checked too, with a two-level channel and a body that holds
    // '|'-free JSON.
    ASSERT_EQ(HV::Test::writeOn(io, client, message({"x", "y"}, "{\"a\":1}")), true);
    auto received = HV::Test::readOn(io, server);
    ASSERT_TRUE(received && *received);
    EXPECT_EQ((*received)->channel(), (std::list<std::string>{"x", "y"}));
    EXPECT_EQ((*received)->message(), "{\"a\":1}");
}

TEST_F(NonSecureWebSocketTest, UpgradeRequestsAreCheckedForTheirOrigin)
{
    struct Case {
        boost::optional<std::string> origin;
        bool accepted;
    };
    // Origins without a header and with browser-extension schemes are accepted. Other web origins
    // and an empty origin are refused. The upper-case scheme shows the match is case-sensitive.
    const std::vector<Case> cases = {
        {boost::none, true},
        {HV::Test::testExtensionOrigin(), true},
        {std::string("moz-extension://d1e2"), true},
        {std::string("safari-extension://x"), true},
        {std::string("https://example.com"), false},
        {std::string(""), false},
        {std::string("MOZ-EXTENSION://d1e2"), false},
    };
    for (const auto& c : cases) {
        auto clientOptions = options();
        clientOptions.origin = c.origin;
        RawClient client(clientOptions, 5s);
        auto outcome = accept([&] { return bool(client.open()); });
        // Both flags must match, so a refused origin must also make the client's open fail.
        EXPECT_EQ(outcome.accepted, c.accepted) << (c.origin ? *c.origin : "(none)");
        EXPECT_EQ(outcome.connected, c.accepted) << (c.origin ? *c.origin : "(none)");
    }
}

TEST_F(NonSecureWebSocketTest, RefusalsWriteNoResponseAndSilentPeersTimeOut)
{
    // A plain GET without "Connection: upgrade": refused without any reply.
    {
        boost::asio::io_context context;
        tcp::socket peer(context);
        auto outcome = accept(
            [&] {
                // The request lacks an Upgrade header, so the server must not answer it as a
                // WebSocket handshake.
                peer.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), acceptor.port()));
                boost::asio::write(peer, boost::asio::buffer(std::string("GET / HTTP/1.1\r\nHost: a\r\n\r\n")));
                return true;
            },
            2s);
        EXPECT_FALSE(outcome.accepted);
        char reply[64];
        boost::system::error_code error;
        // Zero bytes read, ending in eof or reset, means the refusal wrote no HTTP response.
        EXPECT_EQ(peer.read_some(boost::asio::buffer(reply), error), 0u);
        EXPECT_TRUE(error == boost::asio::error::eof || error == boost::asio::error::connection_reset) << error;
    }
    // A peer that connects and sends nothing, or half a request, is dropped
    // once the handshake time-out has passed.
    for (const std::string sent : {"", "GET / HTTP/1.1\r\nHost: a\r\n"}) {
        boost::asio::io_context context;
        tcp::socket peer(context);
        auto outcome = accept(
            [&] {
                peer.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), acceptor.port()));
                boost::asio::write(peer, boost::asio::buffer(sent));
                return true;
            },
            200ms);
        EXPECT_FALSE(outcome.accepted) << sent;
    }
}

TEST_F(NonSecureWebSocketTest, ReadsRefuseBinaryAndMalformedMessagesButKeepTheConnection)
{
    RawClient client(options());
    auto server = acceptRaw(client);
    ASSERT_TRUE(server);

    // The second argument sends a binary frame; the read completes with a null message instead of
    // failing to complete.
    ASSERT_TRUE(client.write("abc|binary", true));
    auto received = HV::Test::readOn(io, server);
    ASSERT_TRUE(received);
    EXPECT_FALSE(*received);

    // One text has no '|' separator and the other has an empty body; both read as null messages.
    for (const std::string text : {"no separator", "abc|"}) {
        ASSERT_TRUE(client.write(text));
        received = HV::Test::readOn(io, server);
        ASSERT_TRUE(received);
        EXPECT_FALSE(*received) << text;
    }

    // A valid message after three refused ones still arrives, so the refusals did not close the
    // connection.
    ASSERT_TRUE(client.write("abc|still open"));
    received = HV::Test::readOn(io, server);
    ASSERT_TRUE(received && *received);
    EXPECT_EQ((*received)->message(), "still open");
    EXPECT_FALSE(server->isClosed());
}

// The server side reads what a page may send, the client side what a remote
// service relays from its engines (64 MiB). One byte more fails the read, and
// the reader closes the connection with the code "too big".
TEST_F(NonSecureWebSocketTest, ReadsAreBoundedByTheirSide)
{
    {
        SCOPED_TRACE("server side");
        RawClient client(options(), 60s);
        auto server = acceptRaw(client);
        ASSERT_TRUE(server);
        // "big|" adds 4 bytes, so the text is exactly kPageMessageLimit long and carries a body of
        // kPageMessageLimit - 4 bytes.
        std::string text = "big|" + std::string(HV::WebSocket::kPageMessageLimit - 4, 'x');
        // The read is started before the write, so the server is already waiting when the large
        // frame arrives.
        auto received = HV::Test::startRead(io, server);
        ASSERT_TRUE(client.write(text));
        ASSERT_EQ(received.wait_for(60s), std::future_status::ready);
        auto message = received.get();
        ASSERT_TRUE(message);
        EXPECT_EQ(message->message().size(), HV::WebSocket::kPageMessageLimit - 4);

        // The text is now kPageMessageLimit + 1 bytes, one over the limit.
        text += 'x';
        received = HV::Test::startRead(io, server);
        client.write(text);
        // The close frame comes first; the end of the TCP connection may then
        // find the rest of the message unread and reset it.
        client.readUntilClosed();
        // The client reports the close code the server sent.
        EXPECT_EQ(client.closeReason().code, boost::beast::websocket::close_code::too_big) << client.error().message();
        ASSERT_EQ(received.wait_for(60s), std::future_status::ready);
        EXPECT_FALSE(received.get());
    }
    {
        SCOPED_TRACE("client side");
        auto client = std::make_shared<HV::NonSecureWebSocket>(io.context());
        auto outcome = accept([&] { return client->connect("127.0.0.1", acceptor.port(), "/"); });
        ASSERT_TRUE(outcome.accepted && outcome.connected);
        // With the channel "big" and its separator taking 4 bytes, the framed text is exactly
        // kMessageLimit long.
        std::string body(HV::WebSocket::kMessageLimit - 4, 'x');
        auto received = HV::Test::startRead(io, client);
        ASSERT_EQ(HV::Test::writeOn(io, outcome.server, message({"big"}, body), 60s), true);
        ASSERT_EQ(received.wait_for(60s), std::future_status::ready);
        auto message = received.get();
        ASSERT_TRUE(message);
        EXPECT_EQ(message->message().size(), body.size());

        body += 'x';
        received = HV::Test::startRead(io, client);
        // ::message names the helper, because the local variable message hides it here.
        HV::Test::writeOn(io, outcome.server, ::message({"big"}, body), 60s);
        ASSERT_EQ(received.wait_for(60s), std::future_status::ready);
        // On the client side, one byte over kMessageLimit also yields a null message.
        EXPECT_FALSE(received.get());
    }
}

TEST_F(NonSecureWebSocketTest, CloseSendsACloseFrameOnceAndStopsWrites)
{
    RawClient client(options());
    auto server = acceptRaw(client);
    ASSERT_TRUE(server);

    // pendingRead starts non-null, so the later EXPECT_FALSE proves the read's callback replaced
    // it with null.
    std::shared_ptr<HV::ChannelMessage> pendingRead = message({"unset"}, "unset");
    bool readDone = false;
    io.run([&] {
        server->asyncRead([&](std::shared_ptr<HV::ChannelMessage> m) {
            pendingRead = m;
            readDone = true;
        });
        // Calling close twice checks that the second call adds nothing: the client still sees one
        // clean close.
        server->close();
        server->close();
    });
    EXPECT_TRUE(server->isClosed());
    EXPECT_TRUE(client.readUntilClosed()) << client.error().message();

    // The pending read ends without a message once the handshake is done.
    EXPECT_TRUE(HV::Test::waitFor([&] {
        bool done = false;
        io.run([&] { done = readDone; });
        return done;
    }));
    EXPECT_FALSE(pendingRead);

    // A write after close reports false.
    EXPECT_EQ(HV::Test::writeOn(io, server, message({"abc"}, "late")), false);
}

// A peer that does not read: a write that takes what waits for it past the
// limit, in bytes or in number of messages, ends the writes that wait and
// closes the connection with the code "policy error". One message over the
// byte limit still goes. Every write calls back exactly once, the ones that
// waited with false.
TEST_F(NonSecureWebSocketTest, WritesPastTheQueueLimitCloseTheConnection)
{
    struct Case {
        const char* name;
        HV::Async::Budget::Bound limit;
        std::size_t bodySize;
        std::size_t writes;
    };
    const std::size_t byteLimit = 64 * 1024;
    // In the bytes case, 15 of the 16 writes of 8 KiB wait, about 120 KiB against the 64 KiB
    // bound. In the count case, 99 of the 100 writes wait against the bound of 64.
    for (const Case& test : {Case{"bytes", {byteLimit, 65536}, 8 * 1024, 16}, Case{"count", {16 << 20, 64}, 56, 100}}) {
        SCOPED_TRACE(test.name);
        RawClient client(options());
        auto server = acceptRaw(client);
        ASSERT_TRUE(server);
        io.run([&] { server->setWriteQueueLimit(test.limit); });
        // This message is twice byteLimit, so it exceeds the byte bound by itself, yet it must
        // still be delivered while nothing else waits.
        const std::string big(2 * byteLimit, 'b');
        ASSERT_EQ(HV::Test::writeOn(io, server, message({"abc"}, big)), true);
        std::string text;
        ASSERT_TRUE(client.read(text));
        EXPECT_EQ(text, "abc|" + big);

        // Written at once: all but the first wait in the queue, whatever the
        // kernel's buffers take.
        const std::string body(test.bodySize, 'x');
        std::vector<int> calls(test.writes, 0);
        std::vector<int> results(test.writes, -1);
        io.run([&] {
            for (std::size_t i = 0; i < test.writes; ++i)
                server->asyncWrite(message({"abc"}, body), [&calls, &results, i](bool ok) {
                    ++calls[i];
                    results[i] = ok;
                });
        });
        EXPECT_TRUE(HV::Test::waitFor([&] {
            bool done = false;
            io.run([&] { done = std::count(calls.begin(), calls.end(), 0) == 0; });
            return done;
        }));
        io.run([&] {
            EXPECT_EQ(std::count(calls.begin(), calls.end(), 1), static_cast<long>(test.writes));
            // Only the first write, which was already under way, succeeds; the client reads its
            // body at 469.
            EXPECT_EQ(results.front(), 1);
            EXPECT_EQ(std::count(results.begin() + 1, results.end(), 0), static_cast<long>(test.writes - 1));
            EXPECT_TRUE(server->isClosed());
        });
        ASSERT_TRUE(client.read(text));
        EXPECT_EQ(text, "abc|" + body);
        EXPECT_TRUE(client.readUntilClosed()) << client.error().message();
        EXPECT_EQ(client.closeReason().code, boost::beast::websocket::close_code::policy_error);
        // No write that waited is sent, nor called back twice later.
        std::this_thread::sleep_for(100ms);
        io.run([&] { EXPECT_EQ(std::count(calls.begin(), calls.end(), 1), static_cast<long>(test.writes)); });
    }
}

// Writes that wait when the connection is closed fail, each calling back
// exactly once: the first because the connection is closed, the others
// because that failure ends the queue.
TEST_F(NonSecureWebSocketTest, WritesWaitingAtCloseEachCallBackOnce)
{
    RawClient client(options());
    auto server = acceptRaw(client);
    ASSERT_TRUE(server);
    const std::size_t writes = 4;
    std::vector<int> calls(writes, 0);
    std::vector<int> results(writes, -1);
    io.run([&] {
        for (std::size_t i = 0; i < writes; ++i)
            server->asyncWrite(message({"abc"}, "m" + std::to_string(i)), [&calls, &results, i](bool ok) {
                ++calls[i];
                results[i] = ok;
            });
        // close is issued in the same io.run as the four writes, so all four are still queued when
        // it runs.
        server->close();
    });
    EXPECT_TRUE(client.readUntilClosed()) << client.error().message();
    EXPECT_TRUE(HV::Test::waitFor([&] {
        bool done = false;
        io.run([&] { done = std::count(calls.begin(), calls.end(), 0) == 0; });
        return done;
    }));
    std::this_thread::sleep_for(100ms);
    io.run([&] {
        EXPECT_EQ(std::count(calls.begin(), calls.end(), 1), static_cast<long>(writes));
        // Only writes 1 to 3 are checked for false; the first may already have been sent before
        // close.
        EXPECT_EQ(std::count(results.begin() + 1, results.end(), 0), static_cast<long>(writes - 1));
    });
}

TEST_F(NonSecureWebSocketTest, PeerCloseEndsTheReadAndDestroyingResetsTheConnection)
{
    {
        RawClient client(options());
        auto server = acceptRaw(client);
        ASSERT_TRUE(server);
        auto received = HV::Test::startRead(io, server);
        // A clean client close must end the server's pending read with a null message and mark the
        // server closed.
        client.close();
        EXPECT_FALSE(client.error()) << client.error().message();
        ASSERT_EQ(received.wait_for(30s), std::future_status::ready);
        EXPECT_FALSE(received.get());
        EXPECT_TRUE(server->isClosed());
    }
    {
        RawClient client(options());
        auto server = acceptRaw(client);
        ASSERT_TRUE(server);
        // Dropping the last reference on the io thread runs the destructor, whose close with
        // linger 0 makes the client see connection_reset rather than a close frame.
        io.run([&] { server.reset(); });
        EXPECT_FALSE(client.readUntilClosed());
        EXPECT_EQ(client.error(), boost::asio::error::connection_reset) << client.error().message();
    }
}

// A page's end, by a close frame or by the end of its stream, also in the
// middle of a message, is the connection's end and logged as such (INFO), as
// are the writes its closing refuses; a message refused is an error. Neither
// line shows a byte of the message.
TEST_F(NonSecureWebSocketTest, APagesEndIsNoErrorButARefusedMessageIs)
{
    struct Case {
        const char* name;
        std::function<void(std::unique_ptr<RawClient>&)> page;
        log4cplus::LogLevel level;
    };
    // Each case ends the page in a different way. Only the binary message is expected at ERROR
    // level; every other ending is expected at INFO.
    const Case cases[] = {
        {"a close frame", [](std::unique_ptr<RawClient>& page) { page->close(); }, log4cplus::INFO_LOG_LEVEL},
        {"a binary message", [](std::unique_ptr<RawClient>& page) { EXPECT_TRUE(page->write("abc|x", true)); },
         log4cplus::ERROR_LOG_LEVEL},
        {"the stream's end", [](std::unique_ptr<RawClient>& page) { page.reset(); }, log4cplus::INFO_LOG_LEVEL},
        {"the stream's end within a frame",
         [](std::unique_ptr<RawClient>& page) { EXPECT_TRUE(page->writeCut("abc|x:Pw9@h", 9)); },
         log4cplus::INFO_LOG_LEVEL},
        {"a close frame within a message",
         [](std::unique_ptr<RawClient>& page) {
             EXPECT_TRUE(page->writePart("abc|x:Pw9", false));
             page->close();
         },
         log4cplus::INFO_LOG_LEVEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HV::Test::LogCapture log;
        auto page = std::make_unique<RawClient>(options());
        auto server = acceptRaw(*page);
        ASSERT_TRUE(server);
        auto received = HV::Test::startRead(io, server);
        c.page(page);
        ASSERT_EQ(received.wait_for(30s), std::future_status::ready);
        EXPECT_FALSE(received.get());
        // Only when the page ended is a later write tried, and it must be refused.
        if (c.level == log4cplus::INFO_LOG_LEVEL) {
            std::promise<bool> written;
            io.run([&] { server->asyncWrite(message({"abc"}, "late"), [&written](bool ok) { written.set_value(ok); }); });
            EXPECT_FALSE(written.get_future().get());
        }
        const auto lines = log.messages(c.level);
        // rfind with position 0 tests for a prefix, so exactly one logged line must start with the
        // read-error text.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) {
                                    return line.rfind("Error on reading from web socket ", 0) == 0;
                                }),
                  1);
        // No line may contain "abc|", so neither the channel nor the body of a message reaches the
        // log.
        for (const std::string& line : lines)
            EXPECT_EQ(line.find("abc|"), std::string::npos) << line;
        // Nothing may be logged above the case's level, so an ended page never produces an error
        // line.
        EXPECT_EQ(log.messagesAbove(c.level), std::vector<std::string>{});
        // The server is destroyed on the io thread before the next case's log capture starts.
        io.run([&] { server.reset(); });
    }
}

TEST_F(NonSecureWebSocketTest, ClientConnectFailuresAreBounded)
{
    auto client = std::make_shared<HV::NonSecureWebSocket>(io.context());
    // A host name makes connect throw, while a port that refuses the connection (below) makes it
    // return false.
    EXPECT_THROW(client->connect("localhost", acceptor.port(), "/"), boost::system::system_error);

    // Nothing listens on the port of a closed acceptor.
    unsigned short unused = 0;
    {
        HV::Test::TestAcceptor closed(io);
        // The port comes from an acceptor that is destroyed again, so nothing listens on it
        // afterwards.
        unused = closed.port();
    }
    EXPECT_FALSE(client->connect("127.0.0.1", unused, "/"));

    // A server that takes the connection but never answers the handshake.
    auto silent = std::make_shared<HV::NonSecureWebSocket>(io.context());
    silent->setHandshakeTimeout(300ms);
    // connect blocks until the handshake finishes or the 300 ms time-out passes, so it runs on
    // another thread while this thread accepts.
    auto connected = std::async(std::launch::async, [&] { return silent->connect("127.0.0.1", acceptor.port(), "/"); });
    // The accepted socket is kept open but never answers, so only the handshake time-out can end
    // connect.
    auto socket = acceptor.accept();
    ASSERT_TRUE(socket);
    ASSERT_EQ(connected.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(connected.get());
    // A timed-out connect leaves the socket closed.
    EXPECT_TRUE(silent->isClosed());
}

} // namespace
