/*
 * Checks a real WebSocketSessionManager listening on a free port, driven by raw Beast clients and
 * an external Python websockets client. The fixture's message callback records each message's
 * channel and echoes the message through sendMessageToWebSocket unless its body is "quiet"; a
 * status callback records each service status string. Both lists fill on the I/O thread and are
 * read on the test thread, so they are guarded by a mutex. Manager calls go through io.run so they
 * execute on the I/O thread, and their results are read after it returns; TearDown stops the
 * manager and waits for the stop callback before dropping it.
 */
#include "HVWebSocketSessionManager.h"

#include "HVChannelMessageUtil.h"
#include "HVRemotePeerAddress.h"
#include "HVTestPorts.h"
#include "HVWebSocketTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using HV::Test::ClientOptions;
using HV::Test::RawClient;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

// The endpoint of the tests: a session manager on a free port whose message
// callback echoes every message back, except those whose body is "quiet".
class WebSocketSessionManagerTest : public ::testing::Test {
protected:
    // Each test needs a second address for the remote peer and the installed test certificates. A
    // free loopback port, no pause between accepts and a 5 s handshake limit keep runs short.
    void SetUp() override
    {
        ASSERT_TRUE(HV::Test::g_hasRemotePeerAddress) << "a network namespace of the test's own could not be made";
        ASSERT_TRUE(HV::Test::installedTestCertificates().isValid());
        options.port = HV::Test::freeLoopbackPort(HV::Test::Transport::Tcp);
        ASSERT_NE(options.port, 0);
        options.acceptPause = 0ms;
        options.handshakeTimeout = 5s;
    }

    // Sessions live until their pending read ends: stop them all before the
    // I/O thread goes.
    void TearDown() override
    {
        // A test that never called run has no manager to stop.
        if (!manager)
            return;
        // Held by shared_ptr so the stop callback can still set the value if it runs after
        // wait_for has given up and this frame is gone.
        auto stopped = std::make_shared<std::promise<void>>();
        // Only starts the stop on the I/O thread; its callback may come later, once the sessions
        // have ended, which is why the wait follows outside.
        io.run([&] { manager->stop([stopped] { stopped->set_value(); }); });
        EXPECT_EQ(stopped->get_future().wait_for(20s), std::future_status::ready);
        // The last reference is dropped on the I/O thread, after the stop, where the manager's
        // handlers run.
        io.run([this] { manager.reset(); });
    }

    // Both callbacks are set before run, so the first status, Waiting or a socket error, is
    // already recorded when this returns.
    void run()
    {
        manager = std::make_shared<HV::WebSocketSessionManager>(io.context(), options);
        // The echo callback holds only a weak reference, so the manager does not keep itself alive
        // through its own callback.
        std::weak_ptr<HV::WebSocketSessionManager> weakManager = manager;
        io.run([this, weakManager] {
            manager->onServiceStatus([this](const HV::ServiceStatus& status) {
                std::lock_guard<std::mutex> lock(mutex);
                statuses.push_back(status.toString());
            });
            manager->onMessageFromWebSocket([this, weakManager](std::shared_ptr<HV::ChannelMessage> message) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    channels.push_back(HV::Util::channelLogText(message->channel()));
                }
                // A "quiet" body is only recorded: it claims the channel for its session without a
                // reply the client would then have to read.
                if (message->message() != "quiet")
                    weakManager.lock()->sendMessageToWebSocket(message);
            });
            manager->run();
        });
    }

    // A plain client aimed at the service port; the tests see its messages on channels ending in
    // 127.0.0.1.
    ClientOptions local()
    {
        ClientOptions client;
        client.port = options.port;
        return client;
    }

    // A TLS client from the remote peer's address with the given certificate
    // ("" for none).
    ClientOptions remote(const std::string& certificate)
    {
        // Both the target and the source are the remote peer's address, so the service sees a peer
        // that is not local.
        ClientOptions client = local();
        client.address = client.localAddress = HV::Test::kRemotePeerAddress;
        client.tls = true;
        client.trustedFile = HV::Test::installedTestCertificates().file("ca.crt");
        // With an empty name no certificate or key is set; the client only trusts the test CA.
        if (!certificate.empty()) {
            client.certificateFile = HV::Test::installedTestCertificates().file(certificate + ".crt");
            client.keyFile = HV::Test::installedTestCertificates().file(certificate + ".key");
        }
        return client;
    }

    // Runs the Python client and returns its output split into lines; when no exit status is
    // available, exitCode is set to -1.
    std::vector<std::string> python(std::vector<std::string> args, int* exitCode)
    {
        const auto outcome = HV::Test::runPythonClient(args);
        *exitCode = outcome.exitStatus ? *outcome.exitStatus : -1;
        std::vector<std::string> lines;
        std::istringstream text(outcome.output);
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        return lines;
    }

    std::string url(const std::string& scheme, const std::string& address) const
    {
        return scheme + "://" + address + ":" + std::to_string(options.port) + "/";
    }

    std::size_t channelCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return channels.size();
    }

    std::string lastStatus()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Empty when no status has been reported yet.
        return statuses.empty() ? std::string() : statuses.back();
    }

    HV::Test::IoThread io;
    HV::WebSocketSessionManager::Options options;
    std::shared_ptr<HV::WebSocketSessionManager> manager;
    std::mutex mutex;
    std::vector<std::string> statuses;
    std::vector<std::string> channels;
};

