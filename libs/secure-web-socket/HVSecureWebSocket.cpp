#include "HVSecureWebSocket.h"

#include "HVPlatform.h"
#include "HVWebSocketSteps.h"

#include <boost/asio/error.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace HV {

namespace ssl = boost::asio::ssl;

namespace {

// Where a server-side connection's TLS object keeps its onClientHello callback.
int clientHelloIndex()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Runs a server-side connection's onClientHello callback, once.
int clientHelloRead(SSL* ssl, int*, void*)
{
    const int index = clientHelloIndex();
    auto* const seen = index < 0 ? nullptr : static_cast<std::function<void()>*>(SSL_get_ex_data(ssl, index));
    if (seen && *seen) {
        const std::function<void()> callback = std::move(*seen);
        *seen = nullptr;
        callback();
    }
    return SSL_CLIENT_HELLO_SUCCESS;
}

// A new context of one side: TLS 1.2 only, no compression. The ClientHello
// callback runs on the server side alone.
std::shared_ptr<ssl::context> newContext(ssl::context::method method)
{
    auto context = std::make_shared<ssl::context>(method);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context->native_handle(), TLS1_2_VERSION);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
    SSL_CTX_set_client_hello_cb(context->native_handle(), &clientHelloRead, nullptr);
    return context;
}

// The end-entity certificates of the installation's chain file, in DER: the
// first certificate (the installation's own, whose key is "vdi.key") and any
// further one that is not a CA. A peer is admitted only with one of these,
// byte for byte; anything else the same CA issued is refused.
class InstallationCertificates {
public:
    static std::shared_ptr<const InstallationCertificates> read(const std::string& pem)
    {
        auto made = std::make_shared<InstallationCertificates>();
        std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                       &BIO_free);
        if (!file)
            return nullptr;
        while (X509* read = PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr)) {
            std::unique_ptr<X509, decltype(&X509_free)> certificate(read, &X509_free);
            if (made->m_encodings.empty() || X509_check_ca(certificate.get()) == 0)
                made->m_encodings.push_back(encoding(certificate.get()));
        }
        // The end of the file leaves a "no start line" error behind.
        ERR_clear_error();
        if (made->m_encodings.empty() || made->m_encodings.front().empty())
            return nullptr;
        return made;
    }

    bool contains(X509* certificate) const
    {
        const std::string presented = encoding(certificate);
        if (presented.empty())
            return false;
        for (const std::string& own : m_encodings) {
            if (own == presented)
                return true;
        }
        return false;
    }

private:
    static std::string encoding(X509* certificate)
    {
        const int size = i2d_X509(certificate, nullptr);
        if (size <= 0)
            return {};
        std::string bytes(static_cast<std::size_t>(size), '\0');
        auto* out = reinterpret_cast<unsigned char*>(&bytes[0]);
        return i2d_X509(certificate, &out) == size ? bytes : std::string();
    }

    std::vector<std::string> m_encodings;
};

// A peer's certificate name on one line (control characters and non-ASCII
// escaped), cut to a bounded head.
std::string nameOf(const X509_NAME* name)
{
    constexpr std::size_t kHead = 256;
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    if (!out || X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253) < 0)
        return {};
    char* text = nullptr;
    const long size = BIO_get_mem_data(out.get(), &text);
    if (size <= 0)
        return {};
    const auto length = static_cast<std::size_t>(size);
    return length <= kHead ? std::string(text, length) : std::string(text, kHead) + "...";
}

// The certificate a peer presented, kept with its connection's TLS object
// when the check refused it: once the handshake has failed, OpenSSL keeps no
// peer certificate of its own.
int refusedCertificateIndex()
{
    static const int index = SSL_get_ex_new_index(
        0, nullptr, nullptr, nullptr,
        [](void*, void* certificate, CRYPTO_EX_DATA*, int, long, void*) { X509_free(static_cast<X509*>(certificate)); });
    return index;
}

void keepRefusedCertificate(X509_STORE_CTX* context)
{
    auto* const ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
    X509* const certificate = X509_STORE_CTX_get0_cert(context);
    const int index = refusedCertificateIndex();
    if (!ssl || !certificate || index < 0 || SSL_get_ex_data(ssl, index))
        return;
    if (X509_up_ref(certificate) == 1 && SSL_set_ex_data(ssl, index, certificate) != 1)
        X509_free(certificate);
}

