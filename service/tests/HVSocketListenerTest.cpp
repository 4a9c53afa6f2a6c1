#include "HVSocketListener.h"

#include "../../libs/channel-message/tests/HVLogCapture.h"
#include "HVNetwork.h"
#include "HVNonSecureWebSocket.h"
#include "HVTestPorts.h"
#include "HVTestUser.h"
#include "Linux/HVPlatformImpl.h"
#include "HVWebSocketTestSupport.h"

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using tcp = boost::asio::ip::tcp;
using ReusePort = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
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
            listener->listen([this](std::shared_ptr<HV::WebSocket> webSocket, HV::SocketListener::Admission) {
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

// A peer at any loopback address is a local one: this user's gets a plain
// WebSocket, without a TLS handshake.
TEST_F(SocketListenerTest, LocalPeersOfThisUserGetPlainWebSockets)
{
    startListener("0.0.0.0");
    ASSERT_TRUE(listener->isValid());

    for (const char* address : {"127.0.0.1", "127.0.0.2", "127.255.255.254"}) {
        SCOPED_TRACE(address);
        const std::size_t before = connections();
        tcp::socket peer(clientContext);
        const std::string peerEndpoint = connectFrom(peer, address);
        ASSERT_TRUE(HV::Test::waitFor([&] { return connections() == before + 1; }));

        std::shared_ptr<HV::WebSocket> webSocket;
        io.run([&] { webSocket = accepted.back(); });
        EXPECT_TRUE(std::dynamic_pointer_cast<HV::NonSecureWebSocket>(webSocket));
        EXPECT_EQ(webSocket->identifier(), peerEndpoint);
        EXPECT_EQ(webSocket->remoteAddress(), address);

        // The service's end: close-on-exec and without Nagle.
        const int descriptor = HV::Test::socketDescriptor(at("127.0.0.1", port), peer.local_endpoint());
        ASSERT_GE(descriptor, 0);
        EXPECT_TRUE(HV::Test::isCloseOnExec(descriptor));
        EXPECT_TRUE(HV::Test::hasNoDelay(descriptor));
    }
}

// While it holds the lowest free descriptor number as this process's soft
// limit, no new descriptor can be opened here.
class DescriptorsExhausted {
public:
    DescriptorsExhausted()
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowestFree);
        rlimit lowered = m_saved;
        lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
        m_isLowered = lowestFree >= 0 && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorsExhausted() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

    bool isLowered() const { return m_isLowered; }

private:
    rlimit m_saved{};
    bool m_isLowered = false;
};

// An accept that fails for want of descriptors pauses (a timer: other work of
// the I/O service runs meanwhile, and the listener does not spin), and once
// descriptors are free again the waiting peer is taken.
TEST_F(SocketListenerTest, AFailedAcceptPausesAndTheListenerRecovers)
{
    HV::Test::LogCapture log;
    startListener("127.0.0.1", 400ms);
    const auto failures = [&] {
        const auto errors = log.messages(log4cplus::ERROR_LOG_LEVEL);
        return std::count_if(errors.begin(), errors.end(), [](const std::string& line) {
            return line.find("unable to accept new connection on 127.0.0.1:") == 0 &&
                   line.find("Too many open files") != std::string::npos;
        });
    };
    tcp::socket peer(clientContext);
    peer.open(tcp::v4());
    // The sanitizer's type check opens a pipe the first time it meets a type,
    // which fails while no descriptor is free: it meets those of the
    // listener's error line, of the log's file writes and of the TCP table's
    // read (a peer's owner is looked up there when no netlink socket can be
    // opened) here first.
    // Made at run time (a constant one is built by the compiler, unchecked).
    const volatile int tooManyCode = EMFILE;
    const boost::system::error_code tooMany(tooManyCode, boost::system::system_category());
    HV_LOG_DEBUG("descriptors run out: " << at("127.0.0.1", port) << ": " << tooMany << ", " << tooMany.message());
    HV::SimpleLogger::flush();
    HV::Network::searchInTcpTable([](const HV::Network::TcpConnectionInfo&) { return false; },
                                  HV::Network::RowOwner::UserOnly);
    {
        DescriptorsExhausted exhausted;
        ASSERT_TRUE(exhausted.isLowered());
        const auto begin = std::chrono::steady_clock::now();
        peer.connect(at("127.0.0.1", port));
        ASSERT_TRUE(HV::Test::waitFor([&] { return failures() >= 1; }));
        // The accept is tried again after its pause, and the I/O service runs
        // meanwhile. The try fails again, or takes the peer when another
        // thread of this program (the log's start-up scan of its folder, late
        // on a loaded machine) has closed a descriptor below the limit since.
        ASSERT_TRUE(HV::Test::waitFor([&] { return io.run([] {}, 30s) && (failures() >= 2 || connections() == 1); },
                                      30s));
        ASSERT_TRUE(io.run([] {}, 30s));
        // No spinning: one try a pause, the first, and one that may come meanwhile.
        const auto elapsed = std::chrono::steady_clock::now() - begin;
        EXPECT_LE(failures(), 2 + elapsed / 400ms);
    }
    EXPECT_TRUE(HV::Test::waitFor([&] { return connections() == 1; }));
    bool listening = false;
    io.run([&] { listening = listener->isListening(); });
    EXPECT_TRUE(listening);
}

// Whatever crowds the endpoint (connections that never send, connections
// that send their upgrade request a byte a second, connections of another
// user) a page that connects after it is served at once: each handshake runs
// under its own time bound, none waits for another.
TEST_F(SocketListenerTest, NoCrowdOfConnectionsLocksAPageOut)
{
    ASSERT_EQ(::geteuid(), 0u) << "creating a user needs root";
    const std::string python = HV::Test::debianPython();
    ASSERT_FALSE(python.empty()) << "Debian's python3 is missing";
    // Opens `count` connections, says so, then holds them; "trickle" sends a
    // request that never ends, one byte a second on each.
    const std::string crowdScript = R"(
import socket, sys, time
port, count, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
peers = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
print("open", flush=True)
request = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
for second in range(120):
    if mode == "trickle":
        for peer in peers:
            try:
                peer.send(request[second % len(request):][:1])
            except OSError:
                pass
    time.sleep(1)
)";
    // Far more than a page may wait, far less than the crowd took when each
    // accepted connection paused the listener for a second.
    constexpr int kCrowd = 40;
    constexpr auto kPromptly = 10s;

    HV::Test::OtherUser user("hvwscrowd");
    ASSERT_TRUE(user.isCreated()) << user.error();
    const std::vector<std::string> asOtherUser = {"setpriv", "--reuid=" + user.name(), "--regid=" + user.name(),
                                                  "--clear-groups", "--"};
    struct Case {
        const char* name;
        const char* mode;
        std::vector<std::string> prefix;
    };
    const std::vector<Case> cases = {
        {"silent connections", "idle", {}},
        {"a byte a second", "trickle", {}},
        {"another user's connections", "idle", asOtherUser},
    };

    io.run([&] {
        listener = std::make_unique<HV::SocketListener>(io.context(), at("127.0.0.1", port),
                                                        HV::SocketListener::kDefaultAcceptPause);
        listener->start();
        listener->listen([](std::shared_ptr<HV::WebSocket> webSocket, HV::SocketListener::Admission) {
            // An echo of one message.
            webSocket->asyncAccept([webSocket](const HV::HandshakeOutcome& outcome) {
                if (!outcome.isOpen())
                    return;
                webSocket->asyncRead([webSocket](std::shared_ptr<HV::ChannelMessage> message) {
                    if (message)
                        webSocket->asyncWrite(message, [webSocket](bool) {});
                });
            });
        });
    });
    for (const auto& crowdCase : cases) {
        SCOPED_TRACE(crowdCase.name);
        HV::Test::ChildProcess crowd;
        HV::Test::ChildOptions options;
        options.argv = crowdCase.prefix;
        for (const std::string& argument :
             {python, std::string("-c"), crowdScript, std::to_string(port), std::to_string(kCrowd),
              std::string(crowdCase.mode)})
            options.argv.push_back(argument);
        options.outputPath = emptyInstallation() + "/crowd.txt";
        ASSERT_TRUE(crowd.start(options));
        ASSERT_TRUE(crowd.waitForOutput("open", 30s));

        const auto begin = std::chrono::steady_clock::now();
        HV::Test::ClientOptions page;
        page.port = port;
        HV::Test::RawClient client(page, kPromptly);
        std::string answer;
        EXPECT_TRUE(client.open() && client.write("abc|hello") && client.read(answer)) << client.error();
        EXPECT_EQ(answer, "abc|hello");
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
        EXPECT_LT(took.count(), std::chrono::milliseconds(kPromptly).count());
        EXPECT_TRUE(crowd.stop());
    }
}