// The status after a successful listen with no session open, and again after the last session ends
// or the manager stops.
const std::string kWaitingStatus = "ConnectionState:Waiting,ErrorCode:Success";

TEST_F(WebSocketSessionManagerTest, EchoesForBeastAndPythonClients)
{
    run();
    EXPECT_EQ(lastStatus(), kWaitingStatus);

    RawClient beast(local());
    ASSERT_TRUE(beast.open());
    EXPECT_TRUE(HV::Test::waitFor([&] { return lastStatus() == "ConnectionState:Connected,ErrorCode:Success"; }));
    ASSERT_TRUE(beast.write("abc|{\"id\":1}"));
    std::string reply;
    ASSERT_TRUE(beast.read(reply));
    EXPECT_EQ(reply, "abc|{\"id\":1}");
    EXPECT_EQ(channels.front(), "[abc, 127.0.0.1]");

    // Fails instead of skipping when the distribution's python3-websockets is absent.
    ASSERT_FALSE(HV::Test::debianPython().empty()) << "Debian's python3-websockets is missing";
    int exitCode = 0;
    auto lines = python({"--url", url("ws", "127.0.0.1"), "--origin", HV::Test::testExtensionOrigin(), "--send",
                         "page|one", "--send", "page|two"},
                        &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "received: page|one"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "received: page|two"), lines.end());

    // A web page's own origin is refused, an extension's accepted.
    const std::vector<std::pair<std::string, int>> origins = {
        {"https://example.com", 2}, {"moz-extension://a7c1", 0}, {"", 2}, {"SAFARI-EXTENSION://x", 2}};
    // An empty Origin and the uppercase SAFARI-EXTENSION scheme are refused like a web page's
    // origin; from this list only moz-extension is accepted.
    for (const auto& origin : origins) {
        python({"--url", url("ws", "127.0.0.1"), "--origin", origin.first, "--send", "page|x"}, &exitCode);
        EXPECT_EQ(exitCode, origin.second) << origin.first;
    }
}