// What the certificate check of a failed TLS handshake found: the verify
// result and the certificate the peer presented; empty when the handshake
// failed before or apart from it.
std::string certificateFailure(SSL* ssl)
{
    const long result = SSL_get_verify_result(ssl);
    const int index = refusedCertificateIndex();
    const auto* certificate = index < 0 ? nullptr : static_cast<const X509*>(SSL_get_ex_data(ssl, index));
    if (result == X509_V_OK && !certificate)
        return {};
    std::string text = "certificate check: ";
    text += result == X509_V_ERR_CERT_REJECTED ? "not the installation's certificate"
                                               : X509_verify_cert_error_string(result);
    if (certificate)
        text += " (subject \"" + nameOf(X509_get_subject_name(certificate)) + "\", issuer \"" +
                nameOf(X509_get_issuer_name(certificate)) + "\")";
    return text;
}

// The peer's chain must verify against the installation's chain file, and
// the certificate at its end must be one of the installation's own.
struct InstallationPeerCheck {
    bool operator()(bool isVerified, ssl::verify_context& verification) const
    {
        X509_STORE_CTX* const context = verification.native_handle();
        if (!isVerified || X509_STORE_CTX_get_error_depth(context) > 0) {
            if (!isVerified)
                keepRefusedCertificate(context);
            return isVerified;
        }
        X509* const certificate = X509_STORE_CTX_get_current_cert(context);
        if (certificate && own->contains(certificate))
            return true;
        X509_STORE_CTX_set_error(context, X509_V_ERR_CERT_REJECTED);
        keepRefusedCertificate(context);
        return false;
    }

    std::shared_ptr<const InstallationCertificates> own;
};

// A refusal whose text is its line alone, without the code's message.
class Refusal : public boost::system::system_error {
public:
    Refusal(const boost::system::error_code& code, std::string line)
        : boost::system::system_error(code)
        , m_line(std::move(line))
    {
    }
    const char* what() const noexcept override { return m_line.c_str(); }

private:
    std::string m_line;
};

// The installation's file at path, opened as it was judged by policy:
// refused in one line that names it (what it is for) and its fault.
Descriptor judgedFile(const std::string& path, const FolderPolicy& policy, const char* named)
{
    Descriptor file;
    if (const FolderFault fault = openCheckedFile(path, policy, file))
        throw Refusal(fault.error(), std::string(named) + " " + path + " not used: " + fault.explanation());
    return file;
}

// A key that other users can read, or could replace, is theirs as well, and
// is never used; certificates that other users could change let them add
// one of their own, and are never used.
Descriptor installationKey()
{
    return judgedFile(SecureWebSocket::privateKeyPath(), Folders::kPrivateKey, "private key");
}

Descriptor installationCertificateFile()
{
    return judgedFile(SecureWebSocket::certificatePath(), Folders::kTrustedCertificates, "certificates");
}

void useInstallationKey(ssl::context& context, const Descriptor& key)
{
    const std::string path = SecureWebSocket::privateKeyPath();
    SSL_CTX* const native = context.native_handle();
    std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_fd(key.get(), BIO_NOCLOSE), &BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> read(
        file ? PEM_read_bio_PrivateKey(file.get(), nullptr, SSL_CTX_get_default_passwd_cb(native),
                                       SSL_CTX_get_default_passwd_cb_userdata(native))
             : nullptr,
        &EVP_PKEY_free);
    if (!read || SSL_CTX_use_PrivateKey(native, read.get()) != 1) {
        const unsigned long code = ERR_get_error();
        ERR_clear_error();
        const boost::system::error_code error =
            code ? boost::system::error_code(static_cast<int>(code), boost::asio::error::get_ssl_category())
                 : boost::system::error_code(boost::asio::error::invalid_argument);
        throw boost::system::system_error(error, "use_private_key " + path);
    }
}

// The content of the open chain file.
std::string readCertificates(const Descriptor& file)
{
    std::string pem;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw boost::system::system_error(errno, boost::system::system_category(),
                                              "read " + SecureWebSocket::certificatePath());
        if (got == 0)
            return pem;
        pem.append(buffer, static_cast<std::size_t>(got));
    }
}

// The installation's chain and key, presented to the peer; the chain is also
// what the peer's certificate must verify against, and the peer must present
// one of its end-entity certificates.
void useInstallationCertificates(ssl::context& context, ssl::context::verify_mode mode, const Descriptor& key,
                                 const Descriptor& certificates)
{
    const std::string pem = readCertificates(certificates);
    context.use_certificate_chain(boost::asio::buffer(pem));
    useInstallationKey(context, key);
    context.add_certificate_authority(boost::asio::buffer(pem));
    auto own = InstallationCertificates::read(pem);
    if (!own)
        throw boost::system::system_error(boost::asio::error::invalid_argument, "read installation certificates");
    context.set_verify_mode(mode);
    context.set_verify_callback(InstallationPeerCheck{std::move(own)});
}