// The listener's state after each order of calls that the session manager
// and the service can make, all in one turn of the I/O service or split into
// turns: whether it says it listens, and whether it really serves.
TEST_F(SocketListenerTest, ItListensExactlyWhenItSaysSo)
{
    enum class Step { Start, Listen, StopListening, Stop, NextTurn };
    using S = Step;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool isListening;
    };
    const std::vector<Case> cases = {
        {"started and listening", {S::Start, S::Listen}, true},
        {"listen without start", {S::Listen}, false},
        {"bound only", {S::Start}, false},
        {"stopped", {S::Start, S::Listen, S::Stop}, false},
        {"stopped in a later turn", {S::Start, S::Listen, S::NextTurn, S::Stop}, false},
        {"stop, start, listen in one turn", {S::Start, S::Listen, S::NextTurn, S::Stop, S::Start, S::Listen}, true},
        {"stop, start, listen in the turn that started it", {S::Start, S::Listen, S::Stop, S::Start, S::Listen}, true},
        {"stop, start, listen in turns",
         {S::Start, S::Listen, S::NextTurn, S::Stop, S::NextTurn, S::Start, S::NextTurn, S::Listen},
         true},
        {"stop, then listen without start", {S::Start, S::Listen, S::NextTurn, S::Stop, S::Listen}, false},
        {"stop, then start only", {S::Start, S::Listen, S::NextTurn, S::Stop, S::Start}, false},
        {"stop listening, listen", {S::Start, S::Listen, S::NextTurn, S::StopListening, S::Listen}, true},
        {"stop listening", {S::Start, S::Listen, S::NextTurn, S::StopListening}, false},
        {"start while listening", {S::Start, S::Listen, S::NextTurn, S::Start, S::Listen}, true},
    };
    for (const auto& orderCase : cases) {
        SCOPED_TRACE(orderCase.name);
        {
            std::lock_guard<std::mutex> lock(mutex);
            accepted.clear();
        }
        io.run([&] { listener = std::make_unique<HV::SocketListener>(io.context(), at("127.0.0.1", port), 0ms); });
        auto step = orderCase.steps.begin();
        while (step != orderCase.steps.end()) {
            io.run([&] {
                for (; step != orderCase.steps.end() && *step != S::NextTurn; ++step) {
                    switch (*step) {
                    case S::Start: listener->start(); break;
                    case S::Listen:
                        listener->listen([this](std::shared_ptr<HV::WebSocket> webSocket,
                                                HV::SocketListener::Admission) {
                            std::lock_guard<std::mutex> lock(mutex);
                            accepted.push_back(std::move(webSocket));
                        });
                        break;
                    case S::StopListening: listener->stopListening(); break;
                    case S::Stop: listener->stop(); break;
                    case S::NextTurn: break;
                    }
                }
            });
            if (step != orderCase.steps.end())
                ++step;
        }
        // What the calls left behind (cancelled waits) has run by now.
        for (int turn = 0; turn < 3; ++turn)
            io.run([] {});
        bool listening = !orderCase.isListening;
        io.run([&] { listening = listener->isListening(); });
        EXPECT_EQ(listening, orderCase.isListening);

        tcp::socket peer(clientContext);
        boost::system::error_code error;
        peer.connect(at("127.0.0.1", port), error);
        if (orderCase.isListening) {
            EXPECT_FALSE(error) << error;
            EXPECT_TRUE(HV::Test::waitFor([&] { return connections() == 1; }));
        } else if (!error) {
            // Still bound and listening in the system, but nothing is taken.
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(connections(), 0u);
        }
        io.run([&] { listener.reset(); });
    }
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
        listener->listen([this](std::shared_ptr<HV::WebSocket> webSocket, HV::SocketListener::Admission) {
            std::lock_guard<std::mutex> lock(mutex);
            accepted.push_back(std::move(webSocket));
        });
    });
    tcp::socket again(clientContext);
    connectFrom(again, "127.0.0.1");
    EXPECT_TRUE(HV::Test::waitFor([&] { return connections() == 1; }));
}