// A TLS client at the remote peer's address with the vdi certificate is served, and its channel
// carries that address. The same address without TLS, without a client certificate, or with the
// rogue or client certificate is refused, for Beast and Python clients alike.
TEST_F(WebSocketSessionManagerTest, PeersAtOtherAddressesNeedTheInstallationsCertificate)
{
    run();
    RawClient trusted(remote("vdi"));
    ASSERT_TRUE(trusted.open());
    ASSERT_TRUE(trusted.write("vdi|hello"));
    std::string reply;
    ASSERT_TRUE(trusted.read(reply));
    EXPECT_EQ(reply, "vdi|hello");
    EXPECT_EQ(channels.front(), std::string("[vdi, ") + HV::Test::kRemotePeerAddress + "]");

    // Without TLS, without a trusted certificate, or with one that the same
    // CA issued to another host, nothing is opened.
    auto plain = local();
    plain.address = plain.localAddress = HV::Test::kRemotePeerAddress;
    EXPECT_FALSE(RawClient(plain, 5s).open());
    for (const char* certificate : {"", "rogue", "client"})
        EXPECT_FALSE(RawClient(remote(certificate), 5s).open()) << certificate;

    ASSERT_FALSE(HV::Test::debianPython().empty()) << "Debian's python3-websockets is missing";
    const auto& certificates = HV::Test::installedTestCertificates();
    // Base arguments for wss bound to the remote peer's address and trusting the test CA; each run
    // below adds a different certificate or none.
    const std::vector<std::string> tls = {"--url", url("wss", HV::Test::kRemotePeerAddress),
                                          "--local-address", HV::Test::kRemotePeerAddress,
                                          "--ca", certificates.file("ca.crt"), "--send", "py|tls"};
    int exitCode = 0;
    auto withCertificate = tls;
    withCertificate.insert(withCertificate.end(),
                           {"--cert", certificates.file("vdi.crt"), "--key", certificates.file("vdi.key")});
    auto lines = python(withCertificate, &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "received: py|tls"), lines.end());

    // Without a client certificate the Python client must fail with exit code 2.
    python(tls, &exitCode);
    EXPECT_EQ(exitCode, 2);
    for (const std::string name : {"rogue", "client"}) {
        auto other = tls;
        other.insert(other.end(), {"--cert", certificates.file(name + ".crt"), "--key", certificates.file(name + ".key")});
        python(other, &exitCode);
        EXPECT_EQ(exitCode, 2) << name;
    }
}

// A peer is local or remote by its own address, whichever address of this
// machine it reached: from a loopback address to the remote peer's address
// it is a local page, from the remote peer's address to 127.0.0.1 it needs
// TLS and the installation's certificate.
TEST_F(WebSocketSessionManagerTest, APeerIsLocalByItsOwnAddressWhicheverAddressItReached)
{
    run();
    const std::string remoteAddress = HV::Test::kRemotePeerAddress;
    const struct {
        std::string from;
        std::string to;
        bool isTls;
        bool isOpened;
    } cases[] = {
        {"127.0.0.2", remoteAddress, true, false},
        {"127.0.0.1", remoteAddress, false, true},
        {remoteAddress, "127.0.0.1", false, false},
        {remoteAddress, "127.0.0.1", true, true},
        {"127.0.0.2", "127.0.0.1", false, true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& peer = cases[i];
        SCOPED_TRACE(peer.from + " to " + peer.to + (peer.isTls ? " with TLS" : ""));
        // TLS rows take the CA and certificate from the remote options; both addresses are then
        // overridden by the row.
        ClientOptions client = peer.isTls ? remote("vdi") : local();
        client.localAddress = peer.from;
        client.address = peer.to;
        RawClient raw(client, 5s);
        ASSERT_EQ(bool(raw.open()), peer.isOpened) << raw.error().message();
        if (!peer.isOpened)
            continue;
        // A distinct channel per row, such as "peer1|hello", so the last recorded channel belongs
        // to this row and shows its source address.
        const std::string text = "peer" + std::to_string(i) + "|hello";
        std::string reply;
        ASSERT_TRUE(raw.write(text));
        ASSERT_TRUE(raw.read(reply));
        EXPECT_EQ(reply, text);
        EXPECT_EQ(channels.back(), "[peer" + std::to_string(i) + ", " + peer.from + "]");
    }
}

// A body that fills kPageMessageLimit exactly, once the four bytes of "big|" are counted, is
// accepted and echoed whole.
TEST_F(WebSocketSessionManagerTest, AMessageAsLargeAsAPageMaySendTravelsBothWays)
{
    run();
    RawClient client(local(), 60s);
    ASSERT_TRUE(client.open());
    const std::string text = "big|" + std::string(HV::WebSocket::kPageMessageLimit - 4, 'z');
    ASSERT_TRUE(client.write(text));
    std::string reply;
    ASSERT_TRUE(client.read(reply));
    // Compared with EXPECT_TRUE rather than EXPECT_EQ so a failure prints no large strings; the
    // size check shows how far they differ.
    EXPECT_EQ(reply.size(), text.size());
    EXPECT_TRUE(reply == text);
}

TEST_F(WebSocketSessionManagerTest, BroadcastReachesEverySession)
{
    run();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<RawClient>(local()));
        ASSERT_TRUE(clients.back()->open());
        ASSERT_TRUE(clients.back()->write("page" + std::to_string(i) + "|quiet"));
    }
    // Every channel must be claimed before anything is sent.
    ASSERT_TRUE(HV::Test::waitFor([&] { return channelCount() == 3; }));

    io.run([&] {
        manager->sendMessageToWebSocket(std::make_shared<HV::ChannelMessage>(HV::broadcastChannel, "news"));
        manager->sendMessageToWebSocket(
            std::make_shared<HV::ChannelMessage>(std::list<std::string>{"page1", "127.0.0.1"}, "only one"));
        // Nobody holds this channel: the message goes nowhere.
        manager->sendMessageToWebSocket(std::make_shared<HV::ChannelMessage>(std::list<std::string>{"page1"}, "lost"));
        // A null message has no effect any client can read.
        manager->sendMessageToWebSocket(nullptr);
    });
    for (auto& client : clients) {
        std::string text;
        ASSERT_TRUE(client->read(text));
        EXPECT_EQ(text, "Broadcast|news");
    }
    std::string text;
    // Only the second client, which claimed page1, gets the targeted message, after the broadcast
    // sent before it.
    ASSERT_TRUE(clients[1]->read(text));
    EXPECT_EQ(text, "page1|only one");
}

