#include "HVSocketListener.h"

#include "../../libs/channel-message/tests/HVLogCapture.h"
#include "HVNonSecureWebSocket.h"
#include "HVTestPorts.h"
#include "HVTestUser.h"
#include "Linux/HVPlatformImpl.h"
#include "HVWebSocketTestSupport.h"

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

// This program's installation holds no certificates, so no TLS connection can
// be served.
const std::string& emptyInstallation()
{
    static const HV::Test::TempDir folder("hv-listener-installation");
    static const bool set = ::setenv("__HV_PRODUCT_INSTALLATION_DIR", folder.path().c_str(), 1) == 0;
    EXPECT_TRUE(set);
    return folder.path();
}

tcp::endpoint at(const char* address, unsigned short port)
{
    return tcp::endpoint(boost::asio::ip::make_address(address), port);
}

class SocketListenerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        emptyInstallation();
        port = HV::Test::freeLoopbackPort(HV::Test::Transport::Tcp);
        ASSERT_NE(port, 0);
    }

    void TearDown() override
    {
        io.run([this] { listener.reset(); });
    }

    void startListener(const char* address, std::chrono::milliseconds pause = 0ms)
    {
        io.run([&] { listener = std::make_unique<HV::SocketListener>(io.context(), at(address, port), pause); });
        restartListener();
    }

    // start() and listen() again, as the service does on each retry.
    void restartListener()
    {
        io.run([&] {
            listener->start();
            listener->listen([this](std::shared_ptr<HV::WebSocket> webSocket) {
                std::lock_guard<std::mutex> lock(mutex);
                events.push_back("connection " + webSocket->identifier());
                accepted.push_back(std::move(webSocket));
            });
        });
    }

    std::vector<std::string> eventsSoFar()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

    std::size_t connections()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return accepted.size();
    }

    // A raw TCP peer from localAddress; its endpoint text.
    std::string connectFrom(tcp::socket& peer, const char* localAddress)
    {
        peer.open(tcp::v4());
        peer.bind(at(localAddress, 0));
        peer.connect(at("127.0.0.1", port));
        std::ostringstream text;
        text << peer.local_endpoint();
        return text.str();
    }

    HV::Test::IoThread io;
    unsigned short port = 0;
    std::unique_ptr<HV::SocketListener> listener;
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<std::shared_ptr<HV::WebSocket>> accepted;
    boost::asio::io_context clientContext;
};

TEST_F(SocketListenerTest, LocalPeersOfThisUserGetPlainWebSockets)
{
    startListener("0.0.0.0");
    ASSERT_TRUE(listener->isValid());

    tcp::socket peer(clientContext);
    const std::string peerEndpoint = connectFrom(peer, "127.0.0.1");
    ASSERT_TRUE(HV::Test::waitFor([&] { return connections() == 1; }));

    std::shared_ptr<HV::WebSocket> webSocket;
    io.run([&] { webSocket = accepted.front(); });
    EXPECT_TRUE(std::dynamic_pointer_cast<HV::NonSecureWebSocket>(webSocket));
    EXPECT_EQ(webSocket->identifier(), peerEndpoint);
    EXPECT_EQ(webSocket->remoteAddress(), "127.0.0.1");

    // The service's end: close-on-exec and without Nagle.
    const int descriptor = HV::Test::socketDescriptor(at("127.0.0.1", port), peer.local_endpoint());
    ASSERT_GE(descriptor, 0);
    EXPECT_TRUE(HV::Test::isCloseOnExec(descriptor));
    EXPECT_TRUE(HV::Test::hasNoDelay(descriptor));
}

// 127.0.0.2 is not this machine's 127.0.0.1: the peer counts as remote and
// needs TLS, which this installation cannot offer; the connection is dropped
// and the listener goes on.
TEST_F(SocketListenerTest, RemotePeersNeedTlsAndAFailedOneDoesNotStopTheListener)
{
    startListener("0.0.0.0");

    tcp::socket remote(clientContext);
    connectFrom(remote, "127.0.0.2");
    char byte;
    boost::system::error_code error;
    boost::asio::read(remote, boost::asio::buffer(&byte, 1), error);
    EXPECT_TRUE(error == boost::asio::error::eof || error == boost::asio::error::connection_reset) << error;
    EXPECT_EQ(connections(), 0u);

    tcp::socket local(clientContext);
    connectFrom(local, "127.0.0.1");
    EXPECT_TRUE(HV::Test::waitFor([&] { return connections() == 1; }));
}

// The pause after an accepted connection is a timer: other work of the I/O
// service runs meanwhile, and the next peer is taken only after the pause.
TEST_F(SocketListenerTest, ThePauseAfterAnAcceptLetsOtherWorkRun)
{
    startListener("127.0.0.1", 700ms);
    tcp::socket first(clientContext), second(clientContext);
    connectFrom(first, "127.0.0.1");
    ASSERT_TRUE(HV::Test::waitFor([&] { return connections() == 1; }));

    boost::asio::steady_timer timer(io.context());
    io.run([&] {
        timer.expires_after(50ms);
        timer.async_wait([this](const boost::system::error_code&) {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back("timer");
        });
    });
    connectFrom(second, "127.0.0.1");
    ASSERT_TRUE(HV::Test::waitFor([&] { return connections() == 2; }));
    const auto seen = eventsSoFar();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1], "timer");
}

