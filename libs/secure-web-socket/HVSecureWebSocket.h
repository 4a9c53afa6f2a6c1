#pragma once

#include "HVWebSocket.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <functional>
#include <memory>
#include <string>

namespace HV {

// A WebSocket over TLS 1.2 with certificates checked on both sides. Both
// sides present the installation's certificate chain and key and accept a
// peer only when its certificate verifies against that chain and is itself
// one of the chain's end-entity certificates (the first, or a further one
// that is not a CA), compared whole: any other certificate the same CA issued
// is refused. A refused handshake's outcome (the client's line "ssl handshake
// failed", the server's HandshakeOutcome) says what the check found: its
// verify result and the certificate the peer presented. The files are "vdi.crt" (PEM
// chain, also the trusted certificates) and "vdi.key" (PEM key of the chain's
// first certificate) in productInstallationDir(). Each is used only as
// openCheckedFile() lets it, judged again for every connection: a key that
// another user can read, or could replace, or certificates that another user
// could change, make the connection fail with one line that names the file,
// the fault and the rule, however late they became so.
class SecureWebSocket : public WebSocket {
public:
    // Client side; connect() opens it. Throws boost::system::system_error
    // when the client context cannot be set up (files missing or invalid).
    explicit SecureWebSocket(boost::asio::io_context& ioService);
    // Server side, over a socket the listener has just accepted; the TLS
    // handshake waits for asyncAccept(). Throws as the client side does.
    explicit SecureWebSocket(boost::asio::ip::tcp::socket&& socket);
    ~SecureWebSocket() override;

    void close() override;
    bool connect(const std::string& address, unsigned short port, const std::string& resource) override;
    void asyncConnect(const std::string& address, unsigned short port, const std::string& resource,
                      ConnectCallback callback) override;
    void asyncAccept(AcceptCallback callback) override;
    // Server side: callback runs once, on the I/O thread, when the TLS
    // handshake of asyncAccept() has read the peer's ClientHello (a peer that
    // has begun its handshake, not merely opened a connection).
    void onClientHello(std::function<void()> callback);
    void asyncRead(ReadCallback callback) override;
    void asyncWrite(std::shared_ptr<ChannelMessage> message, WriteCallback callback) override;

    // The TLS context of each side for a new connection: the key and
    // certificates are opened and judged at each call (one fstat of each
    // opened file tells whether it changed), and the context is made anew
    // from them when they are not the files the last one was made from. A
    // call that refuses them, or cannot configure the context, throws
    // boost::system::system_error; a connection keeps the context it was
    // made with.
    static std::shared_ptr<boost::asio::ssl::context> serverSslContext();
    static std::shared_ptr<boost::asio::ssl::context> clientSslContext();

    // Where the installation's certificate chain and key are read from.
    static std::string certificatePath();
    static std::string privateKeyPath();

protected:
    boost::asio::ip::tcp::socket& tcpSocket() override { return m_socket; }

private:
    using SslStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;

    // The client's blocking TLS handshake, ended early by bound.
    boost::system::error_code sslHandshake(const SocketUtil::BlockingDeadline& bound);
    // The client's line about its failed TLS handshake.
    void logHandshakeFailure(const boost::system::error_code& error);

    std::shared_ptr<boost::asio::ssl::context> m_context;
    boost::asio::ip::tcp::socket m_socket;
    SslStream m_sslStream;
    boost::beast::websocket::stream<SslStream&, false> m_stream;
    std::function<void()> m_onClientHello;
};

} // namespace HV