// At one address the session that spoke last on a channel takes it, and the previous holder is
// closed. The same channel name from the remote address is a separate channel with its own holder.
TEST_F(WebSocketSessionManagerTest, TheNewestSessionToSpeakTakesTheChannel)
{
    run();
    RawClient first(local()), second(local()), elsewhere(remote("vdi"));
    ASSERT_TRUE(first.open());
    ASSERT_TRUE(second.open());
    ASSERT_TRUE(elsewhere.open());
    ASSERT_TRUE(first.write("shared|quiet"));
    ASSERT_TRUE(HV::Test::waitFor([&] { return channelCount() == 1; }));

    // The same page channel from another address is another channel.
    ASSERT_TRUE(elsewhere.write("shared|quiet"));
    ASSERT_TRUE(HV::Test::waitFor([&] { return channelCount() == 2; }));

    ASSERT_TRUE(second.write("shared|quiet"));
    // first is closed once second takes the channel.
    EXPECT_TRUE(first.readUntilClosed()) << first.error().message();
    ASSERT_TRUE(HV::Test::waitFor([&] { return channelCount() == 3; }));

    // Each holder gets the message for its own channel: the local one now belongs to second, the
    // remote one to elsewhere.
    io.run([&] {
        manager->sendMessageToWebSocket(
            std::make_shared<HV::ChannelMessage>(std::list<std::string>{"shared", "127.0.0.1"}, "to second"));
        manager->sendMessageToWebSocket(
            std::make_shared<HV::ChannelMessage>(std::list<std::string>{"shared", HV::Test::kRemotePeerAddress},
                                                 "to elsewhere"));
    });
    std::string text;
    ASSERT_TRUE(second.read(text));
    EXPECT_EQ(text, "shared|to second");
    ASSERT_TRUE(elsewhere.read(text));
    EXPECT_EQ(text, "shared|to elsewhere");
}

// A session holds a bounded number of channels: a message on a further one,
// new or held by another session, is answered as one for which no engine
// starts, reaches nobody and takes nothing from the other session.
TEST_F(WebSocketSessionManagerTest, ASessionHoldsABoundedNumberOfChannels)
{
    // second claims "taken" first; first then fills its limit with echoed channels page0 up to
    // page(limit - 1).
    run();
    RawClient first(local()), second(local());
    ASSERT_TRUE(first.open());
    ASSERT_TRUE(second.open());
    ASSERT_TRUE(second.write("taken|quiet"));
    ASSERT_TRUE(HV::Test::waitFor([&] { return channelCount() == 1; }));
    const std::size_t limit = HV::WebSocketSession::kChannelLimit;
    for (std::size_t i = 0; i < limit; ++i) {
        const std::string text = "page" + std::to_string(i) + "|echo";
        ASSERT_TRUE(first.write(text));
        ASSERT_TRUE(first.readUntil(text));
    }
    // A new channel past the limit and one held by another session both get the communicationError
    // reply on that channel instead of an echo.
    for (const std::string channel : {"extra", "taken"}) {
        ASSERT_TRUE(first.write(channel + "|quiet"));
        ASSERT_TRUE(first.readUntil(
            channel + R"(|{"communicationError":{"what":"native app disconnected","details":"unable to start softphone"}})"));
    }
    // limit channels from first plus "taken" from second; the two refused messages never reached
    // the callback.
    EXPECT_EQ(channelCount(), limit + 1);
    // Both sessions keep their earlier channels: page0 still echoes for first and "taken" for
    // second, and second can still claim a new one.
    for (auto* client : {&first, &second}) {
        const std::string text = client == &first ? "page0|again" : "taken|again";
        ASSERT_TRUE(client->write(text));
        ASSERT_TRUE(client->readUntil(text));
    }
    ASSERT_TRUE(second.write("more|echo"));
    ASSERT_TRUE(second.readUntil("more|echo"));
}