// From its start on, no other socket binds the listener's port on any
// address, whatever options it sets (a program of this user with
// SO_REUSEADDR and SO_REUSEPORT among them), nor does a later listener (another
// service) listen there; a page still reaches the listener.
TEST_F(SocketListenerTest, NoOtherSocketBindsItsPortWhateverOptionsItSets)
{
    const auto ignore = [](std::shared_ptr<HV::WebSocket>, HV::SocketListener::Admission) {};
    io.run([&] {
        listener = std::make_unique<HV::SocketListener>(io.context(), at("0.0.0.0", port), 0ms);
        listener->start();
    });
    const struct {
        bool reuseAddress;
        bool reusePort;
    } options[] = {{true, true}, {false, false}, {true, false}, {false, true}};
    for (const bool isListening : {false, true}) {
        if (isListening)
            restartListener();
        for (const char* address : {"127.0.0.1", "0.0.0.0", "127.0.0.2", "127.255.255.254"}) {
            for (const auto& option : options) {
                SCOPED_TRACE(std::string(isListening ? "listening" : "bound") + ", " + address + ", SO_REUSEADDR " +
                             std::to_string(option.reuseAddress) + ", SO_REUSEPORT " +
                             std::to_string(option.reusePort));
                tcp::acceptor other(clientContext);
                other.open(tcp::v4());
                other.set_option(tcp::acceptor::reuse_address(option.reuseAddress));
                other.set_option(ReusePort(option.reusePort));
                boost::system::error_code error;
                other.bind(at(address, port), error);
                EXPECT_EQ(error, boost::asio::error::address_in_use);
            }
        }
        bool isLaterListening = true;
        io.run([&] {
            HV::SocketListener later(io.context(), at("0.0.0.0", port), 0ms);
            later.start();
            later.listen(ignore);
            isLaterListening = later.isListening();
        });
        EXPECT_FALSE(isLaterListening);
    }
    tcp::socket peer(clientContext);
    connectFrom(peer, "127.0.0.1");
    EXPECT_TRUE(HV::Test::waitFor([&] { return connections() == 1; }));
}

