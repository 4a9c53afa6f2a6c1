#include "HVSecureWebSocket.h"

#include "HVPlatform.h"
#include "HVWebSocketSteps.h"

#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include <mutex>
#include <utility>

namespace HV {

namespace ssl = boost::asio::ssl;

namespace {

// A context of one side: TLS 1.2 only, no compression; configured once.
struct SharedContext {
    explicit SharedContext(ssl::context::method method)
        : context(method)
    {
        SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(context.native_handle(), TLS1_2_VERSION);
        context.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
    }

    std::mutex mutex;
    bool isConfigured = false;
    ssl::context context;
};

// The installation's chain and key, presented to the peer; the chain is also
// what the peer's certificate must verify against.
void useInstallationCertificates(ssl::context& context, ssl::context::verify_mode mode)
{
    context.use_certificate_chain_file(SecureWebSocket::certificatePath());
    context.use_private_key_file(SecureWebSocket::privateKeyPath(), ssl::context::pem);
    context.load_verify_file(SecureWebSocket::certificatePath());
    context.set_verify_mode(mode);
}

ssl::context& configured(SharedContext& shared, ssl::context::verify_mode mode)
{
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (!shared.isConfigured) {
        useInstallationCertificates(shared.context, mode);
        shared.isConfigured = true;
    }
    return shared.context;
}

} // namespace

SecureWebSocket::SecureWebSocket(boost::asio::io_context& ioService)
    : m_socket(ioService)
    , m_sslStream(m_socket, clientSslContext())
    , m_stream(m_sslStream)
{
    HV_TRACE_ENTRY();
}

SecureWebSocket::SecureWebSocket(boost::asio::ip::tcp::socket&& socket)
    : m_socket(std::move(socket))
    , m_sslStream(m_socket, serverSslContext())
    , m_stream(m_sslStream)
{
    HV_TRACE_ENTRY();
    init(m_stream);
}

SecureWebSocket::~SecureWebSocket()
{
    HV_TRACE_ENTRY(m_identifier);
}

ssl::context& SecureWebSocket::serverSslContext()
{
    static SharedContext shared(ssl::context::tlsv12_server);
    return configured(shared, ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
}

ssl::context& SecureWebSocket::clientSslContext()
{
    static SharedContext shared(ssl::context::tlsv12_client);
    return configured(shared, ssl::verify_peer);
}

std::string SecureWebSocket::certificatePath()
{
    return (productInstallationDir() / "vdi.crt").string();
}

std::string SecureWebSocket::privateKeyPath()
{
    return (productInstallationDir() / "vdi.key").string();
}

void SecureWebSocket::close()
{
    HV_TRACE_ENTRY(m_identifier);
    WebSocket::close(m_stream);
}

bool SecureWebSocket::connect(const std::string& address, unsigned short port, const std::string& resource)
{
    HV_TRACE_ENTRY(address, port, resource);
    const auto deadline = SocketUtil::Clock::now() + handshakeTimeout();
    if (!connectTcp(address, port, deadline))
        return false;
    init(m_stream);
    SocketUtil::BlockingDeadline bound(m_socket.native_handle(), deadline);
    if (sslHandshake(bound))
        return false;
    return WebSocket::connect(m_stream, address, resource, bound);
}

void SecureWebSocket::asyncConnect(const std::string& address, unsigned short port, const std::string& resource,
                                   ConnectCallback callback)
{
    HV_TRACE_ENTRY(address, port, resource);
    auto deadline = startDeadline();
    asyncConnectTcp(address, port, deadline, [this, self = shared_from_this(), address, resource, deadline,
                                              callback = std::move(callback)](bool isConnected) mutable {
        if (!isConnected)
            return callback(false);
        init(m_stream);
        m_sslStream.async_handshake(ssl::stream_base::client, [this, self = std::move(self), address, resource,
                                                               deadline, callback = std::move(callback)](
                                                                  const boost::system::error_code& error) mutable {
            HV_TRACE_ENTRY(m_identifier, error);
            if (error) {
                deadline.cancel();
                const auto outcome = Detail::outcome(error, deadline.hasExpired());
                HV_LOG_ERROR("ssl handshake failed: " << outcome << " - " << outcome.message());
                return callback(false);
            }
            asyncHandshake(m_stream, std::move(self), address, resource, deadline, std::move(callback));
        });
    });
}

void SecureWebSocket::asyncAccept(AcceptCallback callback)
{
    HV_TRACE_ENTRY(m_identifier);
    auto deadline = startDeadline();
    m_sslStream.async_handshake(ssl::stream_base::server, [this, self = shared_from_this(), deadline,
                                                           callback = std::move(callback)](
                                                              const boost::system::error_code& error) mutable {
        HV_TRACE_ENTRY(m_identifier, error);
        if (error) {
            deadline.cancel();
            const auto outcome = Detail::outcome(error, deadline.hasExpired());
            HV_LOG_ERROR("ssl handshake failed: " << outcome << " - " << outcome.message());
            return callback(false);
        }
        accept(m_stream, std::move(self), deadline, std::move(callback));
    });
}

void SecureWebSocket::asyncRead(ReadCallback callback)
{
    HV_TRACE_ENTRY();
    WebSocket::asyncRead(m_stream, std::move(callback));
}

void SecureWebSocket::asyncWrite(std::shared_ptr<ChannelMessage> message, WriteCallback callback)
{
    HV_TRACE_ENTRY(message.get());
    WebSocket::asyncWrite(m_stream, std::move(message), std::move(callback));
}

boost::system::error_code SecureWebSocket::sslHandshake(const SocketUtil::BlockingDeadline& bound)
{
    HV_TRACE_ENTRY(m_identifier);
    boost::system::error_code error;
    m_sslStream.handshake(ssl::stream_base::client, error);
    if (error) {
        error = Detail::outcome(error, bound.hasExpired());
        HV_LOG_ERROR("ssl handshake failed: " << error << " - " << error.message());
    }
    return error;
}

} // namespace HV