// With a 300 ms inactivity timeout a silent client is closed, the status returns to Waiting and
// the manager reports isStopped once no session is left.
TEST_F(WebSocketSessionManagerTest, IdleSessionsAreClosed)
{
    options.inactivityTimeout = 300ms;
    run();
    RawClient client(local());
    ASSERT_TRUE(client.open());
    EXPECT_TRUE(client.readUntilClosed()) << client.error().message();
    EXPECT_TRUE(HV::Test::waitFor([&] { return lastStatus() == kWaitingStatus; }));
    bool stopped = false;
    io.run([&] { stopped = manager->isStopped(); });
    EXPECT_TRUE(stopped);
}

// A TCP connection that never sends a handshake neither blocks other clients nor stays open past
// the 500 ms handshake timeout.
TEST_F(WebSocketSessionManagerTest, ASilentPeerNeitherFreezesTheServiceNorStays)
{
    options.handshakeTimeout = 500ms;
    run();
    boost::asio::io_context context;
    tcp::socket silent(context);
    silent.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), options.port));

    // Served while the silent peer's handshake is pending.
    {
        RawClient client(local());
        ASSERT_TRUE(client.open());
        ASSERT_TRUE(client.write("abc|ping"));
        std::string reply;
        ASSERT_TRUE(client.read(reply));
        EXPECT_EQ(reply, "abc|ping");
        client.close();
    }
    char byte;
    boost::system::error_code error;
    // Blocks until the service drops the silent connection; eof and reset both mean it was closed.
    silent.read_some(boost::asio::buffer(&byte, 1), error);
    EXPECT_TRUE(error == boost::asio::error::eof || error == boost::asio::error::connection_reset) << error;

    // A failed handshake while no session exists reports a validation error.
    tcp::socket again(context);
    again.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), options.port));
    EXPECT_TRUE(HV::Test::waitFor([&] { return lastStatus() == "ConnectionState:Waiting,ErrorCode:Validation"; }));
}

// Two stops in a row: only the first callback runs, and only after both sessions close. Afterwards
// run starts the manager again, and a stop with no sessions calls back before io.run returns.
TEST_F(WebSocketSessionManagerTest, StopClosesEverySessionAndCallsBackOnce)
{
    run();
    RawClient first(local()), second(local());
    ASSERT_TRUE(first.open());
    ASSERT_TRUE(second.open());

    std::atomic<int> firstStops{0}, secondStops{0};
    io.run([&] {
        manager->stop([&] { ++firstStops; });
        manager->stop([&] { ++secondStops; });
    });
    // Not yet called: sessions were still open when stop began.
    EXPECT_EQ(firstStops, 0);
    EXPECT_TRUE(first.readUntilClosed());
    EXPECT_TRUE(second.readUntilClosed());
    EXPECT_TRUE(HV::Test::waitFor([&] { return firstStops == 1; }));
    // The second stop's callback never runs, as the count of 1 at the end confirms.
    EXPECT_EQ(secondStops, 0);
    EXPECT_EQ(lastStatus(), kWaitingStatus);
    EXPECT_TRUE(HV::Test::waitFor([&] {
        bool running = true;
        io.run([&] { running = manager->isRunning(); });
        return !running;
    }));

    // Runs again; a stop without sessions calls back at once.
    io.run([&] { manager->run(); });
    RawClient third(local());
    ASSERT_TRUE(third.open());
    third.close();
    // Wait until third's session has ended so the final stop finds no session.
    ASSERT_TRUE(HV::Test::waitFor([&] {
        bool stopped = false;
        io.run([&] { stopped = manager->isStopped(); });
        return stopped;
    }));
    io.run([&] { manager->stop([&] { ++secondStops; }); });
    // Counted inside io.run, so this stop called back at once.
    EXPECT_EQ(secondStops, 1);
}

