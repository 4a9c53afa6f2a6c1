#pragma once

#include "HVChannelMessage.h"
#include "HVVDIClient.h"
#include "HVWebSocketSessionBase.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace HV {

// The tunnel to the service on the VDI client machine: a client WebSocket
// over mutual TLS to port 8083 of the address a VDI client source gives.
// Messages cross it with their channel unchanged. While connected it asks
// its source every 2 seconds whether the address still holds and closes
// itself at the first check that finds it does not.
//
// Owned by std::shared_ptr. Runs on the thread of its I/O service; the
// connection attempt does not block it and is bounded by the WebSocket's
// handshake time-out.
class VDISession : public WebSocketSessionBase {
public:
    using ConnectCallback = std::function<void(bool)>;

    static constexpr unsigned short kPort = 8083;
    static constexpr std::chrono::seconds kValidationInterval{2};

    // Throws boost::system::system_error when the installation's TLS files
    // cannot be used.
    explicit VDISession(boost::asio::io_context& ioService);
    ~VDISession() override;

    // Connects to the client's address; callback(isConnected) runs later on
    // the I/O thread. On failure errorMessage() tells the pages why.
    void connect(std::shared_ptr<VDIClient> client, ConnectCallback callback);
    // Ends a connection attempt in flight; its callback gets false.
    void cancelConnect();
    std::shared_ptr<ChannelMessage> errorMessage() const { return m_errorMessage; }

    void startValidationTimer(std::shared_ptr<VDIClient> client);
    void cancelValidationTimer();

    void handleDisconnected() override;
    void markIncomingMessage(std::shared_ptr<ChannelMessage> message) const override;
    void markOutgoingMessage(std::shared_ptr<ChannelMessage> message) const override;

private:
    std::shared_ptr<VDISession> self();

    boost::asio::steady_timer m_validationTimer;
    std::shared_ptr<ChannelMessage> m_errorMessage;
};

} // namespace HV
