#pragma once

// The plug-in's one connection to the local service: page messages go out on
// the channel "InternetExplorer", every message from the service goes to the
// subscribers, and a connection that cannot be opened or breaks gives them
// the error "websocket disconnected".

#include "HVChannelMessage.h"
#include "HVUtil.h"
#include "HVWebSocket.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/core/noncopyable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace HV {

class WebsocketService : public Util::UnloadingSingleton<WebsocketService>,
                         boost::noncopyable,
                         public Util::Producer<std::shared_ptr<ChannelMessage>>,
                         public Util::Consumer<std::shared_ptr<ChannelMessage>> {
public:
    static constexpr unsigned short kPort = 8083;

    WebsocketService();
    ~WebsocketService();

    // On a page's thread: connects when there is no connection (blocking, at
    // most the handshake time-out), then queues the message's write.
    void consume(const std::shared_ptr<ChannelMessage>& data) override;
    // Closes the connection on the worker thread, then runs then() there, and
    // returns once both are done. Not on the worker thread.
    void stop(const std::function<void()>& then = {});

    // When the module goes: ends the worker thread (joined) and drops the
    // subscribers.
    void unload();

    // The host of the service: 127.0.0.1, or 127.0.0.<session id + 1> in a
    // Citrix session with a live ICA connection.
    static std::string serviceHost();

private:
    void onWebsocketMessage(const std::shared_ptr<WebSocket>& socket, std::shared_ptr<ChannelMessage> message);
    void asyncReadForever(const std::shared_ptr<WebSocket>& socket);
    void closeSocket();
    void fireWebSocketDisconnectedError();

    boost::asio::io_context m_ioService{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
    std::thread m_worker;
    // Serialises the connecting page threads: at most one connection results.
    std::mutex m_connectMutex;
    // Guards m_socket, which page threads read and the worker thread resets.
    std::mutex m_socketMutex;
    std::shared_ptr<WebSocket> m_socket;
};

} // namespace HV