// An acceptor already on the port makes run report ErrorCode:Socket and leaves the manager not
// running.
TEST_F(WebSocketSessionManagerTest, APortHeldByAnotherProgramLeavesNoEndpoint)
{
    boost::asio::io_context context;
    tcp::acceptor other(context, tcp::endpoint(boost::asio::ip::address_v4::any(), options.port));
    run();
    EXPECT_EQ(lastStatus(), "ConnectionState:Waiting,ErrorCode:Socket");
    bool running = true;
    io.run([&] { running = manager->isRunning(); });
    EXPECT_FALSE(running);
}

// Another service of this user comes later to the same port (its two
// endpoints, as this process's user): it finds the port taken, reports the
// busy port and keeps no endpoint, also when it tries again; every page
// reaches the first service.
TEST_F(WebSocketSessionManagerTest, ALaterEndpointOfTheSameUserFindsThePortTakenAndEveryPageReachesTheFirst)
{
    // A second manager on its own I/O thread with the same options finds the port taken. Two run
    // calls give a single Socket status and it stays not running; twenty pages in a row are all
    // echoed by the first manager.
    run();
    ASSERT_EQ(lastStatus(), kWaitingStatus);
    HV::Test::IoThread laterIo;
    auto later = std::make_shared<HV::WebSocketSessionManager>(laterIo.context(), options);
    std::vector<std::string> laterStatuses;
    bool isLaterRunning = true;
    laterIo.run([&] {
        later->onServiceStatus([&](const HV::ServiceStatus& status) { laterStatuses.push_back(status.toString()); });
        later->run();
        later->run();
        isLaterRunning = later->isRunning();
    });
    EXPECT_EQ(laterStatuses, std::vector<std::string>{"ConnectionState:Waiting,ErrorCode:Socket"});
    EXPECT_FALSE(isLaterRunning);

    std::string unanswered;
    // Each page uses its own channel, so channelCount reaching 20 shows every message reached the
    // first manager's callback.
    for (int page = 0; page < 20; ++page) {
        RawClient client(local(), 5s);
        const std::string message = "page" + std::to_string(page) + "|{\"id\":1}";
        std::string reply;
        if (!client.open() || !client.write(message) || !client.read(reply) || reply != message)
            unanswered += " " + std::to_string(page);
    }
    EXPECT_EQ(unanswered, "");
    EXPECT_EQ(channelCount(), 20u);
    laterIo.run([&] {
        // Stopped with no callback and released on its own thread before laterIo ends.
        later->stop(nullptr);
        later.reset();
    });
}

// The service retries while another program holds the port: the retries
// that change nothing report nothing, and the first one after the port is
// free serves.
TEST_F(WebSocketSessionManagerTest, RetriesWhileThePortIsHeldReportOnceAndServeOnceItIsFree)
{
    // Opened with address reuse turned off, the third constructor argument.
    boost::asio::io_context context;
    auto other = std::make_unique<tcp::acceptor>(
        context, tcp::endpoint(boost::asio::ip::address_v4::any(), options.port), false);
    run();
    // Two more runs while the port is held add nothing: the list still holds only the first run's
    // Socket entry.
    io.run([&] {
        manager->run();
        manager->run();
    });
    const std::vector<std::string> held = {"ConnectionState:Waiting,ErrorCode:Socket"};
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(statuses, held);
    }

    // Once the port is free, the next run listens; the status turns Waiting and a page is served.
    other.reset();
    io.run([&] { manager->run(); });
    EXPECT_EQ(lastStatus(), kWaitingStatus);
    RawClient page(local());
    ASSERT_TRUE(page.open());
    ASSERT_TRUE(page.write("abc|{\"id\":1}"));
    std::string reply;
    ASSERT_TRUE(page.read(reply));
    EXPECT_EQ(reply, "abc|{\"id\":1}");
}

} // namespace