// What tells one state of a file from another: which file, and its owner,
// mode, size and times.
struct FileState {
    dev_t device = 0;
    ino_t inode = 0;
    uid_t owner = 0;
    mode_t mode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    explicit FileState(const Descriptor& file)
    {
        struct stat status {};
        if (::fstat(file.get(), &status) != 0)
            throw boost::system::system_error(errno, boost::system::system_category(), "fstat");
        device = status.st_dev;
        inode = status.st_ino;
        owner = status.st_uid;
        mode = status.st_mode;
        size = status.st_size;
        modified = status.st_mtim;
        changed = status.st_ctim;
    }

    bool operator==(const FileState& other) const
    {
        return device == other.device && inode == other.inode && owner == other.owner && mode == other.mode &&
               size == other.size && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec && changed.tv_sec == other.changed.tv_sec &&
               changed.tv_nsec == other.changed.tv_nsec;
    }
};

// The context of one side, judged again for each connection: the key and
// certificates are opened as they are judged, and the context is made anew
// from them when either file is not the one it was made from.
class SideContext {
public:
    SideContext(ssl::context::method method, ssl::context::verify_mode mode)
        : m_method(method)
        , m_mode(mode)
    {
    }

    std::shared_ptr<ssl::context> current()
    {
        const Descriptor key = installationKey();
        const Descriptor certificates = installationCertificateFile();
        const FileState keyState(key);
        const FileState certificateState(certificates);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_context && *m_keyState == keyState && *m_certificateState == certificateState)
            return m_context;
        auto context = newContext(m_method);
        useInstallationCertificates(*context, m_mode, key, certificates);
        m_context = std::move(context);
        m_keyState.emplace(keyState);
        m_certificateState.emplace(certificateState);
        return m_context;
    }

private:
    const ssl::context::method m_method;
    const ssl::context::verify_mode m_mode;
    std::mutex m_mutex;
    std::shared_ptr<ssl::context> m_context;
    std::optional<FileState> m_keyState;
    std::optional<FileState> m_certificateState;
};

} // namespace

SecureWebSocket::SecureWebSocket(boost::asio::io_context& ioService)
    : WebSocket(ioService.get_executor())
    , m_context(clientSslContext())
    , m_socket(ioService)
    , m_sslStream(m_socket, *m_context)
    , m_stream(m_sslStream)
{
    HV_TRACE_ENTRY();
}

// No trace entries on the server side's way: it runs for every connection a
// peer opens, refused ones too, whose log is bounded.
SecureWebSocket::SecureWebSocket(boost::asio::ip::tcp::socket&& socket)
    : WebSocket(socket.get_executor())
    , m_context(serverSslContext())
    , m_socket(std::move(socket))
    , m_sslStream(m_socket, *m_context)
    , m_stream(m_sslStream)
{
    init(m_stream);
}

SecureWebSocket::~SecureWebSocket() = default;

std::shared_ptr<ssl::context> SecureWebSocket::serverSslContext()
{
    static SideContext side(ssl::context::tlsv12_server, ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    return side.current();
}

std::shared_ptr<ssl::context> SecureWebSocket::clientSslContext()
{
    static SideContext side(ssl::context::tlsv12_client, ssl::verify_peer);
    return side.current();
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
                logHandshakeFailure(Detail::outcome(error, deadline.hasExpired()));
                return callback(false);
            }
            asyncHandshake(m_stream, std::move(self), address, resource, deadline, std::move(callback));
        });
    });
}

void SecureWebSocket::asyncAccept(AcceptCallback callback)
{
    auto deadline = startDeadline();
    m_sslStream.async_handshake(ssl::stream_base::server, [this, self = shared_from_this(), deadline,
                                                           callback = std::move(callback)](
                                                              const boost::system::error_code& error) mutable {
        if (error) {
            deadline.cancel();
            HandshakeOutcome outcome = refusal("ssl handshake", error, deadline.hasExpired());
            outcome.detail = certificateFailure(m_sslStream.native_handle());
            return callback(outcome);
        }
        accept(m_stream, std::move(self), deadline, std::move(callback));
    });
}

void SecureWebSocket::onClientHello(std::function<void()> callback)
{
    m_onClientHello = std::move(callback);
    const int index = clientHelloIndex();
    if (index >= 0)
        SSL_set_ex_data(m_sslStream.native_handle(), index, &m_onClientHello);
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
        logHandshakeFailure(error);
    }
    return error;
}

void SecureWebSocket::logHandshakeFailure(const boost::system::error_code& error)
{
    const std::string found = certificateFailure(m_sslStream.native_handle());
    HV_LOG_ERROR("ssl handshake failed: " << error << " - " << error.message() << (found.empty() ? "" : "; ")
                                          << found);
}

} // namespace HV
