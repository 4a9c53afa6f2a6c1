// The client-address sources against the registry store and the real TCP
// table of a network namespace of the test's own, with real connections to
// the ICA ports 2598 and 1494 from loopback addresses of the test; the
// VDI-session manager against a real TLS WebSocket server on port 8083.

#include "HVICAClient.h"
#include "HVPrivateNetwork.h"
#include "HVRegistry.h"
#include "HVServiceTestSupport.h"
#include "HVTestChildProcess.h"
#include "HVTestFiles.h"
#include "HVTestTempDir.h"
#include "HVTestWait.h"
#include "HVVDISessionManager.h"
#include "HVVMWareClient.h"
#include "HVSecureWebSocket.h"
#include "HVWebSocketTestSupport.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <list>
#include <mutex>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using boost::asio::ip::tcp;
using HV::Registry::Scope;
using namespace std::chrono_literals;

using HV::Test::g_privateNetwork;
// No predefined address: the search goes on to Citrix and VMware.
const int g_auto = ::setenv("HV_SOFTPHONE_VDI_REMOTE_IP", "auto", 1);

const std::string kConnectionKey = "SOFTWARE\\Citrix\\Ica\\Session\\3\\Connection";

// The files that work opens, as strace attached to the thread that runs it
// reports them: one line a call, from the first call after strace has shown
// that it sees the thread's calls.
std::string filesOpenedBy(const std::function<void()>& work, const HV::Test::TempDir& folder)
{
    const std::string trace = folder.file("openat.txt");
    const std::string marker = folder.file("no-such-file-marker");
    std::promise<pid_t> threadId;
    std::atomic<bool> seen{false};
    std::thread worker([&] {
        threadId.set_value(::gettid());
        while (!seen) {
            const int fd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
            std::this_thread::yield();
        }
        work();
    });
    HV::Test::ChildProcess strace;
    HV::Test::ChildOptions options;
    options.argv = {"strace", "-qq", "-e", "trace=open,openat,openat2", "-o", trace,
                    "-p", std::to_string(threadId.get_future().get())};
    options.outputPath = folder.file("strace-output.txt");
    const bool started = strace.start(options);
    EXPECT_TRUE(started) << strace.describe();
    std::string text;
    EXPECT_TRUE(started && HV::Test::waitFor([&] {
        return HV::Test::readTextFile(trace, text) && text.find(marker) != std::string::npos;
    })) << "strace does not see the thread: " << strace.describe();
    seen = true;
    worker.join();
    EXPECT_TRUE(strace.stop());
    if (!HV::Test::readTextFile(trace, text))
        return {};
    const std::size_t last = text.rfind(marker);
    return last == std::string::npos ? std::string() : text.substr(text.find('\n', last) + 1);
}

class VDIClientSourcesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(g_privateNetwork);
        ASSERT_EQ(g_auto, 0);
        ::setenv("HV_SOFTPHONE_REGISTRY_DIR", m_store.path().c_str(), 1);
    }

    void TearDown() override { ::unsetenv("HV_SOFTPHONE_REGISTRY_DIR"); }

    // The session "3" with its client address, as the ICA session publishes them.
    void publishSession(const std::string& address)
    {
        ASSERT_EQ(HV::Registry::createKey(Scope::User, "SOFTWARE\\Citrix\\SessionSfr\\3"), 0);
        ASSERT_EQ(HV::Registry::setString(Scope::Machine, kConnectionKey, "ClientAddress", address), 0);
    }

    tcp::acceptor& listen(unsigned short port)
    {
        m_acceptors.push_back(std::make_unique<tcp::acceptor>(m_io, tcp::endpoint(tcp::v4(), port)));
        return *m_acceptors.back();
    }

    // An established connection from address to an ICA port of this machine,
    // accepted by its listener: this process, of this user, holds its end.
    tcp::socket& connectFrom(const std::string& address, unsigned short port)
    {
        m_sockets.push_back(std::make_unique<tcp::socket>(m_io));
        tcp::socket& socket = *m_sockets.back();
        socket.open(tcp::v4());
        socket.bind(tcp::endpoint(boost::asio::ip::make_address(address), 0));
        socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        for (const auto& acceptor : m_acceptors) {
            if (acceptor->local_endpoint().port() == port) {
                m_sockets.push_back(std::make_unique<tcp::socket>(m_io));
                acceptor->accept(*m_sockets.back());
            }
        }
        return socket;
    }

    HV::Test::TempDir m_store{"hv-vdi-store"};
    boost::asio::io_context m_io;
    std::vector<std::unique_ptr<tcp::acceptor>> m_acceptors;
    std::vector<std::unique_ptr<tcp::socket>> m_sockets;
};

