#pragma once

#include "HVAsyncBudget.h"
#include "HVAsyncOperationQueue.h"
#include "HVChannelMessage.h"
#include "HVLogHead.h"
#include "HVSimpleLogger.h"
#include "HVSocketUtil.h"
#include "HVWebSocketMessage.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace HV {

// One WebSocket connection, server or client side, carrying channel messages
// as text messages ("channel|body"). The variants put it over plain TCP
// (NonSecureWebSocket) or TLS 1.2 (SecureWebSocket).
//
// Owners hold it by std::shared_ptr. A connection is used from one thread at a
// time; completions run on the thread of ioService(). At most one read and one
// write are in flight; further ones wait in order. Every exchange with the
// peer outside message transfer (TLS and WebSocket handshakes, the upgrade
// request, the close) is bounded by handshakeTimeout().
//
// Destroying the object without close() resets the TCP connection; reads and
// writes in flight then end without calling back.
// How the server side's opening of a connection ended: open, or refused at a
// step, in Boost.Beast's fail(ec, what) shape: what names the step, error
// says why. Beside them what the refusal's line needs to name its cause: the
// Origin the upgrade request named, once it was read, and what the TLS
// certificate check found. Nothing is logged on the way: the one who asked
// logs the outcome, once, when the handshake has ended.
struct HandshakeOutcome {
    boost::system::error_code error; // clear: the connection is open
    const char* what = "";
    std::optional<std::string> origin; // as the request named it, whole
    std::string detail;

    bool isOpen() const { return !error; }
};

class WebSocket : public std::enable_shared_from_this<WebSocket> {
public:
    using ReadCallback = std::function<void(std::shared_ptr<ChannelMessage>)>;
    using WriteCallback = std::function<void(bool)>;
    using AcceptCallback = std::function<void(const HandshakeOutcome&)>;
    using ConnectCallback = std::function<void(bool)>;
    using Duration = std::chrono::steady_clock::duration;

    // The largest message the client side reads (64 MiB): what a remote
    // service relays from its engines.
    static constexpr std::uint64_t kMessageLimit = 64 * 1024 * 1024;
    // The largest body the server side reads from a page, and with a channel
    // at its bound and "|", the largest message (past it the read fails and
    // the connection is closed with the close code 1009, "too big"). An
    // engine reads bodies of at most 4,095 bytes.
    static constexpr std::uint64_t kPageBodyLimit = 1024 * 1024;
    static constexpr std::uint64_t kPageMessageLimit = ChannelMessage::kChannelTextLimit + 1 + kPageBodyLimit;
    // What may wait for a connection's peer behind the message being written:
    // bytes of the messages themselves and their number. A write past either
    // closes the connection (its peer does not read what it is sent). One
    // message may always wait, whatever its size, so that a large one never
    // trips it. Each waiting message also holds under 1 KiB of bookkeeping:
    // the count keeps a flood of small messages below the byte bound, and
    // one connection below 32 MiB in all (docs/limits.md).
    static constexpr std::size_t kWriteQueueLimit = 16 * 1024 * 1024;
    static constexpr std::size_t kWriteQueueCountLimit = 16384;
    static constexpr std::chrono::seconds kDefaultHandshakeTimeout{10};

    virtual ~WebSocket();

    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // The peer as "address:port" ("[v6 address]:port"); empty until known.
    const std::string& identifier() const { return m_identifier; }
    // The peer's address alone.
    const std::string& remoteAddress() const { return m_remoteAddress; }
    bool isClosed() const { return m_isClosed; }
    // Where the messages the peer sends come from, as their log lines read
    // them: the server side reads pages (the far end of a tunnel too, which
    // relays its pages), the client side a service that relays its engines
    // (the near end of a tunnel, the plug-in).
    LogHead::Kind peerSource() const { return m_peerSource; }

    void setHandshakeTimeout(Duration timeout) { m_handshakeTimeout = timeout; }
    Duration handshakeTimeout() const { return m_handshakeTimeout; }
    // What the waiting writes may hold; the default is kWriteQueueLimit bytes
    // and kWriteQueueCountLimit messages.
    void setWriteQueueLimit(Async::Budget::Bound limit) { m_writeBudget.setLimit(limit); }
    // What waits to be written behind the message in flight. Its owner may set
    // its marks and watch them (posted to ioService()).
    Async::Budget& writeBudget() { return m_writeBudget; }

    // Starts the closing handshake (a close frame without status) and returns
    // at once; the connection counts as closed from now on and takes no more
    // writes. The exchange goes on in the background, holding the object,
    // until the peer has answered or the handshake time-out has passed.
    virtual void close() = 0;

    // Client side: connects to the numeric address (no name is resolved; a
    // text that is no address throws boost::system::system_error) and runs
    // the TLS handshake of the variant and the WebSocket client handshake
    // for resource, without an Origin header. Blocks the caller, at most for
    // the handshake time-out. True when the connection is open.
    virtual bool connect(const std::string& address, unsigned short port, const std::string& resource) = 0;

    // Client side, the same steps as connect() without blocking: callback(true)
    // on the I/O thread once the connection is open, (false) when a step
    // failed, the handshake time-out passed or abort() came first. A text
    // that is no address throws boost::system::system_error at once.
    virtual void asyncConnect(const std::string& address, unsigned short port, const std::string& resource,
                              ConnectCallback callback) = 0;

