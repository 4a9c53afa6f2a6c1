/*
 * Checks a single WebSocketSession over a plain WebSocket: a test acceptor hands the server socket
 * to a session built on the I/O thread while a RawClient connects from another thread. open
 * completes the handshake, then registers the disconnect counter and a read loop that queues every
 * incoming ChannelMessage under a mutex for nextReceived to take. Session calls run through io.run
 * on the I/O thread. TearDown drops the fixture's reference, closes the client and waits until the
 * session object is destroyed, since a session stays alive while its read is pending.
 */
#include "HVWebSocketSession.h"

#include "../../libs/channel-message/tests/HVLogCapture.h"
#include "HVNonSecureWebSocket.h"
#include "HVWebSocketTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using HV::Test::RawClient;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

class WebSocketSessionTest : public ::testing::Test {
protected:
    // A session lives until its pending read ends: the client goes first,
    // and the I/O thread runs until the session is gone.
    void TearDown() override
    {
        // Watched through a weak pointer: the fixture's reference goes first, and the session dies
        // only after the client's close ends its read.
        std::weak_ptr<HV::WebSocketSession> weak = session;
        io.run([this] { session.reset(); });
        // Closing the client ends the pending read, the last thing keeping the session alive.
        client.reset();
        EXPECT_TRUE(HV::Test::waitFor([&] { return weak.expired(); }));
    }

    // A connected session with a raw client at the other end; every message
    // the session reads is kept (the read loop runs).
    void open(std::chrono::milliseconds inactivityTimeout = 10min)
    {
        HV::Test::ClientOptions options;
        options.port = acceptor.port();
        client = std::make_unique<RawClient>(options);
        // The client opens on its own thread because its handshake cannot finish until the session
        // below accepts it.
        auto connected = std::async(std::launch::async, [this] { return bool(client->open()); });
        auto socket = acceptor.accept();
        ASSERT_TRUE(socket);
        auto accepted = std::make_shared<std::promise<bool>>();
        // accepted is a shared promise so the handshake callback on the I/O thread can report
        // after this lambda returns.
        io.run([&] {
            session = std::make_shared<HV::WebSocketSession>(
                std::make_shared<HV::NonSecureWebSocket>(std::move(*socket)), inactivityTimeout);
            session->onDisconnected([this] { ++disconnections; }); // not connected yet: dropped
            session->asyncAccept(
                [accepted](const HV::HandshakeOutcome& outcome) { accepted->set_value(outcome.isOpen()); });
        });
        // Both sides of the handshake must succeed before reads start.
        ASSERT_TRUE(accepted->get_future().get());
        ASSERT_TRUE(connected.get());
        io.run([this] {
            // Registered again now that the session is connected, so the counter sees its end.
            session->onDisconnected([this] { ++disconnections; });
            session->asyncReadForever([this](std::shared_ptr<HV::ChannelMessage> message) {
                std::lock_guard<std::mutex> lock(mutex);
                received.push_back(message);
            });
        });
    }

    // Takes the oldest received message once one is queued; returns null if none arrives before
    // waitFor gives up.
    std::shared_ptr<HV::ChannelMessage> nextReceived()
    {
        std::shared_ptr<HV::ChannelMessage> message;
        HV::Test::waitFor([&] {
            std::lock_guard<std::mutex> lock(mutex);
            if (received.empty())
                return false;
            message = received.front();
            received.erase(received.begin());
            return true;
        });
        return message;
    }

    bool isConnected()
    {
        bool connected = false;
        // Also false when the fixture no longer holds a session.
        io.run([&] { connected = session && session->isConnected(); });
        return connected;
    }

    HV::Test::LogCapture log;
    HV::Test::IoThread io;
    HV::Test::TestAcceptor acceptor{io};
    std::unique_ptr<RawClient> client;
    std::shared_ptr<HV::WebSocketSession> session;
    std::atomic<int> disconnections{0};
    std::mutex mutex;
    std::vector<std::shared_ptr<HV::ChannelMessage>> received;
};

