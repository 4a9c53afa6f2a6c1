#pragma once

// Real clients and helpers for the WebSocket tests: an I/O thread, a raw
// Beast client (plain or TLS, with any Origin and local address), Debian's
// Python websockets client, test certificates made by openssl, and a look at
// the descriptors behind a connection.

#include "HVChannelMessage.h"
#include "HVTestChildProcess.h"
#include "HVTestTempDir.h"
#include "HVTestWait.h"
#include "HVWebSocket.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/optional.hpp>
#include <boost/optional/optional_io.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace HV {
namespace Test {

// An io_context run by a thread of its own until the object goes. The waits
// of this file's helpers are scaled (see timeScale()).
class IoThread {
public:
    IoThread();
    ~IoThread();
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;

    boost::asio::io_context& context() { return m_context; }

    // Runs work on the I/O thread and waits for it (at most timeout; a
    // failure is reported to GoogleTest and false returned).
    bool run(std::function<void()> work, std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    boost::asio::io_context m_context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::thread m_thread;
};

// A listening IPv4 socket on 127.0.0.1 and a free port, accepting through
// the io_context of an IoThread.
class TestAcceptor {
public:
    explicit TestAcceptor(IoThread& io);
    unsigned short port() const { return m_port; }
    // The next accepted socket (waits at most timeout).
    boost::optional<boost::asio::ip::tcp::socket> accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    IoThread& m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    unsigned short m_port = 0;
};

struct ClientOptions {
    std::string address = "127.0.0.1";
    unsigned short port = 0;
    std::string localAddress;           // bind before connecting; empty: any
    boost::optional<std::string> origin; // none: no Origin header
    bool tls = false;
    std::string certificateFile; // client certificate (TLS); empty: none
    std::string keyFile;
    std::string trustedFile; // server certificates to trust; empty: no check
    int tlsVersion = 0;      // 0: any; else e.g. TLS1_3_VERSION only
};

// A synchronous Beast client used from the test thread. Every exchange is
// bounded: a peer that does not answer fails it after the time-out (scaled,
// see timeScale()).
class RawClient {
public:
    explicit RawClient(ClientOptions options, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~RawClient();

    // TCP connect, TLS handshake when asked, WebSocket handshake.
    ::testing::AssertionResult open();
    // The error of the last failed step.
    const boost::system::error_code& error() const { return m_error; }

    ::testing::AssertionResult write(const std::string& text, bool binary = false);
    // One frame of a message, its last unless more follow (then the message
    // goes on in later calls, or is cut by close()).
    ::testing::AssertionResult writePart(const std::string& part, bool last, bool binary = false);
    // A page that goes in the middle of a message (a closed tab): one frame
    // whose header announces all of text but only its first `sent` bytes,
    // then the end of the TCP connection. The client is of no further use.
    ::testing::AssertionResult writeCut(const std::string& text, std::size_t sent, bool binary = false);
    ::testing::AssertionResult read(std::string& text);
    // Sends a ping; the pong is counted as a later read meets it.
    ::testing::AssertionResult ping();
    int pongs() const { return m_pongs; }
    // Reads messages until one equals expected (1000 at the most); the
    // others go to skipped.
    ::testing::AssertionResult readUntil(const std::string& expected, std::vector<std::string>* skipped = nullptr);
    // Reads messages until each of expected has come, in any order (1000 at
    // the most); the others go to skipped.
    ::testing::AssertionResult readUntilEach(std::vector<std::string> expected,
                                             std::vector<std::string>* skipped = nullptr);
    // Waits until the server ends the connection; true for a close frame,
    // false for a plain end of the TCP connection (error() tells which).
    bool readUntilClosed();
    // readUntilClosed under one deadline (the time-out) for all it reads:
    // megabytes left unread are taken quickly, however slow the machine.
    bool drainUntilClosed();
    // The code and reason of the close frame that ended the connection.
    boost::beast::websocket::close_reason closeReason() const;
    void close();

    void setReadLimit(std::uint64_t limit);
    boost::asio::ip::tcp::endpoint localEndpoint() const;

private:
    using Tls = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;

    template <typename Operation>
    bool bounded(Operation operation);

    ClientOptions m_options;
    std::chrono::milliseconds m_timeout;
    boost::asio::io_context m_context;
    boost::asio::ssl::context m_tlsContext;
    boost::asio::ip::tcp::socket m_socket;
    std::unique_ptr<Tls> m_tls;
    int m_pongs = 0;
    std::unique_ptr<boost::beast::websocket::stream<boost::asio::ip::tcp::socket&>> m_plain;
    std::unique_ptr<boost::beast::websocket::stream<Tls&>> m_secure;
    boost::system::error_code m_error;
};

// Debian's Python (/usr/bin/python3) with python3-websockets; empty when
// either is missing.
std::string debianPython();

// Runs the Python client of tests/support (hv_ws_client.py) with args, bounded
// in time. prefix goes before the interpreter (setpriv to run as another user).
CommandOutcome runPythonClient(const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30),
                               const std::vector<std::string>& prefix = {});

// A CA, the installation's chain signed by it (vdi.crt = leaf + CA, vdi.key),
// a client certificate signed by the same CA (client.crt, client.key), and a
// self-signed one nobody trusts (rogue.crt, rogue.key), made by openssl in a
// folder of their own.
class TestCertificates {
public:
    TestCertificates();
    const std::string& folder() const { return m_folder.path(); }
    std::string file(const std::string& name) const { return m_folder.file(name); }
    bool isValid() const { return m_isValid; }

private:
    TempDir m_folder;
    bool m_isValid = false;
};

// A callback for a connection's operation that hands its value to promise
// only after the I/O thread has left the connection's completion: the library
// still works on the connection after the callback returns, so a test thread
// woken inside it could drop the connection while that work runs.
template <typename T>
std::function<void(T)> fulfilAfterCompletion(boost::asio::io_context& io, std::shared_ptr<std::promise<T>> promise)
{
    return [&io, promise = std::move(promise)](T value) {
        boost::asio::post(io, [promise, value = std::move(value)]() mutable { promise->set_value(std::move(value)); });
    };
}

// Server side of a test connection: the WebSocket made from the accepted
// socket, whether its asyncAccept succeeded (and how it ended), and whether
// the client's connect (run on a thread of its own meanwhile) did.
struct AcceptOutcome {
    std::shared_ptr<WebSocket> server;
    bool accepted = false;
    HandshakeOutcome handshake;
    bool connected = false;
};

AcceptOutcome acceptWhileConnecting(IoThread& io, TestAcceptor& acceptor,
                                    const std::function<std::shared_ptr<WebSocket>(boost::asio::ip::tcp::socket&&)>& make,
                                    const std::function<bool()>& connect);

// Starts one asyncRead on the I/O thread; the future gets what it read.
std::future<std::shared_ptr<ChannelMessage>> startRead(IoThread& io, const std::shared_ptr<WebSocket>& webSocket);

// One asyncRead or asyncWrite run on the I/O thread, waited for; none when the
// callback did not come in time.
boost::optional<std::shared_ptr<ChannelMessage>> readOn(IoThread& io, const std::shared_ptr<WebSocket>& webSocket,
                                                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
boost::optional<bool> writeOn(IoThread& io, const std::shared_ptr<WebSocket>& webSocket,
                              std::shared_ptr<ChannelMessage> message,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Test certificates made once per process, with the installation folder of
// the process (__HV_PRODUCT_INSTALLATION_DIR) pointed at them. Call before
// anything reads the installation folder.
const TestCertificates& installedTestCertificates();

// The descriptor of this process whose socket has the given local and
// remote endpoints; -1 when there is none.
int socketDescriptor(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote);
bool isCloseOnExec(int descriptor);
bool hasNoDelay(int descriptor);

// The server-side chrome extension origin of the build.
std::string testExtensionOrigin();

} // namespace Test
} // namespace HV
