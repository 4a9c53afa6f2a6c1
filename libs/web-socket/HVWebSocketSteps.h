#pragma once

// The steps that both WebSocket variants share, written once over the
// variant's Beast WebSocket stream. Included by the variants' sources only.

#include "HVSimpleLogger.h"
#include "HVWebSocket.h"
#include "HVWebSocketOrigin.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <optional>
#include <ostream>
#include <sstream>
#include <utility>

namespace HV {

namespace Detail {

// What an exchange ended with: the time-out when its bound cut it short.
inline boost::system::error_code outcome(const boost::system::error_code& error, bool hasExpired)
{
    return error && hasExpired ? boost::system::error_code(boost::asio::error::timed_out) : error;
}

// A read or write that met the connection's normal end, not a fault: the
// closing handshake (either side's) or the peer's end of the stream.
inline bool isConnectionEnd(const boost::system::error_code& error)
{
    return error == boost::beast::websocket::error::closed || error == boost::asio::error::eof;
}

// ", error: <error>" when there is one: a message refused for its kind
// (binary, empty) came whole.
struct ErrorSuffix {
    const boost::system::error_code& error;
};

inline std::ostream& operator<<(std::ostream& out, const ErrorSuffix& suffix)
{
    return suffix.error ? out << ", error: " << suffix.error : out;
}

inline log4cplus::LogLevel failureLevel(const boost::system::error_code& error)
{
    return isConnectionEnd(error) ? log4cplus::INFO_LOG_LEVEL : log4cplus::ERROR_LOG_LEVEL;
}

} // namespace Detail

template <typename Stream>
void WebSocket::init(Stream& stream)
{
    auto& socket = tcpSocket();
    if (const auto error = SocketUtil::setNoDelay(socket))
        HV_LOG_WARN("unable to use 'no delay' option, error: " << error);
    stream.read_message_max(kMessageLimit);
    // A message leaves as one frame, not cut into pieces of the write buffer.
    stream.auto_fragment(false);
    stream.write_buffer_bytes(64 * 1024);

    boost::system::error_code error;
    const auto endpoint = socket.remote_endpoint(error);
    if (error) {
        HV_LOG_ERROR("Error on getting remote endpoint: " << error);
        return;
    }
    std::ostringstream text;
    text << endpoint;
    m_identifier = text.str();
    m_remoteAddress = endpoint.address().to_string();
}

// No trace entries on the way: the steps run for every connection a peer
// opens, refused ones too, whose log is bounded.
template <typename Stream>
void WebSocket::accept(Stream& stream, std::shared_ptr<WebSocket> self, SocketUtil::ExchangeDeadline deadline,
                       AcceptCallback callback)
{
    namespace http = boost::beast::http;

    struct Request {
        boost::beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
    };
    auto request = std::make_shared<Request>();

    http::async_read(
        stream.next_layer(), request->buffer, request->parser,
        [this, self = std::move(self), &stream, request, deadline,
         callback = std::move(callback)](const boost::system::error_code& error, std::size_t) mutable {
            if (error) {
                deadline.cancel();
                return callback(refusal("read HTTP request", error, deadline.hasExpired()));
            }
            const UpgradeRequest& upgrade = request->parser.get();
            std::optional<std::string> origin;
            if (const auto field = upgrade.find(http::field::origin); field != upgrade.end())
                origin = std::string(field->value());
            if (const auto refused = upgradeRequestRefusal(upgrade)) {
                deadline.cancel();
                HandshakeOutcome outcome = refusal("upgrade request", refused, false);
                outcome.origin = std::move(origin);
                return callback(outcome);
            }
            // The server side reads what a page may send.
            stream.read_message_max(kPageMessageLimit);

            stream.async_accept(upgrade, [this, self = std::move(self), request, deadline, origin = std::move(origin),
                                          callback = std::move(callback)](
                                             const boost::system::error_code& error) mutable {
                deadline.cancel();
                if (error) {
                    HandshakeOutcome outcome = refusal("web socket handshake", error, deadline.hasExpired());
                    outcome.origin = std::move(origin);
                    return callback(outcome);
                }
                HV_TRACE_ENTRY(m_identifier, error);
                m_isClosed = false;
                HandshakeOutcome outcome;
                outcome.origin = std::move(origin);
                callback(outcome);
            });
        });
}

template <typename Stream>
bool WebSocket::connect(Stream& stream, const std::string& address, const std::string& resource,
                        SocketUtil::BlockingDeadline& deadline)
{
    HV_TRACE_ENTRY(address, resource);
    m_peerSource = LogHead::Kind::Engine;
    boost::system::error_code error;
    stream.handshake(address, resource, error);
    // A deadline that passed right after the handshake has still cut the connection.
    if (deadline.stop() && !error)
        error = boost::asio::error::timed_out;
    if (error) {
        HV_LOG_ERROR("Error on connecting web socket " << m_identifier << ", error: "
                                                       << Detail::outcome(error, deadline.hasExpired()));
        return false;
    }
    m_isClosed = false;
    return true;
}

template <typename Stream>
void WebSocket::asyncHandshake(Stream& stream, std::shared_ptr<WebSocket> self, const std::string& address,
                               const std::string& resource, SocketUtil::ExchangeDeadline deadline,
                               ConnectCallback callback)
{
    HV_TRACE_ENTRY(address, resource);
    m_peerSource = LogHead::Kind::Engine;
    stream.async_handshake(address, resource, [this, self = std::move(self), deadline, callback = std::move(callback)](
                                                  const boost::system::error_code& error) mutable {
        HV_TRACE_ENTRY(m_identifier, error);
        deadline.cancel();
        if (error || deadline.hasExpired()) {
            HV_LOG_ERROR("Error on connecting web socket " << m_identifier << ", error: "
                                                           << Detail::outcome(
                                                                  error ? error
                                                                        : boost::system::error_code(
                                                                              boost::asio::error::timed_out),
                                                                  deadline.hasExpired()));
            return callback(false);
        }
        m_isClosed = false;
        callback(true);
    });
}

template <typename Stream>
bool WebSocket::close(Stream& stream, const boost::beast::websocket::close_reason& reason)
{
    HV_TRACE_ENTRY(m_isClosed);
    if (m_isClosed)
        return m_isClosed;
    m_isClosed = true;

    auto self = weak_from_this().lock();
    if (!self) {
        // Not owned by a shared pointer: nothing could keep it alive for the
        // exchange, so the connection ends at once.
        abortTransport();
        return m_isClosed;
    }
    auto deadline = startDeadline();
    stream.async_close(reason, [this, self, deadline](const boost::system::error_code& error) mutable {
        HV_TRACE_ENTRY(m_identifier, error);
        deadline.cancel();
        // Aborted without the time-out: the pending read has already
        // completed the closing handshake.
        if (error && !(error == boost::asio::error::operation_aborted && !deadline.hasExpired()))
            HV_LOG_ERROR("Error on closing web socket " << m_identifier << ", error: "
                                                        << Detail::outcome(error, deadline.hasExpired()));
    });
    return m_isClosed;
}

template <typename Stream>
void WebSocket::asyncRead(Stream& stream, ReadCallback callback)
{
    HV_TRACE_ENTRY(m_isClosed);
    auto webSocketMessage = std::make_shared<WebSocketMessage>();
    m_readQueue.perform(
        webSocketMessage,
        [&stream](std::shared_ptr<WebSocketMessage> message, QueueCallback done) {
            stream.async_read(message->readBuffer(),
                              [done = std::move(done)](const boost::system::error_code& error, std::size_t) {
                                  done(error);
                              });
        },
        [this, &stream, webSocketMessage, callback = std::move(callback)](const boost::system::error_code& error) {
            HV_TRACE_ENTRY(m_isClosed, webSocketMessage.get(), error);
            // A message cut short has its opcode once some of it came.
            if (!error || webSocketMessage->readBuffer().size() > 0)
                webSocketMessage->opcode() =
                    stream.got_text() ? WebSocketMessage::Opcode::Text : WebSocketMessage::Opcode::Binary;

            std::shared_ptr<ChannelMessage> result;
            if (!error && webSocketMessage->hasTextData()) {
                if (!m_isClosed)
                    result = webSocketMessage->channelMessage(m_peerSource);
            } else {
                // An aborted read follows a close or a failure logged already.
                // Nothing of the bytes: only a whole text message is read as
                // its source's message is.
                if (error != boost::asio::error::operation_aborted)
                    HV_LOG(Detail::failureLevel(error),
                           "Error on reading from web socket "
                               << m_identifier << " - opCode = " << webSocketMessage->opcode() << ", length = "
                               << webSocketMessage->readBuffer().size() << Detail::ErrorSuffix{error});
                m_readQueue.clear();
                handleReadWriteError(error);
            }
            callback(result);
        });
}

template <typename Stream>
void WebSocket::asyncWrite(Stream& stream, std::shared_ptr<ChannelMessage> message, WriteCallback callback)
{
    HV_TRACE_ENTRY(m_isClosed, message.get());
    auto webSocketMessage = std::make_shared<QueuedWrite>(std::move(message));
    const std::size_t size = boost::asio::buffer_size(webSocketMessage->buffers());
    if (m_writeBudget.count() != 0 && !m_writeBudget.fits(size)) {
        HV_LOG_WARN("Closing web socket " << m_identifier << ": its peer leaves " << m_writeBudget.count() + 1
                                          << " messages of " << m_writeBudget.bytes() + size
                                          << " bytes unread, over the bound of " << m_writeBudget.limit().count
                                          << " messages or " << m_writeBudget.limit().bytes << " bytes");
        m_writeQueue.clear();
        close(stream, boost::beast::websocket::close_reason(boost::beast::websocket::close_code::policy_error,
                                                            "messages left unread"));
        boost::asio::post(ioService(),
                          [self = weak_from_this().lock(), callback = std::move(callback)] { callback(false); });
        return;
    }
    webSocketMessage->ticket = m_writeBudget.take(size);
    m_writeQueue.perform(
        webSocketMessage,
        [this, &stream](std::shared_ptr<WebSocketMessage> data, QueueCallback done) {
            // The write queue holds nothing else.
            static_cast<QueuedWrite&>(*data).ticket.release();
            if (m_isClosed) {
                // Closed before its turn: fails instead of holding the queue.
                boost::asio::post(ioService(), [done = std::move(done)] {
                    done(boost::beast::websocket::error::closed);
                });
                return;
            }
            stream.text(true);
            stream.async_write(data->buffers(), [done = std::move(done)](const boost::system::error_code& error,
                                                                         std::size_t) { done(error); });
        },
        // Not holding the message: one dropped from the queue gives its
        // place in the write budget back at once.
        [this, callback = std::move(callback)](const boost::system::error_code& error) {
            HV_TRACE_ENTRY(m_isClosed, error);
            if (error) {
                // An aborted write follows a close or a failure logged already.
                if (error != boost::asio::error::operation_aborted)
                    HV_LOG(Detail::failureLevel(error),
                           "Error on writing into web socket " << m_identifier << ", error: " << error);
                m_writeQueue.clear();
                handleReadWriteError(error);
            }
            callback(!error);
        });
}

} // namespace HV
