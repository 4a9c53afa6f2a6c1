#include "HVWebsocketService.h"

#include "HVErrorMessage.h"
#include "HVICAClient.h"
#include "HVLogHead.h"
#include "HVNonSecureWebSocket.h"
#include "HVSimpleLogger.h"

#include <boost/asio/post.hpp>

#include <condition_variable>

namespace HV {
namespace {

const std::list<std::string> kChannel{"InternetExplorer"};

} // namespace

WebsocketService::WebsocketService()
    : m_work(boost::asio::make_work_guard(m_ioService)), m_worker([this] { m_ioService.run(); })
{
}

WebsocketService::~WebsocketService()
{
    unload();
}

void WebsocketService::unload()
{
    // Joined, not detached: no code of the module may run once it is unloaded.
    m_work.reset();
    m_ioService.stop();
    if (m_worker.joinable())
        m_worker.join();
    {
        std::lock_guard<std::mutex> lock(m_socketMutex);
        m_socket.reset();
    }
    clearConsumers();
}

std::string WebsocketService::serviceHost()
{
    std::string host = "127.0.0.1";
    const ICAClient ica;
    if (ica.isValid())
        host = "127.0.0." + std::to_string(static_cast<std::uint32_t>(ica.sessionId() + 1u));
    return host;
}

void WebsocketService::consume(const std::shared_ptr<ChannelMessage>& data)
{
    HV_TRACE_ENTRY(static_cast<const void*>(data.get()));
    std::lock_guard<std::mutex> connecting(m_connectMutex);
    std::shared_ptr<WebSocket> socket;
    {
        std::lock_guard<std::mutex> lock(m_socketMutex);
        socket = m_socket;
    }
    if (!socket) {
        auto fresh = std::make_shared<NonSecureWebSocket>(m_ioService);
        bool connected = false;
        try {
            connected = fresh->connect(serviceHost(), kPort, "/");
        } catch (const std::exception& error) {
            HV_LOG_ERROR("unable to connect to endpoint: " << error.what());
        }
        if (!connected) {
            fireWebSocketDisconnectedError();
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_socketMutex);
            m_socket = fresh;
        }
        socket = fresh;
        boost::asio::post(m_ioService, [this, socket] { asyncReadForever(socket); });
    }
    // The write starts on the worker thread, in the order of the posts, and
    // only on the connection that is still the current one.
    boost::asio::post(m_ioService, [this, socket, data] {
        {
            std::lock_guard<std::mutex> lock(m_socketMutex);
            if (m_socket != socket)
                return;
        }
        if (socket->isClosed())
            return;
        // The callbacks a socket keeps never own it: a write still queued
        // inside it when the worker stops would otherwise keep the socket,
        // and its descriptor, alive for good.
        socket->asyncWrite(data, [connection = static_cast<const void*>(socket.get()), data](bool sent) {
            HV_TRACE_ENTRY_FREE(connection, static_cast<const void*>(data.get()), sent);
        });
    });
}

void WebsocketService::asyncReadForever(const std::shared_ptr<WebSocket>& socket)
{
    {
        std::lock_guard<std::mutex> lock(m_socketMutex);
        if (m_socket != socket)
            return;
    }
    if (socket->isClosed())
        return;
    // Held weakly, as by the writes' callbacks.
    socket->asyncRead([this, weakSocket = std::weak_ptr<WebSocket>(socket)](std::shared_ptr<ChannelMessage> message) {
        const std::shared_ptr<WebSocket> connection = weakSocket.lock();
        if (!connection)
            return;
        const bool failed = !message;
        onWebsocketMessage(connection, std::move(message));
        // A failed read ends the reading: a broken connection is reported
        // once, not again for every read that fails before it is closed.
        if (!failed)
            asyncReadForever(connection);
    });
}

void WebsocketService::onWebsocketMessage(const std::shared_ptr<WebSocket>& socket,
                                          std::shared_ptr<ChannelMessage> message)
{
    if (message) {
        HV_LOG_INFO("SERVICE MESSAGE (" << static_cast<const void*>(message.get())
                                        << "): " << LogHead(message->message(), LogHead::Kind::Engine));
        produce(message);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_socketMutex);
        if (m_socket != socket)
            return;
    }
    fireWebSocketDisconnectedError();
    boost::asio::post(m_ioService, [this] { closeSocket(); });
}

void WebsocketService::closeSocket()
{
    std::shared_ptr<WebSocket> socket;
    {
        std::lock_guard<std::mutex> lock(m_socketMutex);
        socket = std::move(m_socket);
    }
    if (!socket)
        return;
    HV_LOG_TRACE("closing m_socket, use_count = " << socket.use_count());
    // Completions still pending hold their own references and drop them when
    // they run; nothing waits for them here.
    socket->close();
}

void WebsocketService::fireWebSocketDisconnectedError()
{
    produce(ErrorMessage::webSocketDisconnected(kChannel));
}

void WebsocketService::stop(const std::function<void()>& then)
{
    std::mutex mutex;
    std::condition_variable closed;
    bool done = false;
    boost::asio::post(m_ioService, [&] {
        closeSocket();
        if (then)
            then();
        // Notified under the lock: the waiter's mutex and condition go as
        // soon as it sees done.
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        closed.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    closed.wait(lock, [&] { return done; });
}

} // namespace HV
