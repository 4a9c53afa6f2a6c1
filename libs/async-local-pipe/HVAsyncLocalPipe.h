#pragma once

#include "HVAsyncAppStream.h"
#include "HVChannelMessage.h"
#include "HVNamedPipe.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/filesystem/path.hpp>

#include <functional>
#include <memory>
#include <string>

namespace HV {
namespace Async {
namespace LocalPipe {

// The socket path of the local pipe of channel for the account that runs this
// process: "halvophone-<channel>-local-channel-<account>" in the pipe folder.
boost::filesystem::path localPipeName(const std::string& channel, boost::system::error_code& error);

// The client end of the local pipe of a channel: opens the pipe (the first
// attempt inside the constructor, then once a second while it cannot), writes
// the channel messages given to it while connected, and opens the pipe anew
// at once when the connection fails. Messages given while not connected are
// dropped; onConnected tells the owner of every later connection.
//
// Everything runs on the thread of the io_context.
class Sender {
public:
    static const boost::posix_time::time_duration kRetryInterval;

    Sender(boost::asio::io_context& ioService, const std::string& channel);
    ~Sender();

    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Called after every successful opening from now on (not for a connection
    // that exists already).
    void onConnected(std::function<void()> callback);
    void sendMessage(std::shared_ptr<ChannelMessage> message);
    bool isConnected() const { return static_cast<bool>(m_in); }
    // From now on the receiver may end at any moment, messages unread (its
    // program stops with this one): that end is no fault.
    void expectReceiverEnd();
    // That end is no fault either when isStopDue() holds as it is seen: a
    // stop of this program that ends the receiver's too may be on its way,
    // and the receiver's end reach this loop first.
    void expectReceiverEndWhen(std::function<bool()> isStopDue);

private:
    void connect();
    void retryConnect();
    void trackAppStreamError();
    void fireOnConnected();
    void closeAppStream();
    void close();
    bool isReceiverEndExpected() const;
    std::shared_ptr<AppStream::Duplex> getAppStream();

    boost::asio::io_context& m_ioService;
    boost::asio::deadline_timer m_timer;
    std::string m_channel;
    std::function<void()> m_onConnected;
    std::shared_ptr<AppStream::Duplex> m_in;
    bool m_isReceiverEndExpected = false;
    std::function<bool()> m_isStopDue;
    std::shared_ptr<char> m_lifetime;
};

// The server end of the local pipe of a channel: makes the pipe, waits for one
// client of this user, hands each channel message it sends to the owner, and
// makes the pipe anew when the client leaves or anything fails. One Receiver
// holds a channel's pipe at a time; another one waits until it is free.
//
// Everything runs on the thread of the io_context.
class Receiver {
public:
    using MessageCallback = std::function<void(std::shared_ptr<ChannelMessage>)>;

    // The pause before the pipe is made again after a failure.
    static const boost::posix_time::time_duration kRetryPause;

    Receiver(boost::asio::io_context& ioService, const std::string& channel);
    ~Receiver();

    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    void onMessage(MessageCallback callback);
    bool isConnected() const { return static_cast<bool>(m_out); }

private:
    void asyncWaitConnection();
    void awaitClient();
    void onConnected(std::shared_ptr<AppStream::Out> stream);
    void trackAppStreamError();
    void asyncReadForever();
    void fireOnMessage(std::shared_ptr<ChannelMessage> message);
    void closeAppStream();
    void closeListener();
    void close();

    boost::asio::io_context& m_ioService;
    std::string m_channel;
    MessageCallback m_onMessage;
    std::shared_ptr<AppStream::Out> m_out;
    boost::asio::local::stream_protocol::acceptor m_listener;
    boost::filesystem::path m_listenPath;
    Pipe::Descriptor m_nameLock;
    boost::asio::deadline_timer m_retryTimer;
    std::shared_ptr<char> m_lifetime;
};

} // namespace LocalPipe
} // namespace Async
} // namespace HV
