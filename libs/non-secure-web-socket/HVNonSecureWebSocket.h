#pragma once

#include "HVWebSocket.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace HV {

// A WebSocket over plain TCP. Closing the socket resets the connection at
// once (linger 0) instead of lingering.
class NonSecureWebSocket : public WebSocket {
public:
    // Client side; connect() opens it.
    explicit NonSecureWebSocket(boost::asio::io_context& ioService);
    // Server side, over a socket the listener has just accepted.
    explicit NonSecureWebSocket(boost::asio::ip::tcp::socket&& socket);
    ~NonSecureWebSocket() override;

    void close() override;
    bool connect(const std::string& address, unsigned short port, const std::string& resource) override;
    void asyncConnect(const std::string& address, unsigned short port, const std::string& resource,
                      ConnectCallback callback) override;
    void asyncAccept(AcceptCallback callback) override;
    void asyncRead(ReadCallback callback) override;
    void asyncWrite(std::shared_ptr<ChannelMessage> message, WriteCallback callback) override;

protected:
    boost::asio::ip::tcp::socket& tcpSocket() override { return m_socket; }

private:
    void setLingerOption();

    boost::asio::ip::tcp::socket m_socket;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket&, false> m_stream;
};

} // namespace HV
