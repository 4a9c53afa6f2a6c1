/*
 * Exercises the IPv4 TCP table reader and the socket owner lookups against live loopback
 * connections, made by this process or by spawned bash children, and the table parser and state
 * mapping against fixed kernel texts. LoopbackConnection and ConnectedChild build the connections,
 * findRow and waitForState search or poll the table, and diagnosticsFind judges one sock_diag
 * answer. Tests that connect as nobody need root and the setpriv tool; the parser test's texts are
 * laid out as a little-endian host prints them.
 */
#include "HVNetwork.h"
#include "Linux/HVSocketOwner.h"
#include "Linux/HVTcpTable.h"
#include "HVTestWait.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/optional/optional_io.hpp>

#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

// posix_spawnp hands this process's environment to the child.
extern char** environ;

using HV::Network::TcpConnectionInfo;
using boost::asio::ip::tcp;

namespace {

const std::uint32_t kLoopback = 0x7F000001;

// Two connected loopback sockets of this process and the listener they came from.
struct LoopbackConnection {
    boost::asio::io_context io;
    // Port 0 lets the kernel pick a free port; members are built in declaration order, so io
    // exists before the acceptor and sockets that use it.
    tcp::acceptor acceptor{io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
    tcp::socket client{io};
    tcp::socket server{io};

    LoopbackConnection()
    {
        // connect returns once the kernel has completed the handshake into the listener's backlog,
        // before any accept, so both blocking calls finish on one thread.
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
    }
    std::uint16_t listenPort() const { return acceptor.local_endpoint().port(); }
    std::uint16_t clientPort() const { return client.local_endpoint().port(); }
};

boost::optional<TcpConnectionInfo> findRow(std::uint32_t localAddress, std::uint16_t localPort,
                                           std::uint32_t remoteAddress, std::uint16_t remotePort)
{
    // All four fields must match, so a listener is found only with remote address and port 0.
    return HV::Network::searchInTcpTable([&](const TcpConnectionInfo& row) {
        return row.localAddress == localAddress && row.localPort == localPort && row.remoteAddress == remoteAddress &&
               row.remotePort == remotePort;
    });
}

// Waits (bounded) until the row of one end reaches the state.
boost::optional<TcpConnectionInfo> waitForState(std::uint16_t localPort, std::uint16_t remotePort, std::uint32_t state)
{
    // Polls every 20 ms for up to 10 s; on timeout the last row seen is returned whatever its
    // state, so callers still check its state or name.
    const auto deadline = HV::Test::deadlineAfter(std::chrono::seconds(10));
    boost::optional<TcpConnectionInfo> row;
    while (std::chrono::steady_clock::now() < deadline) {
        row = findRow(kLoopback, localPort, kLoopback, remotePort);
        if (row && row->state == state)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return row;
}

// The owner that the kernel's socket diagnostics find for the connection
// (none: NotFound). Where modules cannot be loaded (kernel.modules_disabled)
// they may be missing, and Unavailable is their answer.
::testing::AssertionResult diagnosticsFind(const HV::Network::Linux::TcpEndpoints& end,
                                           boost::optional<std::uint32_t> owner)
{
    using HV::Network::Linux::LookupResult;
    // A sentinel, so a uid the lookup did not write shows in the failure message.
    std::uint32_t uid = 0xFFFFFFFF;
    const LookupResult result = HV::Network::Linux::socketDiagUid(end, uid);
    std::ifstream modulesDisabled("/proc/sys/kernel/modules_disabled");
    int disabled = 0;
    // Unavailable is accepted only where modules_disabled reads 1; anywhere else the diagnostics
    // must answer.
    if (result == LookupResult::Unavailable && modulesDisabled >> disabled && disabled == 1)
        return ::testing::AssertionSuccess();
    // With an owner the answer must be Found with that uid; without one it must be NotFound.
    if (owner ? result == LookupResult::Found && uid == *owner : result == LookupResult::NotFound)
        return ::testing::AssertionSuccess();
    // The result prints as its enum number in declaration order: 0 Found, 1 NotFound, 2
    // Unavailable, 3 Failed.
    return ::testing::AssertionFailure() << "answer " << static_cast<int>(result) << ", uid " << uid << " for "
                                         << end.localPort << " -> " << end.remotePort;
}

// A child process whose script connects to a loopback listener of this
// process and stays: `launcher` (empty, or a program with its arguments that
// runs the rest) then "bash -c <script>". The accepted socket is `server`;
// the wait is bounded, as the child may fail before it connects. The child is
// killed and reaped with the object.
struct ConnectedChild {
    boost::asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
    tcp::socket server{io};
    pid_t pid = -1;
    // would_block means not connected yet: the accept loop runs while it holds, and it remains
    // when spawning fails or the wait times out, which the tests assert against.
    boost::system::error_code error = boost::asio::error::would_block;

    explicit ConnectedChild(std::vector<std::string> launcher)
    {
        std::vector<std::string> argv = std::move(launcher);
        // bash opens descriptor 3 as a TCP connection through its /dev/tcp path, then execs sleep,
        // which keeps that descriptor for 30 s; exec keeps the pid, so without a launcher the
        // spawned pid is the socket's holder.
        argv.insert(argv.end(), {"bash", "-c",
                                 "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(acceptor.local_endpoint().port()) +
                                     " && exec sleep 30"});
        std::vector<char*> args;
        // posix_spawnp needs a null-terminated array of mutable char pointers; they point into
        // argv, which lives until the constructor ends.
        for (std::string& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        // args.front() is the first word, searched for on PATH.
        if (::posix_spawnp(&pid, args.front(), nullptr, nullptr, args.data(), environ) != 0) {
            pid = -1;
            return;
        }
        // A non-blocking accept keeps the wait bounded: a child that fails never connects, and a
        // blocking accept would then hang.
        acceptor.non_blocking(true);
        const auto deadline = HV::Test::deadlineAfter(std::chrono::seconds(10));
        while (error == boost::asio::error::would_block && std::chrono::steady_clock::now() < deadline) {
            acceptor.accept(server, error);
            if (error == boost::asio::error::would_block)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    ~ConnectedChild()
    {
        // With no spawned child there is nothing to kill; otherwise SIGKILL and waitpid reap it so
        // no zombie is left.
        if (pid <= 0)
            return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    // Copies are deleted because each would kill and reap the same pid in its destructor.
    ConnectedChild(const ConnectedChild&) = delete;
    ConnectedChild& operator=(const ConnectedChild&) = delete;
};

} // namespace

TEST(TcpTable, FindsOwnLoopbackConnectionWithOurPid)
{
    LoopbackConnection connection;
    // This process holds the listener and both ends, so every row's pid is its own.
    const std::uint32_t self = static_cast<std::uint32_t>(::getpid());

    // The client's row runs from its ephemeral port to the listen port; MIB state 5 is
    // ESTABLISHED.
    const auto clientEnd = findRow(kLoopback, connection.clientPort(), kLoopback, connection.listenPort());
    ASSERT_TRUE(clientEnd);
    EXPECT_EQ(clientEnd->pid, self);
    EXPECT_EQ(clientEnd->state, 5u);
    EXPECT_TRUE(clientEnd->established);
    EXPECT_EQ(clientEnd->stateName(), "ESTAB");

    // A listener's row has remote address and port 0 and MIB state 2, LISTEN.
    const auto listener = findRow(kLoopback, connection.listenPort(), 0, 0);
    ASSERT_TRUE(listener);
    EXPECT_EQ(listener->pid, self);
    EXPECT_EQ(listener->state, 2u);
    EXPECT_FALSE(listener->established);

    // Both ends, each from its own side.
    EXPECT_EQ(HV::Network::findProcessByTcpConnection(kLoopback, connection.clientPort(), kLoopback,
                                                      connection.listenPort()),
              self);
    EXPECT_EQ(HV::Network::findProcessByTcpConnection(kLoopback, connection.listenPort(), kLoopback,
                                                      connection.clientPort()),
              self);
}

TEST(TcpTable, PeerLookupNeedsTheExactEstablishedConnection)
{
    LoopbackConnection connection;
    const std::uint16_t client = connection.clientPort();
    const std::uint16_t listen = connection.listenPort();
    const std::tuple<std::uint32_t, std::uint16_t, std::uint32_t, std::uint16_t> misses[] = {
        {kLoopback + 1, client, kLoopback, listen}, // another local address, same ports
        {kLoopback, client, kLoopback + 1, listen}, // another remote address, same ports
        {kLoopback, client, kLoopback, static_cast<std::uint16_t>(listen + 1)},
        {kLoopback, listen, 0, 0},                  // the listener is not established
        {kLoopback, 0, kLoopback, 0},
    };
    for (const auto& [localAddress, localPort, remoteAddress, remotePort] : misses) {
        EXPECT_EQ(HV::Network::findProcessByTcpConnection(localAddress, localPort, remoteAddress, remotePort), 0u)
            << localAddress << ":" << localPort << " -> " << remoteAddress << ":" << remotePort;
    }
}

// The socket's owner through both readers: the kernel's sock_diag answer and the
// fallback over the uid column of the TCP tables.
TEST(SocketOwner, BothReadersFindTheOwnerOfExactlyOneEstablishedConnection)
{
    using HV::Network::Linux::LookupResult;
    using HV::Network::Linux::TcpEndpoints;
    LoopbackConnection connection;
    const std::uint16_t client = connection.clientPort();
    const std::uint16_t listen = connection.listenPort();
    // The expected owner is this process's effective uid.
    const std::uint32_t self = ::geteuid();

    const auto userOf = [](const TcpEndpoints& e) {
        return HV::Network::findUserByTcpConnection(e.localAddress, e.localPort, e.remoteAddress, e.remotePort);
    };
    // Both ends of the one connection, each seen from its own side, must be found by the public
    // lookup, by sock_diag and by the table reader alike.
    for (const TcpEndpoints& end : {TcpEndpoints{kLoopback, client, kLoopback, listen},
                                    TcpEndpoints{kLoopback, listen, kLoopback, client}}) {
        EXPECT_EQ(userOf(end), boost::optional<std::uint32_t>(self));
        EXPECT_TRUE(diagnosticsFind(end, self));
        std::uint32_t uid = 0xFFFFFFFF;
        EXPECT_EQ(HV::Network::Linux::tcpTableUid(end, uid), LookupResult::Found);
        EXPECT_EQ(uid, self);
    }

    // The fourth miss pairs the listen port with a port no connection uses; the fifth is the
    // listener row, which is not established.
    const TcpEndpoints misses[] = {
        {kLoopback + 1, client, kLoopback, listen}, // another local address, same ports
        {kLoopback, client, kLoopback + 1, listen}, // another remote address, same ports
        {kLoopback, client, kLoopback, static_cast<std::uint16_t>(listen + 1)},
        {kLoopback, listen, kLoopback, static_cast<std::uint16_t>(client + 1)}, // the listener's port
        {kLoopback, listen, 0, 0},                  // the listener is not established
    };
    for (const TcpEndpoints& miss : misses) {
        EXPECT_FALSE(userOf(miss)) << miss.localPort << " -> " << miss.remotePort;
        EXPECT_TRUE(diagnosticsFind(miss, boost::none));
        std::uint32_t uid = 0;
        EXPECT_EQ(HV::Network::Linux::tcpTableUid(miss, uid), LookupResult::NotFound) << miss.localPort;
    }
}

TEST(SocketOwner, NamesTheUserOfAnotherAccountsConnection)
{
    // Switching the child to nobody through setpriv needs root.
    ASSERT_EQ(::geteuid(), 0u) << "needs root to connect as nobody";
    const ConnectedChild child({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
    ASSERT_GT(child.pid, 0) << "setpriv could not be started";
    ASSERT_FALSE(child.error) << "the child did not connect: " << child.error.message();
    const tcp::socket& server = child.server;
    const tcp::endpoint peer = server.remote_endpoint();
    // The child's end: its own address and port as local, the accepted socket's as remote.
    const HV::Network::Linux::TcpEndpoints end{peer.address().to_v4().to_uint(), peer.port(),
                                               server.local_endpoint().address().to_v4().to_uint(),
                                               server.local_endpoint().port()};
    const boost::optional<std::uint32_t> owner =
        HV::Network::findUserByTcpConnection(end.localAddress, end.localPort, end.remoteAddress, end.remotePort);
    std::uint32_t tableUid = 0;
    // Only the uid is compared; the lookup's result is not checked.
    HV::Network::Linux::tcpTableUid(end, tableUid);
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    EXPECT_EQ(owner, boost::optional<std::uint32_t>(nobody->pw_uid));
    EXPECT_EQ(tableUid, nobody->pw_uid);
}

// A connection that its listener has not accepted yet is held by no process:
// whatever uid the kernel reports for it (root's on some kernels, the
// listener's on others), it has no owner until a process takes it.
TEST(SocketOwner, AConnectionNotYetAcceptedIsNoOnes)
{
    using HV::Network::Linux::LookupResult;
    using HV::Network::Linux::TcpEndpoints;
    boost::asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
    tcp::socket client{io};
    // No accept follows yet, so the listener's side of this connection is held by no process.
    client.connect(acceptor.local_endpoint());
    const std::uint16_t listen = acceptor.local_endpoint().port();
    const std::uint16_t port = client.local_endpoint().port();
    const TcpEndpoints waiting{kLoopback, listen, kLoopback, port};
    // The listener's end can lag the client's, so its row is polled until it reads ESTABLISHED.
    ASSERT_TRUE(waitForState(listen, port, 5)) << "the listener's end is not established";

    EXPECT_TRUE(diagnosticsFind(waiting, boost::none));
    std::uint32_t uid = 0;
    EXPECT_EQ(HV::Network::Linux::tcpTableUid(waiting, uid), LookupResult::NotFound) << uid;
    EXPECT_EQ(HV::Network::Linux::connectionUid(waiting), boost::none);
    // The same unheld row read through searchInTcpTable with RowOwner::UserOnly must carry
    // kUnknownUid.
    const auto row = HV::Network::searchInTcpTable(
        [&](const TcpConnectionInfo& info) { return info.localPort == listen && info.remotePort == port; },
        HV::Network::RowOwner::UserOnly);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->uid, TcpConnectionInfo::kUnknownUid);
    // The client's end is held by this process all along.
    const std::uint32_t self = ::geteuid();
    EXPECT_EQ(HV::Network::Linux::connectionUid({kLoopback, port, kLoopback, listen}),
              boost::optional<std::uint32_t>(self));

    // Accepted, it is this process's.
    tcp::socket server{io};
    // Once accepted the socket has a descriptor in this process, so both readers name this user.
    acceptor.accept(server);
    EXPECT_TRUE(diagnosticsFind(waiting, self));
    EXPECT_EQ(HV::Network::Linux::tcpTableUid(waiting, uid), LookupResult::Found);
    EXPECT_EQ(uid, self);
}

// Without the kernel's socket diagnostics for TCP (inet_diag or tcp_diag that
// cannot be loaded) the kernel answers ENOENT, as it does for a connection it
// does not have: the owner then comes from the TCP tables, for this user's
// connection and another user's alike.
TEST(SocketOwner, WithoutTheKernelsDiagnosticsTheTablesNameTheOwner)
{
    using HV::Network::Linux::Diagnostics;
    using HV::Network::Linux::LookupResult;
    using HV::Network::Linux::TcpEndpoints;
    ASSERT_EQ(::geteuid(), 0u) << "needs root to connect as nobody";
    const ConnectedChild other({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
    ASSERT_GT(other.pid, 0) << "setpriv could not be started";
    ASSERT_FALSE(other.error) << "the child did not connect: " << other.error.message();
    const tcp::endpoint peer = other.server.remote_endpoint();
    const TcpEndpoints othersEnd{peer.address().to_v4().to_uint(), peer.port(), kLoopback,
                                 other.server.local_endpoint().port()};
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    LoopbackConnection own;
    const TcpEndpoints ownEnd{kLoopback, own.clientPort(), kLoopback, own.listenPort()};
    // One past the listen port: no connection uses it, so every lookup must find none.
    const TcpEndpoints gone{kLoopback, own.clientPort(), kLoopback, static_cast<std::uint16_t>(own.listenPort() + 1)};
    // A dual-stack socket's end, listed in the IPv6 table only.
    tcp::socket dualStack(own.io, tcp::v6());
    dualStack.set_option(boost::asio::ip::v6_only(false));
    dualStack.connect(tcp::endpoint(boost::asio::ip::make_address("::ffff:127.0.0.1"), own.listenPort()));
    const TcpEndpoints dualStackEnd{kLoopback, dualStack.local_endpoint().port(), kLoopback, own.listenPort()};

    struct Case {
        const char* name;
        Diagnostics diagnostics;
    };
    // AF_APPLETALK and IPPROTO_GRE are a family and a protocol with no TCP socket diagnostics,
    // standing in for missing inet_diag and tcp_diag; each case must answer Unavailable and let
    // connectionUid fall back to the tables.
    for (const Case& c : {Case{"none for the family (inet_diag)", Diagnostics{AF_APPLETALK, IPPROTO_TCP}},
                          Case{"none for the protocol (tcp_diag)", Diagnostics{AF_INET, IPPROTO_GRE}}}) {
        SCOPED_TRACE(c.name);
        std::uint32_t uid = 0;
        EXPECT_EQ(HV::Network::Linux::socketDiagUid(ownEnd, uid, c.diagnostics), LookupResult::Unavailable);
        EXPECT_EQ(HV::Network::Linux::connectionUid(ownEnd, c.diagnostics),
                  boost::optional<std::uint32_t>(::geteuid()));
        EXPECT_EQ(HV::Network::Linux::connectionUid(dualStackEnd, c.diagnostics),
                  boost::optional<std::uint32_t>(::geteuid()));
        EXPECT_EQ(HV::Network::Linux::connectionUid(othersEnd, c.diagnostics),
                  boost::optional<std::uint32_t>(nobody->pw_uid));
        EXPECT_EQ(HV::Network::Linux::connectionUid(gone, c.diagnostics), boost::none);
    }
}

TEST(TcpTable, FindsTheProcessBehindAnotherProcessConnection)
{
    const ConnectedChild child({});
    // Without a launcher bash runs as this user, and its exec keeps the pid, so the spawned child
    // itself holds the socket.
    ASSERT_GT(child.pid, 0) << "bash could not be started";
    ASSERT_FALSE(child.error) << "the child did not connect: " << child.error.message();
    const tcp::socket& server = child.server;
    const tcp::endpoint peer = server.remote_endpoint();
    const std::uint32_t owner = HV::Network::findProcessByTcpConnection(
        peer.address().to_v4().to_uint(), peer.port(), server.local_endpoint().address().to_v4().to_uint(),
        server.local_endpoint().port());
    EXPECT_EQ(owner, static_cast<std::uint32_t>(child.pid));
}

TEST(TcpTable, MapsClosingStatesToTheMibNumbers)
{
    LoopbackConnection connection;
    const std::uint16_t client = connection.clientPort();
    const std::uint16_t listen = connection.listenPort();

    // shutdown_both sends a FIN: once acknowledged the client end waits in FIN_WAIT2 (MIB 7) and
    // the server end, having received it, sits in CLOSE_WAIT (MIB 8).
    connection.client.shutdown(tcp::socket::shutdown_both);
    auto clientEnd = waitForState(client, listen, 7);
    ASSERT_TRUE(clientEnd);
    EXPECT_EQ(clientEnd->stateName(), "FIN_WAIT2");
    auto serverEnd = waitForState(listen, client, 8);
    ASSERT_TRUE(serverEnd);
    EXPECT_EQ(serverEnd->stateName(), "CLOSE_WAIT");

    // Closing the server sends its FIN; the client acknowledges and enters TIME_WAIT (MIB 11), a
    // row without an inode, so it has no pid and no owner.
    connection.server.close();
    clientEnd = waitForState(client, listen, 11);
    ASSERT_TRUE(clientEnd);
    EXPECT_EQ(clientEnd->stateName(), "TIME_WAIT");
    EXPECT_EQ(clientEnd->pid, 0u) << "no process owns a connection in TIME_WAIT";
    EXPECT_EQ(HV::Network::findProcessByTcpConnection(kLoopback, client, kLoopback, listen), 0u);
}

TEST(TcpTable, VisitsEveryRowOnceInSortedOrder)
{
    LoopbackConnection connection;
    std::vector<TcpConnectionInfo> rows;
    // A predicate returning false visits every row and yields none; the connection guarantees at
    // least its listener and both ends, and consecutive rows must not decrease in the four-field
    // key.
    const auto result = HV::Network::searchInTcpTable([&](const TcpConnectionInfo& row) {
        rows.push_back(row);
        return false;
    });
    EXPECT_FALSE(result);
    ASSERT_GE(rows.size(), 3u);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const TcpConnectionInfo& a = rows[i - 1];
        const TcpConnectionInfo& b = rows[i];
        EXPECT_LE(std::tie(a.localAddress, a.localPort, a.remoteAddress, a.remotePort),
                  std::tie(b.localAddress, b.localPort, b.remoteAddress, b.remotePort));
    }
}

TEST(TcpTable, WritesTheRowText)
{
    TcpConnectionInfo row;
    row.pid = 4242;
    row.state = 5;
    row.localAddress = kLoopback;
    row.localPort = 50000;
    row.remoteAddress = 0x0A010203;
    row.remotePort = 8083;
    std::ostringstream text;
    text << row;
    EXPECT_EQ(text.str(), "    TCP 127.0.0.1:50000 --> 10.1.2.3:8083 ESTAB, PID 4242");

    // Names indexed by MIB number 0 to 13; 13 and anything above, such as 0xFFFFFFFF, print
    // UNKNOWN.
    const char* names[] = {"UNKNOWN",   "CLOSED",     "LISTEN",  "SYN_SENT", "SYN_RCVD",  "ESTAB",      "FIN_WAIT1",
                           "FIN_WAIT2", "CLOSE_WAIT", "CLOSING", "LAST_ACK", "TIME_WAIT", "DELETE_TCB", "UNKNOWN"};
    for (std::uint32_t state = 0; state < 14; ++state) {
        row.state = state;
        EXPECT_EQ(row.stateName(), names[state]) << state;
    }
    row.state = 0xFFFFFFFF;
    EXPECT_EQ(row.stateName(), "UNKNOWN");
}

TEST(TcpTableParser, ReadsKernelRowsInHostOrder)
{
    std::istringstream tcp(
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1F93 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 23135 1 0 100 0 0 10 0\n"
        "   1: 0100007F:C350 0302010A:FFFF 01 00000000:00000000 00:00000000 00000000  1000        0 99 1 0 20 4 30 10 -1\n"
        "   2: 0100007F:A000 0100007F:1F93 06 00000000:00000000 03:00000F9A 00000000     0        0 0 3 0\n"
        "   3: 0100007F:1F93 0100007F:A266 01 00000000:00000000 00:00000000 00000000     0        0 0 1 0 23 0 0 10 -1\n");
    std::vector<HV::Network::Linux::TcpTableRow> rows;
    ASSERT_TRUE(HV::Network::Linux::parseTcpTable(tcp, false, rows));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].info.localAddress, kLoopback);
    EXPECT_EQ(rows[0].info.localPort, 8083);
    EXPECT_EQ(rows[0].info.state, 2u);
    EXPECT_EQ(rows[0].inode, 23135u);
    EXPECT_EQ(rows[0].info.uid, 0u);
    EXPECT_EQ(rows[1].info.uid, 1000u);
    EXPECT_EQ(rows[1].info.remoteAddress, 0x0A010203u);
    EXPECT_EQ(rows[1].info.localPort, 50000);
    EXPECT_EQ(rows[1].info.remotePort, 65535);
    EXPECT_TRUE(rows[1].info.established);
    EXPECT_EQ(rows[2].info.state, 11u);
    EXPECT_EQ(rows[2].inode, 0u);
    // No socket (inode 0): no process holds the row, whatever its uid column.
    EXPECT_EQ(rows[2].info.uid, TcpConnectionInfo::kUnknownUid);
    EXPECT_TRUE(rows[3].info.established);
    EXPECT_EQ(rows[3].info.uid, TcpConnectionInfo::kUnknownUid);

    // IPv4-mapped rows of the IPv6 table are IPv4 connections; others are not.
    std::istringstream tcp6(
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
        "tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0000000000000000FFFF00000100007F:D431 0000000000000000FFFF00000100007F:1F93 01 00000000:00000000 "
        "00:00000000 00000000  1000        0 777 1 0\n"
        "   1: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000     0        0 778 1 0\n");
    rows.clear();
    ASSERT_TRUE(HV::Network::Linux::parseTcpTable(tcp6, true, rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].info.localAddress, kLoopback);
    EXPECT_EQ(rows[0].info.localPort, 54321);
    EXPECT_EQ(rows[0].info.remotePort, 8083);
    EXPECT_EQ(rows[0].inode, 777u);

    // An empty text with no header, a row of too few fields, an address with a non-hex digit and
    // an inode of -1 must each fail.
    for (const char* bad : {"", "header\n   0: 0100007F 00000000:0000 0A\n",
                            "header\n   0: 0100007X:1F93 00000000:0000 0A 0:0 0:0 0 0 0 1\n",
                            "header\n   0: 0100007F:1F93 00000000:0000 0A 0:0 0:0 0 0 0 -1\n"}) {
        std::istringstream in(bad);
        rows.clear();
        EXPECT_FALSE(HV::Network::Linux::parseTcpTable(in, false, rows)) << bad;
    }
}

TEST(TcpTableParser, MapsEveryKernelState)
{
    // ESTABLISHED, SYN_SENT, SYN_RECV, FIN_WAIT1, FIN_WAIT2, TIME_WAIT, CLOSE,
    // CLOSE_WAIT, LAST_ACK, LISTEN, CLOSING, NEW_SYN_RECV.
    const std::uint32_t expected[] = {0, 5, 3, 4, 6, 7, 11, 1, 8, 10, 2, 9, 4, 0};
    for (unsigned int state = 0; state < 14; ++state)
        EXPECT_EQ(HV::Network::Linux::mibState(state), expected[state]) << state;
}
