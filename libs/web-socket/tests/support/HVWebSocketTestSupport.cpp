/*
 * Provides blocking helpers for WebSocket tests around a real loopback socket. IoThread runs an
 * io_context on its own thread; callers post work to it and wait with a timeout. TestAcceptor
 * accepts on that thread, and the server-side helpers post accept, read and write calls there and
 * turn their completions into futures. RawClient is a synchronous client over plain TCP or TLS,
 * and a socket deadline bounds each of its operations. Other helpers make certificates with the
 * openssl tool, run a Python client and inspect this process's descriptors.
 */
#include "HVWebSocketTestSupport.h"

#include "HVSocketUtil.h"
#include "HVTestFiles.h"
#include "HVWebSocketOrigin.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace HV {
namespace Test {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// The work guard keeps run() from returning while nothing is queued, so the thread lives until the
// destructor.
IoThread::IoThread()
    : m_work(asio::make_work_guard(m_context))
    , m_thread([this] { m_context.run(); })
{
}

// Releasing the guard and then stopping makes run() return without waiting for queued handlers, so
// join() cannot hang on pending work.
IoThread::~IoThread()
{
    m_work.reset();
    m_context.stop();
    m_thread.join();
}

// The promise is shared with the posted lambda, so set_value stays valid even after the caller has
// given up waiting.
bool IoThread::run(std::function<void()> work, std::chrono::milliseconds timeout)
{
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    asio::post(m_context, [work = std::move(work), done] {
        work();
        done->set_value();
    });
    if (future.wait_for(scaled(timeout)) != std::future_status::ready) {
        ADD_FAILURE() << "work on the I/O thread did not finish in time";
        return false;
    }
    return true;
}

// Port 0 lets the system pick a free port; m_port reads back the chosen one after the bind.
TestAcceptor::TestAcceptor(IoThread& io)
    : m_io(io)
    , m_acceptor(io.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
    , m_port(m_acceptor.local_endpoint().port())
{
}

boost::optional<tcp::socket> TestAcceptor::accept(std::chrono::milliseconds timeout)
{
    auto accepted = std::make_shared<std::promise<boost::optional<tcp::socket>>>();
    auto future = accepted->get_future();
    m_acceptor.async_accept([accepted](const boost::system::error_code& error, tcp::socket socket) {
        if (error)
            accepted->set_value(boost::none);
        else
            accepted->set_value(std::move(socket));
    });
    // On timeout the pending accept is cancelled on the I/O thread, and the wait then collects its
    // error completion, so no handler outlives this call; a socket accepted at that moment is
    // dropped.
    if (future.wait_for(scaled(timeout)) != std::future_status::ready) {
        m_io.run([this] { m_acceptor.cancel(); });
        future.wait();
        return boost::none;
    }
    return future.get();
}

// The timeout is scaled once here and used as the deadline for every later operation.
RawClient::RawClient(ClientOptions options, std::chrono::milliseconds timeout)
    : m_options(std::move(options))
    , m_timeout(scaled(timeout))
    , m_tlsContext(asio::ssl::context::tls_client)
    , m_socket(m_context)
{
}

RawClient::~RawClient() = default;

// Runs the operation on whichever stream open() built, under one deadline on the native socket. A
// failure after the deadline has passed is reported as timed_out. With no stream the operation is
// skipped and the call succeeds.
template <typename Operation>
bool RawClient::bounded(Operation operation)
{
    m_error = {};
    SocketUtil::BlockingDeadline deadline(m_socket.native_handle(), SocketUtil::Clock::now() + m_timeout);
    if (m_plain)
        operation(*m_plain, m_error);
    else if (m_secure)
        operation(*m_secure, m_error);
    if (m_error && deadline.hasExpired())
        m_error = asio::error::timed_out;
    return !m_error;
}

::testing::AssertionResult RawClient::open()
{
    const tcp::endpoint server(asio::ip::make_address(m_options.address), m_options.port);
    // Each step runs only if m_error is still clear, so the first failure is the one reported.
    m_socket.open(tcp::v4(), m_error);
    // Port 0 in the bind chooses only the source address and leaves the port to the system.
    if (!m_error && !m_options.localAddress.empty())
        m_socket.bind(tcp::endpoint(asio::ip::make_address(m_options.localAddress), 0), m_error);
    if (!m_error)
        m_error = SocketUtil::connectUntil(m_socket, server, SocketUtil::Clock::now() + m_timeout);
    if (m_error)
        return ::testing::AssertionFailure() << "TCP connect: " << m_error.message();

    if (m_options.tls) {
        auto* context = m_tlsContext.native_handle();
        // Setting both bounds to one version forces exactly that TLS version; zero keeps the
        // library's range.
        if (m_options.tlsVersion) {
            SSL_CTX_set_min_proto_version(context, m_options.tlsVersion);
            SSL_CTX_set_max_proto_version(context, m_options.tlsVersion);
        }
        if (!m_options.certificateFile.empty()) {
            // A certificate makes this a mutual-TLS client.
            m_tlsContext.use_certificate_chain_file(m_options.certificateFile);
            m_tlsContext.use_private_key_file(m_options.keyFile, asio::ssl::context::pem);
        }
        // The server certificate is verified only when a trusted file is given; otherwise the
        // context's default mode applies.
        if (!m_options.trustedFile.empty()) {
            m_tlsContext.load_verify_file(m_options.trustedFile);
            m_tlsContext.set_verify_mode(asio::ssl::verify_peer);
        }
        // The TLS stream refers to m_socket, and the WebSocket stream refers to m_tls, so all
        // three must live as long as the client.
        m_tls = std::make_unique<Tls>(m_socket, m_tlsContext);
        // The TLS handshake needs its own deadline because bounded() acts only on the WebSocket
        // streams, which do not exist yet.
        SocketUtil::BlockingDeadline deadline(m_socket.native_handle(), SocketUtil::Clock::now() + m_timeout);
        m_tls->handshake(asio::ssl::stream_base::client, m_error);
        if (m_error)
            return ::testing::AssertionFailure() << "TLS handshake: " << m_error.message();
        m_secure = std::make_unique<websocket::stream<Tls&>>(*m_tls);
    } else {
        m_plain = std::make_unique<websocket::stream<tcp::socket&>>(m_socket);
    }

    // The origin is copied so that the decorator, which may outlive this call, owns its value.
    const auto origin = m_options.origin;
    const std::string host = m_options.address;
    bounded([&](auto& stream, boost::system::error_code& error) {
        // The limit is raised to 128 MiB so that large test messages are not refused; setReadLimit
        // can change it afterwards.
        stream.read_message_max(128 * 1024 * 1024);
        stream.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
            if (origin)
                request.set(boost::beast::http::field::origin, *origin);
        }));
        stream.handshake(host, "/", error);
        // The callback is called during reads, so pongs are counted only while a read is running.
        stream.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
            if (kind == websocket::frame_type::pong)
                ++m_pongs;
        });
    });
    if (m_error)
        return ::testing::AssertionFailure() << "WebSocket handshake: " << m_error.message();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult RawClient::ping()
{
    // Sends a ping with an empty payload.
    bounded([&](auto& stream, boost::system::error_code& error) { stream.ping({}, error); });
    if (m_error)
        return ::testing::AssertionFailure() << "ping: " << m_error.message();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult RawClient::write(const std::string& text, bool binary)
{
    // The binary flag stays set on the stream for later writes.
    bounded([&](auto& stream, boost::system::error_code& error) {
        stream.binary(binary);
        stream.write(asio::buffer(text), error);
    });
    if (m_error)
        return ::testing::AssertionFailure() << "write: " << m_error.message();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult RawClient::writePart(const std::string& part, bool last, bool binary)
{
    bounded([&](auto& stream, boost::system::error_code& error) {
        stream.binary(binary);
        // When last is false, the frame is sent without FIN and the message stays open for the
        // next part.
        stream.write_some(last, asio::buffer(part), error);
    });
    if (m_error)
        return ::testing::AssertionFailure() << "write: " << m_error.message();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult RawClient::writeCut(const std::string& text, std::size_t sent, bool binary)
{
    // A client's frame (RFC 6455, 5.2): FIN and opcode, the masked length,
    // the masking key, the payload masked with it.
    std::string frame(1, static_cast<char>(0x80 | (binary ? 0x2 : 0x1)));
    // The header announces the full length, but only the first sent bytes follow. The socket is
    // then closed, so the peer sees a truncated frame followed by end of stream. For 300 bytes the
    // length is 0xFE, 0x01, 0x2C.
    const std::uint64_t size = text.size();
    if (size < 126) {
        // 0x80 sets the mask bit that client frames must carry.
        frame += static_cast<char>(0x80 | size);
    } else if (size <= 0xffff) {
        frame += static_cast<char>(0x80 | 126);
        for (int shift = 8; shift >= 0; shift -= 8)
            frame += static_cast<char>((size >> shift) & 0xff);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += static_cast<char>((size >> shift) & 0xff);
    }
    const char key[4] = {'\x3a', '\x5c', '\x71', '\x0e'};
    frame.append(key, sizeof key);
    // Payload byte i is XORed with key[i % 4].
    for (std::size_t at = 0; at < std::min(sent, text.size()); ++at)
        frame += static_cast<char>(text[at] ^ key[at % 4]);

    m_error = {};
    SocketUtil::BlockingDeadline deadline(m_socket.native_handle(), SocketUtil::Clock::now() + m_timeout);
    // The raw bytes bypass the WebSocket stream so that it does not frame them again; with TLS
    // they still go through the TLS stream.
    if (m_tls)
        asio::write(*m_tls, asio::buffer(frame), m_error);
    else
        asio::write(m_socket, asio::buffer(frame), m_error);
    if (m_error)
        return ::testing::AssertionFailure() << "write: " << m_error.message();
    boost::system::error_code ignored;
    // The frame is already out, so errors from shutdown and close are ignored; the client cannot
    // be used after this.
    m_socket.shutdown(tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult RawClient::read(std::string& text)
{
    // Each call returns one whole message, text or binary, as bytes.
    boost::beast::flat_buffer buffer;
    bounded([&](auto& stream, boost::system::error_code& error) { stream.read(buffer, error); });
    if (m_error)
        return ::testing::AssertionFailure() << "read: " << m_error.message();
    text = boost::beast::buffers_to_string(buffer.data());
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult RawClient::readUntil(const std::string& expected, std::vector<std::string>* skipped)
{
    // At most 1000 messages are examined; those that do not match are kept in skipped when it is
    // given.
    for (int i = 0; i < 1000; ++i) {
        std::string text;
        if (auto got = read(text); !got)
            return got << " while waiting for " << expected;
        if (text == expected)
            return ::testing::AssertionSuccess();
        if (skipped)
            skipped->push_back(text);
    }
    return ::testing::AssertionFailure() << "no " << expected;
}

::testing::AssertionResult RawClient::readUntilEach(std::vector<std::string> expected,
                                                    std::vector<std::string>* skipped)
{
    // Order does not matter, and each match removes one copy, so {"a","a"} needs two "a" messages.
    for (int i = 0; i < 1000 && !expected.empty(); ++i) {
        std::string text;
        if (auto got = read(text); !got)
            return got << " while waiting for " << expected.front() << " and " << expected.size() - 1 << " more";
        const auto match = std::find(expected.begin(), expected.end(), text);
        if (match != expected.end())
            expected.erase(match);
        else if (skipped)
            skipped->push_back(text);
    }
    if (expected.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no " << expected.front();
}

// Each read has its own deadline, so a steady flow of messages keeps this going. It returns true
// only when reading ends with the WebSocket close, and a timeout or reset gives false.
bool RawClient::readUntilClosed()
{
    for (;;) {
        std::string ignored;
        if (!read(ignored))
            return m_error == websocket::error::closed;
    }
}

// Unlike readUntilClosed, a single deadline covers the whole drain, and one buffer is cleared and
// reused for each message.
bool RawClient::drainUntilClosed()
{
    bounded([](auto& stream, boost::system::error_code& error) {
        boost::beast::flat_buffer buffer;
        while (!error) {
            buffer.clear();
            stream.read(buffer, error);
        }
    });
    return m_error == websocket::error::closed;
}

// Returns the reason from the received close frame, or an empty reason when no stream was opened.
websocket::close_reason RawClient::closeReason() const
{
    if (m_plain)
        return m_plain->reason();
    if (m_secure)
        return m_secure->reason();
    return {};
}

void RawClient::close()
{
    // Sends a normal close and waits for the close handshake to finish; any failure is left only
    // in m_error.
    bounded([](auto& stream, boost::system::error_code& error) { stream.close(websocket::close_code::normal, error); });
}

// Before open() there is no stream, so the limit is not kept, and open() then sets its own 128
// MiB.
void RawClient::setReadLimit(std::uint64_t limit)
{
    if (m_plain)
        m_plain->read_message_max(limit);
    if (m_secure)
        m_secure->read_message_max(limit);
}

tcp::endpoint RawClient::localEndpoint() const
{
    boost::system::error_code error;
    // The error form returns a default endpoint instead of throwing when the socket is closed.
    return m_socket.local_endpoint(error);
}

std::string debianPython()
{
    // The result is computed once per process and is empty when python3 is missing or cannot
    // import websockets, which lets callers skip.
    static const std::string python = [] {
        const std::string path = "/usr/bin/python3";
        if (::access(path.c_str(), X_OK) != 0)
            return std::string();
        const auto check = runCommand(ChildOptions{{path, "-c", "import websockets"}, {}, {}, {}});
        return check.exitStatus && *check.exitStatus == 0 ? path : std::string();
    }();
    return python;
}

CommandOutcome runPythonClient(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                               const std::vector<std::string>& prefix)
{
    std::string script;
    // The script is read from disk and passed inline with -c; args after it become the script's
    // arguments, and prefix runs in front of the interpreter.
    if (!readTextFile(std::string(HV_WEB_SOCKET_TEST_SUPPORT_DIR) + "/hv_ws_client.py", script)) {
        CommandOutcome outcome;
        outcome.error = "cannot read hv_ws_client.py";
        return outcome;
    }
    ChildOptions options;
    options.argv = prefix;
    options.argv.push_back(debianPython());
    options.argv.push_back("-c");
    options.argv.push_back(script);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    return runCommand(std::move(options), timeout);
}

// The openssl steps run in order, each using files made by earlier ones. They create a CA, a
// server certificate and a client certificate signed by it, and a self-signed "rogue" certificate
// that the CA did not issue.
TestCertificates::TestCertificates()
    : m_folder("hv-ws-certs")
{
    const std::string key = "ec:" + m_folder.file("params.pem");
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "ecparam", "-name", "prime256v1", "-out", m_folder.file("params.pem")},
        {"openssl", "req", "-x509", "-newkey", key, "-nodes", "-keyout", m_folder.file("ca.key"), "-out",
         m_folder.file("ca.crt"), "-days", "2", "-subj", "/CN=Halvo Test CA"},
        {"openssl", "req", "-newkey", key, "-nodes", "-keyout", m_folder.file("vdi.key"), "-out",
         m_folder.file("vdi.csr"), "-subj", "/CN=halvo-vdi"},
        {"openssl", "x509", "-req", "-in", m_folder.file("vdi.csr"), "-CA", m_folder.file("ca.crt"), "-CAkey",
         m_folder.file("ca.key"), "-CAcreateserial", "-days", "2", "-out", m_folder.file("leaf.crt")},
        {"openssl", "req", "-newkey", key, "-nodes", "-keyout", m_folder.file("client.key"), "-out",
         m_folder.file("client.csr"), "-subj", "/CN=halvo-vdi-client"},
        {"openssl", "x509", "-req", "-in", m_folder.file("client.csr"), "-CA", m_folder.file("ca.crt"), "-CAkey",
         m_folder.file("ca.key"), "-CAcreateserial", "-days", "2", "-out", m_folder.file("client.crt")},
        {"openssl", "req", "-x509", "-newkey", key, "-nodes", "-keyout", m_folder.file("rogue.key"), "-out",
         m_folder.file("rogue.crt"), "-days", "2", "-subj", "/CN=rogue"},
    };
    for (const auto& argv : steps) {
        const auto outcome = runCommand(ChildOptions{argv, {}, {}, {}});
        // The first failing step stops the constructor, and m_isValid is not set.
        if (!outcome.exitStatus || *outcome.exitStatus != 0) {
            ADD_FAILURE() << argv[0] << " " << argv[1] << " failed: " << outcome.error << outcome.output;
            return;
        }
    }
    std::string leaf, ca;
    // vdi.crt holds the leaf followed by the CA, which forms a chain file.
    m_isValid = readTextFile(m_folder.file("leaf.crt"), leaf) && readTextFile(m_folder.file("ca.crt"), ca) &&
                writeTextFile(m_folder.file("vdi.crt"), leaf + ca);
}

// The client connects on another thread because accept() blocks here. The server's asyncAccept
// runs on the I/O thread, and this thread waits up to 30 scaled seconds for its outcome. The
// client's result is collected in every case.
AcceptOutcome acceptWhileConnecting(IoThread& io, TestAcceptor& acceptor,
                                    const std::function<std::shared_ptr<WebSocket>(tcp::socket&&)>& make,
                                    const std::function<bool()>& connect)
{
    AcceptOutcome outcome;
    auto client = std::async(std::launch::async, connect);
    auto socket = acceptor.accept();
    if (socket) {
        outcome.server = make(std::move(*socket));
        auto accepted = std::make_shared<std::promise<HandshakeOutcome>>();
        auto future = accepted->get_future();
        io.run([&] { outcome.server->asyncAccept(fulfilAfterCompletion(io.context(), accepted)); });
        if (future.wait_for(scaled(std::chrono::seconds(30))) == std::future_status::ready) {
            outcome.handshake = future.get();
            outcome.accepted = outcome.handshake.isOpen();
        } else
            ADD_FAILURE() << "the server's accept did not call back";
        // A refused connection is dropped, as the service does.
        if (!outcome.accepted)
            io.run([&] { outcome.server.reset(); });
    }
    outcome.connected = client.get();
    return outcome;
}

std::future<std::shared_ptr<ChannelMessage>> startRead(IoThread& io, const std::shared_ptr<WebSocket>& webSocket)
{
    auto result = std::make_shared<std::promise<std::shared_ptr<ChannelMessage>>>();
    auto future = result->get_future();
    // io.run waits only until the read has started; the returned future completes when the read
    // finishes.
    io.run([&] { webSocket->asyncRead(fulfilAfterCompletion(io.context(), result)); });
    return future;
}

boost::optional<std::shared_ptr<ChannelMessage>> readOn(IoThread& io, const std::shared_ptr<WebSocket>& webSocket,
                                                        std::chrono::milliseconds timeout)
{
    auto future = startRead(io, webSocket);
    // On timeout the read stays pending on the socket.
    if (future.wait_for(scaled(timeout)) != std::future_status::ready)
        return boost::none;
    return future.get();
}

boost::optional<bool> writeOn(IoThread& io, const std::shared_ptr<WebSocket>& webSocket,
                              std::shared_ptr<ChannelMessage> message, std::chrono::milliseconds timeout)
{
    auto result = std::make_shared<std::promise<bool>>();
    auto future = result->get_future();
    io.run([&] { webSocket->asyncWrite(message, fulfilAfterCompletion(io.context(), result)); });
    if (future.wait_for(scaled(timeout)) != std::future_status::ready)
        return boost::none;
    return future.get();
}

const TestCertificates& installedTestCertificates()
{
    static const TestCertificates made;
    // Both statics are made once per process. The variable points at the certificate folder, and
    // the check is repeated as an expectation on every call.
    static const bool installed = ::setenv("__HV_PRODUCT_INSTALLATION_DIR", made.folder().c_str(), 1) == 0;
    EXPECT_TRUE(installed && made.isValid());
    return made;
}

// Scans /proc/self/fd for the IPv4 socket whose local and peer endpoints both match and returns -1
// when none does. Names that are not numbers, and the directory's own descriptor, are skipped.
int socketDescriptor(const tcp::endpoint& local, const tcp::endpoint& remote)
{
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder)
        return -1;
    int found = -1;
    while (dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long descriptor = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || descriptor == ::dirfd(folder))
            continue;
        sockaddr_storage own{}, peer{};
        socklen_t ownSize = sizeof(own), peerSize = sizeof(peer);
        if (::getsockname(static_cast<int>(descriptor), reinterpret_cast<sockaddr*>(&own), &ownSize) != 0 ||
            ::getpeername(static_cast<int>(descriptor), reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
            own.ss_family != AF_INET)
            continue;
        tcp::endpoint ownEndpoint, peerEndpoint;
        // ss_family was checked to be AF_INET above, so the sockaddr_in layout holds.
        std::memcpy(ownEndpoint.data(), &own, sizeof(sockaddr_in));
        std::memcpy(peerEndpoint.data(), &peer, sizeof(sockaddr_in));
        if (ownEndpoint == local && peerEndpoint == remote) {
            found = static_cast<int>(descriptor);
            break;
        }
    }
    ::closedir(folder);
    return found;
}

bool isCloseOnExec(int descriptor)
{
    // A failing fcntl counts as the flag not being set.
    const int flags = ::fcntl(descriptor, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC);
}

bool hasNoDelay(int descriptor)
{
    int value = 0;
    socklen_t size = sizeof(value);
    return ::getsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &value, &size) == 0 && value != 0;
}

std::string testExtensionOrigin()
{
    // Returns the first allowed prefix, which the tests treat as a complete allowed origin.
    return allowedOriginPrefixes().front();
}

} // namespace Test
} // namespace HV