TEST_F(VDIClientSourcesTest, TheStoredAddressHoldsWhileItsICAConnectionLasts)
{
    publishSession("127.0.0.20");
    listen(2598);
    tcp::socket& connection = connectFrom("127.0.0.20", 2598);
    const HV::ICAClient client;
    EXPECT_EQ(client.ipAddress(), "127.0.0.20");
    EXPECT_EQ(client.sessionId(), 3u);
    EXPECT_TRUE(client.isValid());
    EXPECT_TRUE(HV::ICA::hasIcaConnectionFrom("127.0.0.20"));
    EXPECT_FALSE(HV::ICA::hasIcaConnectionFrom("127.0.0.21"));
    EXPECT_FALSE(HV::ICA::hasIcaConnectionFrom("no address"));

    connection.close();
    m_acceptors.clear();
    EXPECT_FALSE(client.isValid());
}

TEST_F(VDIClientSourcesTest, WithoutAConnectionFromTheStoredAddressTheTCPTableDecides)
{
    publishSession("127.0.0.20");
    listen(1494);
    connectFrom("127.0.0.77", 1494);
    {
        const HV::ICAClient client;
        EXPECT_EQ(client.ipAddress(), "127.0.0.77");
        EXPECT_TRUE(client.isValid());
    }
    // A connection on 2598 wins over one on 1494.
    listen(2598);
    connectFrom("127.0.0.30", 2598);
    EXPECT_EQ(HV::ICA::getClientIpFromTcpTable(), "127.0.0.30");
}

// The ICA checks run every 2 s on the service's thread: they read the TCP
// table and its uids, and never the descriptors of every process.
TEST_F(VDIClientSourcesTest, TheICAChecksReadNoProcessDescriptors)
{
    publishSession("127.0.0.20");
    listen(2598);
    connectFrom("127.0.0.20", 2598);
    listen(1494);
    connectFrom("127.0.0.77", 1494);
    const HV::Test::TempDir traces{"hv-vdi-trace"};
    bool valid = false;
    bool stillValid = false;
    std::string fromTable;
    const std::string opened = filesOpenedBy(
        [&] {
            const HV::ICAClient client;
            valid = client.ipAddress() == "127.0.0.20" && client.isValid();
            stillValid = HV::ICA::hasIcaConnectionFrom("127.0.0.77");
            fromTable = HV::ICA::getClientIpFromTcpTable();
        },
        traces);
    EXPECT_TRUE(valid);
    EXPECT_TRUE(stillValid);
    EXPECT_EQ(fromTable, "127.0.0.20");
    EXPECT_NE(opened.find("\"/proc/net/tcp\""), std::string::npos) << opened;
    EXPECT_EQ(opened.find("/fd\""), std::string::npos) << opened;
}