// Two services start together: whatever the order of their binds and
// listens, exactly one listens, also while connections of an earlier
// listener are open on the port (the starts then bind with SO_REUSEADDR);
// once it has stopped, the other's next start serves.
TEST_F(SocketListenerTest, OfTwoListenersStartedTogetherExactlyOneListens)
{
    enum class Step { StartFirst, StartSecond, ListenFirst, ListenSecond };
    using S = Step;
    const std::vector<std::vector<Step>> orders = {
        {S::StartFirst, S::StartSecond, S::ListenSecond, S::ListenFirst},
        {S::StartFirst, S::StartSecond, S::ListenFirst, S::ListenSecond},
        {S::StartFirst, S::ListenFirst, S::StartSecond, S::ListenSecond},
    };
    const auto record = [this](std::shared_ptr<HV::WebSocket> webSocket, HV::SocketListener::Admission) {
        std::lock_guard<std::mutex> lock(mutex);
        accepted.push_back(std::move(webSocket));
    };
    const auto connectOne = [this] {
        const std::size_t before = connections();
        tcp::socket peer(clientContext);
        connectFrom(peer, "127.0.0.1");
        return HV::Test::waitFor([&] { return connections() == before + 1; });
    };
    for (const bool isPortInUse : {false, true}) {
        for (std::size_t order = 0; order < orders.size(); ++order) {
            SCOPED_TRACE(std::string(isPortInUse ? "port in use, " : "") + "order " + std::to_string(order));
            std::unique_ptr<HV::SocketListener> listeners[2];
            if (isPortInUse) {
                startListener("127.0.0.1");
                ASSERT_TRUE(connectOne());
                io.run([&] { listener.reset(); });
            }
            bool isListening[2] = {false, false};
            io.run([&] {
                for (auto& each : listeners)
                    each = std::make_unique<HV::SocketListener>(io.context(), at("0.0.0.0", port), 0ms);
                for (const Step step : orders[order]) {
                    switch (step) {
                    case S::StartFirst: listeners[0]->start(); break;
                    case S::StartSecond: listeners[1]->start(); break;
                    case S::ListenFirst: listeners[0]->listen(record); break;
                    case S::ListenSecond: listeners[1]->listen(record); break;
                    }
                }
                for (int i = 0; i < 2; ++i)
                    isListening[i] = listeners[i]->isListening();
            });
            ASSERT_NE(isListening[0], isListening[1]);

            const int other = isListening[0] ? 1 : 0;
            io.run([&] {
                listeners[1 - other]->stop();
                listeners[other]->start();
                listeners[other]->listen(record);
                isListening[other] = listeners[other]->isListening();
            });
            EXPECT_TRUE(isListening[other]);
            EXPECT_TRUE(connectOne());
            // The connections close at once (reset): nothing is left on the port.
            io.run([&] {
                for (auto& each : listeners)
                    each.reset();
                std::lock_guard<std::mutex> lock(mutex);
                accepted.clear();
            });
        }
    }
}

