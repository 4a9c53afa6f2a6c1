/*
 * Runs a Receiver and Senders of channel "tray" on one io_context in a private runtime folder,
 * advancing the loop with runUntil and runFor and checking the log lines LogCapture collects. The
 * cases cover either start order, receivers restarted or replaced, frames the receiver refuses or
 * cannot parse, one client at a time, and descriptors left after both ends are destroyed. The raw
 * client writes length-prefixed frames itself to reach the receiver's parsing directly.
 */
#include "HVAsyncAppStreamMessage.h"
#include "HVAsyncLocalPipe.h"
#include "../../async-app-stream/tests/HVPipeTestSupport.h"
#include "../../channel-message/tests/HVLogCapture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace HV::Async::LocalPipe;
using HV::Test::runFor;
using HV::Test::runUntil;
using Channel = std::list<std::string>;

std::shared_ptr<HV::ChannelMessage> status(const std::string& body)
{
    // A status message on the single-name channel "ServiceStatus".
    return std::make_shared<HV::ChannelMessage>(Channel{"ServiceStatus"}, body);
}

std::size_t countContaining(const std::vector<std::string>& lines, const std::string& text)
{
    std::size_t count = 0;
    for (const auto& line : lines)
        count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

std::string lengthBytes(std::uint32_t length)
{
    // Four bytes, least significant first: 10 gives the bytes 10, 0, 0, 0.
    return std::string{static_cast<char>(length), static_cast<char>(length >> 8), static_cast<char>(length >> 16),
                       static_cast<char>(length >> 24)};
}

class LocalPipeTest : public ::testing::Test {
protected:
    std::unique_ptr<Receiver> makeReceiver()
    {
        auto receiver = std::make_unique<Receiver>(m_io, "tray");
        // Every delivered message is kept in arrival order for bodies() and the checks.
        receiver->onMessage([this](std::shared_ptr<HV::ChannelMessage> message) { m_received.push_back(message); });
        return receiver;
    }

    std::vector<std::string> bodies() const
    {
        std::vector<std::string> result;
        for (const auto& message : m_received)
            result.push_back(message->message());
        return result;
    }

    // A client that writes raw bytes into the pipe.
    HV::Pipe::Descriptor rawClient()
    {
        boost::system::error_code error;
        HV::Pipe::Descriptor client;
        // Retries until a receiver listens, using the same path function as the Sender.
        runUntil(m_io, [&]() {
            client = HV::Pipe::connectTo(localPipeName("tray", error), error);
            return client.isValid();
        });
        return client;
    }

    HV::Test::PrivateRuntimeDir m_runtime;
    HV::Test::LogCapture m_log;
    boost::asio::io_context m_io;
    std::vector<std::shared_ptr<HV::ChannelMessage>> m_received;
};

TEST_F(LocalPipeTest, ReceiverFirstThenSender)
{
    auto receiver = makeReceiver();
    // The receiver already listens, so the constructor's own attempt connects.
    Sender sender(m_io, "tray");
    int connected = 0;
    sender.onConnected([&connected]() { ++connected; });
    // The connection made in the constructor calls nothing.
    EXPECT_TRUE(sender.isConnected());

    std::vector<std::string> sent;
    // 200 writes issued back to back, before the loop runs once.
    for (int i = 0; i < 200; ++i) {
        sent.push_back("{\"state\":" + std::to_string(i) + "}");
        sender.sendMessage(status(sent.back()));
    }
    ASSERT_TRUE(runUntil(m_io, [&]() { return m_received.size() == sent.size(); }));
    // All arrive, in the order they were sent.
    EXPECT_EQ(sent, bodies());
    EXPECT_EQ(Channel{"ServiceStatus"}, m_received.front()->channel());
    EXPECT_EQ(0, connected);
}

TEST_F(LocalPipeTest, SenderFirstConnectsOnceTheReceiverIsThere)
{
    Sender sender(m_io, "tray");
    // No receiver yet: the constructor's attempt failed and the one-second retries run.
    EXPECT_FALSE(sender.isConnected());
    int connected = 0;
    sender.onConnected([&]() {
        ++connected;
        sender.sendMessage(status("hello again"));
    });
    // Dropped: nobody to send it to, and not sent later either.
    sender.sendMessage(status("lost"));
    // It keeps trying: a wait for a receiver still starting, no warning.
    EXPECT_TRUE(runUntil(m_io, [&]() {
        // Two such lines mean at least one timed retry after the constructor's attempt; errno 2 is
        // ENOENT, logged at info.
        return countContaining(m_log.messages(log4cplus::INFO_LOG_LEVEL),
                               "Error 2 on connecting to named pipe in tray") >= 2;
    }));
    // The wait produced no warning or error.
    EXPECT_TRUE(m_log.messagesAbove(log4cplus::INFO_LOG_LEVEL).empty());

    auto receiver = makeReceiver();
    ASSERT_TRUE(runUntil(m_io, [&]() { return m_received.size() == 1; }));
    // One onConnected for the one connection made after the receiver appeared.
    EXPECT_EQ(1, connected);
    // "lost", given while not connected, never arrives.
    EXPECT_EQ(std::vector<std::string>{"hello again"}, bodies());
}

TEST_F(LocalPipeTest, ReceiverRestartedInTheMiddle)
{
    auto receiver = makeReceiver();
    Sender sender(m_io, "tray");
    int connected = 0;
    sender.onConnected([&]() {
        ++connected;
        sender.sendMessage(status("after reconnection " + std::to_string(connected)));
    });
    sender.sendMessage(status("first"));
    ASSERT_TRUE(runUntil(m_io, [&]() { return m_received.size() == 1; }));

    for (int round = 1; round <= 2; ++round) {
        // Destroying the receiver ends the stream; the Sender's error handler drops it and tries
        // at once, which fails, so the timed retries begin.
        receiver.reset();
        ASSERT_TRUE(runUntil(m_io, [&]() { return !sender.isConnected(); }));
        // A gap in which the Sender finds no receiver.
        runFor(m_io, std::chrono::milliseconds(300));
        receiver = makeReceiver();
        // Each reconnection fires onConnected once, and the message sent from it arrives.
        ASSERT_TRUE(runUntil(m_io, [&]() { return connected == round && m_received.size() == 1u + round; }));
        EXPECT_EQ("after reconnection " + std::to_string(round), m_received.back()->message());
    }
    // The receiver's end, and the wait for it to come back, are no faults.
    EXPECT_LE(2u, countContaining(m_log.messages(log4cplus::INFO_LOG_LEVEL), "Error in tray"));
    // Both the end and the wait stayed at info level.
    EXPECT_TRUE(m_log.messagesAbove(log4cplus::INFO_LOG_LEVEL).empty());
}

TEST_F(LocalPipeTest, ReceiverDropsAClientThatSendsABadFrameAndServesTheNext)
{
    auto receiver = makeReceiver();
    // Two lengths the receiver refuses; each time it drops the client.
    for (std::uint32_t length : {0u, 67108865u}) {
        SCOPED_TRACE(length);
        HV::Pipe::Descriptor client = rawClient();
        ASSERT_TRUE(client.isValid());
        // Two payload bytes after the header, so the frame body is never complete.
        const std::string frame = lengthBytes(length) + "xx";
        ASSERT_EQ(static_cast<ssize_t>(frame.size()), ::write(client.get(), frame.data(), frame.size()));
        // The receiver closes its end: the client reads the end of the pipe.
        ASSERT_TRUE(runUntil(m_io, [&]() {
            char byte;
            // recv returns 0 once the receiver closed its end; MSG_DONTWAIT keeps the poll from
            // blocking the loop while nothing has come.
            return ::recv(client.get(), &byte, 1, MSG_DONTWAIT) == 0;
        }));
    }

    // Text without a channel is skipped, its warning reads it as a program's
    // text; the connection stays for the next frame.
    HV::Pipe::Descriptor client = rawClient();
    ASSERT_TRUE(client.isValid());
    // Two frames in one write: "abc" fails to parse and is skipped, "Other|body" is delivered.
    const std::string frames = lengthBytes(3) + "abc" + lengthBytes(10) + "Other|body";
    ASSERT_EQ(static_cast<ssize_t>(frames.size()), ::write(client.get(), frames.data(), frames.size()));
    ASSERT_TRUE(runUntil(m_io, [&]() { return m_received.size() == 1; }));
    EXPECT_EQ(Channel{"Other"}, m_received[0]->channel());
    EXPECT_EQ("body", m_received[0]->message());
    // The unparsable frame is warned about once, and the connection stays.
    EXPECT_EQ(1u, countContaining(m_log.messages(log4cplus::WARN_LOG_LEVEL),
                                  "Cannot parse buffer as channel message: abc"));
}

TEST_F(LocalPipeTest, SecondClientWaitsUntilTheFirstLeaves)
{
    auto receiver = makeReceiver();
    auto first = std::make_unique<Sender>(m_io, "tray");
    ASSERT_TRUE(first->isConnected());
    // Gives the receiver time to accept the first client and close its listener.
    runFor(m_io, std::chrono::milliseconds(50));
    Sender second(m_io, "tray");
    // The path is unlinked while the first client is served, so the second's constructor attempt
    // fails.
    EXPECT_FALSE(second.isConnected());
    int connected = 0;
    second.onConnected([&]() {
        ++connected;
        second.sendMessage(status("from the second"));
    });
    // Long enough for at least one timed retry of the second, which still finds no listener.
    runFor(m_io, std::chrono::milliseconds(1200));
    EXPECT_FALSE(second.isConnected());

    // The receiver sees the first leave, listens anew, and the second's next retry connects and
    // sends from onConnected.
    first.reset();
    ASSERT_TRUE(runUntil(m_io, [&]() { return m_received.size() == 1; }));
    EXPECT_EQ(1, connected);
    EXPECT_EQ("from the second", m_received[0]->message());
}

TEST_F(LocalPipeTest, SecondReceiverTakesThePipeWhenTheFirstIsGone)
{
    auto first = makeReceiver();
    std::vector<std::shared_ptr<HV::ChannelMessage>> secondReceived;
    // This receiver cannot take the name lock while the first holds it, so it retries every
    // kRetryPause.
    auto second = std::make_unique<Receiver>(m_io, "tray");
    second->onMessage([&](std::shared_ptr<HV::ChannelMessage> message) { secondReceived.push_back(message); });
    runFor(m_io, std::chrono::milliseconds(100));

    auto sender = std::make_unique<Sender>(m_io, "tray");
    sender->sendMessage(status("to the first"));
    ASSERT_TRUE(runUntil(m_io, [&]() { return m_received.size() == 1; }));
    // Only the lock holder listens, so the second got nothing.
    EXPECT_TRUE(secondReceived.empty());

    // The first's destruction drops its lock and unlinks its socket.
    first.reset();
    sender = std::make_unique<Sender>(m_io, "tray");
    // The new Sender's constructor attempt finds no socket, so the message goes out from
    // onConnected once the second receiver listens.
    sender->onConnected([&]() { sender->sendMessage(status("to the second")); });
    ASSERT_TRUE(runUntil(m_io, [&]() { return secondReceived.size() == 1; }));
    EXPECT_EQ("to the second", secondReceived[0]->message());
}

TEST_F(LocalPipeTest, DestroyedEndsLeaveNoDescriptor)
{
    HV::Test::startReactor(m_io);
    // Counted after the reactor has started, so only descriptors of the two ends make a
    // difference.
    const std::size_t before = HV::Test::openDescriptorCount();
    {
        auto receiver = makeReceiver();
        Sender sender(m_io, "tray");
        sender.sendMessage(status("x"));
        ASSERT_TRUE(runUntil(m_io, [&]() { return m_received.size() == 1; }));
    }
    // Closing may finish on the loop, so the count is awaited rather than read at once.
    EXPECT_TRUE(runUntil(m_io, [&]() { return HV::Test::openDescriptorCount() == before; }));
    EXPECT_EQ(before, HV::Test::openDescriptorCount());
}

} // namespace