TEST_F(VDIClientSourcesTest, SessionKeysAreReadAsFarAsTheyAreNumbers)
{
    const std::vector<std::pair<std::string, std::uint32_t>> cases = {
        {"3", 3u}, {"12abc", 12u}, {"abc", 0u}, {"4294967295", 4294967295u}, {"99999999999", 0u}, {"", 0u}};
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(HV::ICA::parseSessionId(text), expected) << text;

    // A session key that is no number still leads to its connection key.
    ASSERT_EQ(HV::Registry::createKey(Scope::User, "SOFTWARE\\Citrix\\SessionSfr\\x-session"), 0);
    ASSERT_EQ(HV::Registry::setString(Scope::Machine, "SOFTWARE\\Citrix\\Ica\\Session\\x-session\\Connection",
                                      "ClientAddress", "127.0.0.40"),
              0);
    EXPECT_EQ(HV::ICA::getICASessionId(), "x-session");
    EXPECT_EQ(HV::ICA::getClientIpFromRegistry(), "127.0.0.40");
    const HV::ICAClient client;
    EXPECT_EQ(client.sessionId(), 0u);
    EXPECT_FALSE(client.isValid());
}

TEST_F(VDIClientSourcesTest, TheVMwareAddressHoldsWhileTheValueStaysTheSame)
{
    ASSERT_EQ(HV::Registry::setString(Scope::User, "Volatile Environment", "ViewClient_IP_Address", "127.0.0.9"), 0);
    const auto found = HV::VDISessionManager::findVDIClient();
    ASSERT_TRUE(found);
    EXPECT_NE(dynamic_cast<const HV::VMWareClient*>(found.get()), nullptr);
    EXPECT_EQ(found->ipAddress(), "127.0.0.9");
    EXPECT_TRUE(found->isValid());

    ASSERT_EQ(HV::Registry::setString(Scope::User, "Volatile Environment", "ViewClient_IP_Address", "127.0.0.10"), 0);
    EXPECT_FALSE(found->isValid());
    ASSERT_EQ(HV::Registry::deleteValue(Scope::User, "Volatile Environment", "ViewClient_IP_Address"), 0);
    EXPECT_FALSE(found->isValid());

    // Nothing anywhere: the last source built, VMware's, and it is not valid.
    const auto none = HV::VDISessionManager::findVDIClient();
    ASSERT_TRUE(none);
    EXPECT_NE(dynamic_cast<const HV::VMWareClient*>(none.get()), nullptr);
    EXPECT_FALSE(none->isValid());
}

TEST_F(VDIClientSourcesTest, AnICAConnectionComesBeforeTheVMwareValue)
{
    ASSERT_EQ(HV::Registry::setString(Scope::User, "Volatile Environment", "ViewClient_IP_Address", "127.0.0.9"), 0);
    listen(2598);
    connectFrom("127.0.0.50", 2598);
    const auto found = HV::VDISessionManager::findVDIClient();
    ASSERT_TRUE(found);
    EXPECT_NE(dynamic_cast<const HV::ICAClient*>(found.get()), nullptr);
    EXPECT_EQ(found->ipAddress(), "127.0.0.50");
}

// The manager in the service's place, on one I/O thread; the remote service
// is a TLS WebSocket server of the test on 127.0.0.1:8083, found through the
// VMware value.
class VDISessionManagerTest : public VDIClientSourcesTest {
protected:
    void SetUp() override
    {
        VDIClientSourcesTest::SetUp();
        ASSERT_TRUE(HV::Test::installedTestCertificates().isValid());
        ASSERT_EQ(HV::Registry::setString(Scope::User, "Volatile Environment", "ViewClient_IP_Address", "127.0.0.1"), 0);
        m_io.run([&] {
            m_manager = std::make_shared<HV::VDISessionManager>(m_io.context());
            m_manager->onMessageFromRemoteService([this](std::shared_ptr<HV::ChannelMessage> message) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_received.push_back(message->message());
            });
        });
    }

    void TearDown() override
    {
        m_io.run([&] {
            m_manager.reset();
            m_server.reset();
            m_listener.reset();
        });
        VDIClientSourcesTest::TearDown();
    }

    // Accepts the next connection on port 8083 as the remote service.
    std::future<bool> serve()
    {
        auto accepted = std::make_shared<std::promise<bool>>();
        m_io.run([&] {
            if (!m_listener)
                m_listener = std::make_unique<tcp::acceptor>(
                    m_io.context(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 8083));
            m_listener->async_accept([this, accepted](const boost::system::error_code& error, tcp::socket socket) {
                if (error)
                    return accepted->set_value(false);
                m_server = std::make_shared<HV::SecureWebSocket>(std::move(socket));
                m_server->asyncAccept(
                    [accepted](const HV::HandshakeOutcome& outcome) { accepted->set_value(outcome.isOpen()); });
            });
        });
        return accepted->get_future();
    }

    void send(const std::string& body)
    {
        m_io.run([&] {
            m_manager->sendMessageToRemoteService(std::make_shared<HV::ChannelMessage>(std::list<std::string>{"abc", "127.0.0.1"}, body));
        });
    }

    bool hasReceived(const std::string& body)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::find(m_received.begin(), m_received.end(), body) != m_received.end();
    }

    HV::Test::IoThread m_io;
    std::shared_ptr<HV::VDISessionManager> m_manager;
    std::unique_ptr<tcp::acceptor> m_listener;
    std::shared_ptr<HV::WebSocket> m_server;
    std::mutex m_mutex;
    std::vector<std::string> m_received;
};