// Connections that the listener closed first wait in TIME_WAIT on its port
// once it has stopped: its next start binds past them, and still no other
// socket can join the port.
TEST_F(SocketListenerTest, ARestartBindsPastItsConnectionsInTimeWait)
{
    io.run([&] {
        // Holds no connection: it closes each at once, before its peer does.
        auto closesEach = std::make_shared<HV::PeerAdmission>(io.context(), 0);
        listener = std::make_unique<HV::SocketListener>(io.context(), at("127.0.0.1", port), 0ms, closesEach);
    });
    restartListener();
    const auto isInTimeWait = [this] {
        return HV::Network::searchInTcpTable(
                   [this](const HV::Network::TcpConnectionInfo& row) {
                       return row.localPort == port && row.stateName() == "TIME_WAIT";
                   },
                   HV::Network::RowOwner::UserOnly)
            .has_value();
    };
    for (int peers = 0; peers < 3; ++peers) {
        tcp::socket peer(clientContext);
        connectFrom(peer, "127.0.0.1");
        char byte = 0;
        boost::system::error_code error;
        peer.read_some(boost::asio::buffer(&byte, 1), error);
        EXPECT_EQ(error, boost::asio::error::eof);
    }
    ASSERT_TRUE(HV::Test::waitFor(isInTimeWait));

    bool isListening = false;
    io.run([&] {
        listener->stop();
        listener->start();
        listener->listen([](std::shared_ptr<HV::WebSocket>, HV::SocketListener::Admission) {});
        isListening = listener->isListening();
    });
    EXPECT_TRUE(isListening);
    EXPECT_TRUE(isInTimeWait());
    tcp::acceptor other(clientContext);
    other.open(tcp::v4());
    other.set_option(tcp::acceptor::reuse_address(true));
    other.set_option(ReusePort(true));
    boost::system::error_code error;
    other.bind(at("127.0.0.1", port), error);
    EXPECT_EQ(error, boost::asio::error::address_in_use);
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