TEST_F(SocketListenerTest, StopEndsTheLoopWithoutFurtherConnections)
{
    startListener("127.0.0.1");
    EXPECT_TRUE(listener->isListening());
    io.run([&] { listener->stop(); });
    EXPECT_TRUE(HV::Test::waitFor([&] {
        bool listening = true;
        io.run([&] { listening = listener->isListening(); });
        return !listening;
    }));

    tcp::socket peer(clientContext);
    boost::system::error_code error;
    peer.connect(at("127.0.0.1", port), error);
    EXPECT_EQ(error, boost::asio::error::connection_refused);
    EXPECT_EQ(connections(), 0u);

    // It can start again.
    io.run([&] {
        listener->start();
        listener->listen([this](std::shared_ptr<HV::WebSocket> webSocket) {
            std::lock_guard<std::mutex> lock(mutex);
            accepted.push_back(std::move(webSocket));
        });
    });
    tcp::socket again(clientContext);
    connectFrom(again, "127.0.0.1");
    EXPECT_TRUE(HV::Test::waitFor([&] { return connections() == 1; }));
}

TEST_F(SocketListenerTest, BothEndpointsShareAPortThatNoOtherProgramHolds)
{
    startListener("0.0.0.0");
    HV::SocketListener local(io.context(), at("127.0.0.1", port), 0ms);
    io.run([&] {
        local.start();
        local.listen([](std::shared_ptr<HV::WebSocket>) {});
    });
    EXPECT_TRUE(listener->isListening());
    EXPECT_TRUE(local.isListening());
    io.run([&] { local.stop(); });

    // A port that another program holds (without SO_REUSEPORT) cannot be bound.
    tcp::acceptor other(clientContext, at("127.0.0.1", 0));
    HV::SocketListener taken(io.context(), at("127.0.0.1", other.local_endpoint().port()), 0ms);
    io.run([&] {
        taken.start();
        taken.listen([](std::shared_ptr<HV::WebSocket>) {});
    });
    EXPECT_FALSE(taken.isValid());
    EXPECT_FALSE(taken.isListening());
}

// A bind that failed leaves nothing open: once the other program lets go of
// the port, the next start binds, listens and accepts.
TEST_F(SocketListenerTest, AStartAfterTheOtherProgramLetGoOfThePortServes)
{
    auto other = std::make_unique<tcp::acceptor>(clientContext, at("127.0.0.1", port), false);
    startListener("127.0.0.1");
    EXPECT_FALSE(listener->isValid());
    restartListener();
    EXPECT_FALSE(listener->isValid());
    EXPECT_FALSE(listener->isListening());

    other.reset();
    restartListener();
    EXPECT_TRUE(listener->isValid());
    EXPECT_TRUE(listener->isListening());
    tcp::socket peer(clientContext);
    connectFrom(peer, "127.0.0.1");
    EXPECT_TRUE(HV::Test::waitFor([&] { return connections() == 1; }));

    // A start while it listens keeps the acceptor that serves.
    restartListener();
    EXPECT_TRUE(listener->isListening());
    tcp::socket second(clientContext);
    connectFrom(second, "127.0.0.1");
    EXPECT_TRUE(HV::Test::waitFor([&] { return connections() == 2; }));
}

// A user created for the test connects from 127.0.0.1 through Debian's
// Python client: the listener finds the peer's process by the exact
// connection, sees another owner and drops the connection unanswered.
TEST_F(SocketListenerTest, LocalPeersOfAnotherUserAreRefused)
{
    ASSERT_EQ(::geteuid(), 0u) << "creating a user needs root";
    ASSERT_FALSE(HV::Test::debianPython().empty()) << "Debian's python3-websockets is missing";
    HV::Test::OtherUser user("hvwstest");
    ASSERT_TRUE(user.isCreated()) << user.error();
    HV::Test::LogCapture log;
    startListener("127.0.0.1");

    const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
    const auto refused = HV::Test::runPythonClient(
        {"--url", url, "--send", "abc|hello", "--timeout", "5"}, 30s,
        {"setpriv", "--reuid=" + user.name(), "--regid=" + user.name(), "--clear-groups", "--"});
    ASSERT_TRUE(refused.exitStatus) << refused.error;
    EXPECT_EQ(*refused.exitStatus, 2) << refused.output;
    EXPECT_NE(refused.output.find("refused:"), std::string::npos) << refused.output;
    EXPECT_EQ(connections(), 0u);
    // Refused for its owner, which was found through the exact connection.
    const auto infos = log.messages(log4cplus::INFO_LOG_LEVEL);
    EXPECT_NE(std::find_if(infos.begin(), infos.end(),
                           [&](const std::string& line) {
                               return line.find("Got alien local connection 127.0.0.1:") == 0 &&
                                      line.find(" from " + shortHostName() + "\\" + user.name()) !=
                                          std::string::npos;
                           }),
              infos.end());

    // The same client as this user is taken.
    const auto taken = HV::Test::runPythonClient({"--url", url, "--expect", "0", "--timeout", "1"}, 30s);
    EXPECT_TRUE(HV::Test::waitFor([&] { return connections() == 1; })) << taken.output;
}

} // namespace