// While the attempt waits for the remote service's handshake, the messages
// held for it are bounded in bytes as well as in number: one that would take
// them past the bound is dropped, the others go out in order.
TEST_F(VDISessionManagerTest, MessagesHeldDuringAnAttemptAreBoundedInBytes)
{
    // Connections wait in the listener's backlog until serve() takes one.
    m_io.run([&] {
        m_listener = std::make_unique<tcp::acceptor>(m_io.context(),
                                                     tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 8083));
    });
    const std::string first = "first";
    const std::string half(HV::VDISessionManager::kPendingByteLimit / 2, 'a');
    const std::string dropped(HV::VDISessionManager::kPendingByteLimit / 2, 'b');
    const std::string last = "last";
    for (const std::string* body : {&first, &half, &dropped, &last})
        send(*body);
    auto accepted = serve();
    ASSERT_EQ(accepted.wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(accepted.get());
    for (const std::string* expected : {&first, &half, &last}) {
        const auto message = HV::Test::readOn(m_io, m_server, 60s);
        ASSERT_TRUE(message && *message);
        EXPECT_EQ((*message)->message().size(), expected->size());
        EXPECT_TRUE((*message)->message() == *expected) << (*message)->message().substr(0, 16);
    }
}

TEST_F(VDISessionManagerTest, StopAnswersOnceAfterThePagesHeardOfTheEnd)
{
    // Idle: neither a null message nor a stop does anything.
    int stopped = 0;
    m_io.run([&] {
        m_manager->sendMessageToRemoteService(nullptr);
        m_manager->stop([&] { ++stopped; });
        EXPECT_TRUE(m_manager->isStopped());
    });

    auto accepted = serve();
    send("{\"id\":\"1\"}");
    ASSERT_EQ(accepted.wait_for(30s), std::future_status::ready);
    ASSERT_TRUE(accepted.get());
    const auto request = HV::Test::readOn(m_io, m_server);
    ASSERT_TRUE(request && *request);
    EXPECT_EQ((*request)->channel(), (std::list<std::string>{"abc", "127.0.0.1"}));
    EXPECT_EQ((*request)->message(), "{\"id\":\"1\"}");

    const std::string disconnected = R"({"communicationError":{"what":"native app disconnected"}})";
    auto done = std::make_shared<std::promise<bool>>();
    m_io.run([&] {
        EXPECT_FALSE(m_manager->isStopped());
        m_manager->stop([this, done, disconnected] {
            // The pages heard of the end first, and no tunnel is held.
            done->set_value(hasReceived(disconnected) && m_manager->isStopped());
        });
    });
    // The remote side answers the closing handshake.
    EXPECT_FALSE(HV::Test::readOn(m_io, m_server).value_or(nullptr));
    auto finished = done->get_future();
    ASSERT_EQ(finished.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(finished.get());
    EXPECT_EQ(stopped, 0);
}

} // namespace