TEST_F(WebSocketSessionTest, PeerAddressIsAddedToIncomingChannelsAndRemovedFromOutgoingOnes)
{
    open();
    const std::string body = "{\"password\":\"s3cret\",\"verb\":\"call\"}";
    ASSERT_TRUE(client->write("abc|" + body));
    auto message = nextReceived();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->channel(), (std::list<std::string>{"abc", "127.0.0.1"}));
    EXPECT_EQ(message->message(), body);

    // The log shows the channel as sent and the password masked.
    const auto infos = log.messages(log4cplus::INFO_LOG_LEVEL);
    const auto line = std::find_if(infos.begin(), infos.end(), [](const std::string& text) {
        return text.find("WEB SOCKET MESSAGE (") == 0;
    });
    ASSERT_NE(line, infos.end());
    EXPECT_EQ(line->find("s3cret"), std::string::npos) << *line;
    EXPECT_NE(line->find(" in channel [abc] from " + session->identifier()), std::string::npos) << *line;

    io.run([&] { session->asyncWrite(message); });
    std::string reply;
    ASSERT_TRUE(client->read(reply));
    EXPECT_EQ(reply, "abc|" + body);

    // The broadcast channel carries no marker either way.
    ASSERT_TRUE(client->write("Broadcast|hello"));
    message = nextReceived();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->channel(), HV::broadcastChannel);
    io.run([&] { session->asyncWrite(message); });
    ASSERT_TRUE(client->read(reply));
    EXPECT_EQ(reply, "Broadcast|hello");
}

// closeSocket reports nothing itself; the read that then fails reports one end. A later close adds
// none, and a write after the end is refused with an error log line.
TEST_F(WebSocketSessionTest, TheEndIsReportedOnceAndLaterWritesAreRefused)
{
    open();
    // closeSocket alone reports nothing at once; the failing read ends the session.
    io.run([&] { session->closeSocket(); });
    EXPECT_EQ(disconnections, 0);
    EXPECT_TRUE(client->readUntilClosed()) << client->error().message();
    EXPECT_TRUE(HV::Test::waitFor([&] { return disconnections == 1; }));
    EXPECT_FALSE(isConnected());

    io.run([&] {
        session->close();
        session->asyncWrite(std::make_shared<HV::ChannelMessage>(std::list<std::string>{"abc"}, "late"));
    });
    // Still one: close on a session that has ended reports nothing more.
    EXPECT_EQ(disconnections, 1);
    const auto errors = log.messages(log4cplus::ERROR_LOG_LEVEL);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "Attempt to send message to disconnected session"),
              errors.end());
}

// Text without the '|' separator is no channel message: the session closes the connection and
// reports its end once.
TEST_F(WebSocketSessionTest, TextThatIsNoChannelMessageEndsTheSession)
{
    open();
    ASSERT_TRUE(client->write("no separator"));
    EXPECT_TRUE(client->readUntilClosed()) << client->error().message();
    EXPECT_TRUE(HV::Test::waitFor([&] { return disconnections == 1; }));
}

// With a 3 s timeout, writes every 100 ms for 3.5 s keep the session open; once they stop, the
// timeout closes it and its end is reported once.
TEST_F(WebSocketSessionTest, IdleSessionsCloseAndTrafficKeepsThemOpen)
{
    // Traffic every 100 ms for longer than the time-out: a loaded machine may
    // delay one message by much, not by a whole time-out.
    const auto timeout = 3s;
    open(timeout);
    const auto begin = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - begin < timeout + 500ms) {
        ASSERT_TRUE(client->write("abc|tick"));
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(isConnected());
    EXPECT_EQ(disconnections, 0);

    EXPECT_TRUE(client->readUntilClosed()) << client->error().message();
    EXPECT_TRUE(HV::Test::waitFor([&] { return disconnections == 1; }));
}

// Dropping the fixture's reference leaves the session alive while its read is pending; the
// client's close ends the read, the end is reported and the session is freed.
TEST_F(WebSocketSessionTest, ASessionLivesUntilItsPendingReadCompletes)
{
    open();
    std::weak_ptr<HV::WebSocketSession> weak = session;
    io.run([&] { session.reset(); });
    EXPECT_FALSE(weak.expired());

    client->close();
    EXPECT_TRUE(HV::Test::waitFor([&] { return weak.expired(); }));
    EXPECT_EQ(disconnections, 1);
}

} // namespace