    // Closes the TCP connection at once, cancelling whatever is in flight
    // (an asynchronous connection attempt too). A server-side handshake that
    // it cuts short ends with reason as its error, when one is given.
    void abort(const boost::system::error_code& reason = {});

    // Server side, once after construction: the TLS handshake of the variant,
    // the upgrade request with its Origin check, and the WebSocket handshake,
    // without blocking; logs nothing. callback gets the outcome, open once
    // the connection is open, refused when any step failed or the handshake
    // time-out passed.
    virtual void asyncAccept(AcceptCallback callback) = 0;

    // Reads one message; callback gets it, or null when the read failed or
    // brought no channel message (a binary or empty message, or text that is
    // no channel message). A failed read ends the reads queued behind it,
    // each with null. The server side reads messages of at most
    // kPageMessageLimit bytes, the client side of kMessageLimit. A message
    // that is not whole text (cut by the connection's end or a close, binary,
    // over the bound, a failed read) is logged by its opcode and size alone:
    // none of its bytes reaches a log.
    virtual void asyncRead(ReadCallback callback) = 0;

    // Writes message as one text message; callback(true) once written,
    // (false) when the write failed or the connection was closed before its
    // turn. A failed write drops the writes queued behind it. A write that
    // would take the writes waiting past the write-queue limit (bytes or
    // number) drops them,
    // starts the closing handshake with the close code "policy error" and
    // calls back with false. Every write calls back exactly once: one that
    // is dropped from the queue, with false, after the call that dropped it.
    virtual void asyncWrite(std::shared_ptr<ChannelMessage> message, WriteCallback callback) = 0;

    // The I/O service the connection's socket runs on.
    virtual boost::asio::io_context& ioService();

protected:
    // executor: the one of the connection's socket.
    explicit WebSocket(const boost::asio::any_io_executor& executor);

    // The TCP socket under the variant's streams.
    virtual boost::asio::ip::tcp::socket& tcpSocket() = 0;

    // A read or write ended with error: the peer's completed closing
    // handshake marks the connection closed.
    void handleReadWriteError(const boost::system::error_code& error);

    // The steps both variants share, over the variant's WebSocket stream
    // (defined in HVWebSocketSteps.h).
    template <typename Stream>
    void init(Stream& stream);
    template <typename Stream>
    void accept(Stream& stream, std::shared_ptr<WebSocket> self, SocketUtil::ExchangeDeadline deadline,
                AcceptCallback callback);
    template <typename Stream>
    bool connect(Stream& stream, const std::string& address, const std::string& resource,
                 SocketUtil::BlockingDeadline& deadline);
    template <typename Stream>
    void asyncHandshake(Stream& stream, std::shared_ptr<WebSocket> self, const std::string& address,
                        const std::string& resource, SocketUtil::ExchangeDeadline deadline, ConnectCallback callback);
    template <typename Stream>
    bool close(Stream& stream,
               const boost::beast::websocket::close_reason& reason = boost::beast::websocket::close_reason());
    template <typename Stream>
    void asyncRead(Stream& stream, ReadCallback callback);
    template <typename Stream>
    void asyncWrite(Stream& stream, std::shared_ptr<ChannelMessage> message, WriteCallback callback);

    // Connects tcpSocket() to the numeric address and port before deadline;
    // logs the outcome. Throws boost::system::system_error for a text that
    // is no address.
    bool connectTcp(const std::string& address, unsigned short port, SocketUtil::Clock::time_point deadline);
    // The same without blocking, bounded by deadline; then(true) once
    // connected. Throws as connectTcp does.
    void asyncConnectTcp(const std::string& address, unsigned short port, SocketUtil::ExchangeDeadline deadline,
                         ConnectCallback then);
    // A bound of handshakeTimeout() on an asynchronous exchange: when it
    // passes, the TCP connection is closed, which fails what is in flight.
    SocketUtil::ExchangeDeadline startDeadline();
    // Closes the TCP connection at once, cancelling whatever is in flight.
    void abortTransport();
    // The outcome of a server-side handshake step that ended with error
    // (the time-out when the bound cut it short, the reason of an abort).
    HandshakeOutcome refusal(const char* what, const boost::system::error_code& error, bool hasExpired) const;

    using QueueCallback = std::function<void(const boost::system::error_code&)>;
    using Queue = Async::OperationQueue<WebSocketMessage, QueueCallback>;

    // A message waiting to be written, counted in the write budget until its
    // write starts.
    struct QueuedWrite : WebSocketMessage {
        using WebSocketMessage::WebSocketMessage;
        Async::Budget::Ticket ticket;
    };

    std::string m_identifier;
    std::string m_remoteAddress;
    Queue m_readQueue;
    Queue m_writeQueue;
    bool m_isClosed = true;
    LogHead::Kind m_peerSource = LogHead::Kind::Page;
    Async::Budget m_writeBudget;

private:
    boost::system::error_code m_abortReason;
    Duration m_handshakeTimeout = kDefaultHandshakeTimeout;
};

} // namespace HV
