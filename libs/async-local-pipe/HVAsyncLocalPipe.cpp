/*
 * Runs both ends of a channel's local pipe, each on its io_context thread. The Sender opens its
 * stream in the constructor and, while it cannot, tries again every kRetryInterval; the Receiver
 * starts listening in its constructor and, after a failed listen or accept, waits kRetryPause
 * before it tries again. Each end holds m_lifetime, a shared char whose weak copies in timer,
 * error and read handlers keep them from touching a destroyed object; guarded wraps a callback
 * that way. On a stream error the Sender reconnects at once and the Receiver listens anew at once.
 * close, run from each destructor, drops the stream, cancels the timer and clears the callbacks.
 */
#include "HVAsyncLocalPipe.h"

#include "HVAsyncAppStreamMessage.h"
#include "HVChannelMessageUtil.h"
#include "HVLogHead.h"
#include "HVPlatform.h"
#include "HVSimpleLogger.h"

namespace HV {
namespace Async {
namespace LocalPipe {

namespace {

// f, run only while the object behind alive exists.
template <typename F>
auto guarded(const std::shared_ptr<char>& alive, F f)
{
    // Only a weak copy is held, so the handler does not keep the marker alive; once the owner's
    // shared_ptr is destroyed with its members, expired() holds and f, which captures this, is
    // skipped.
    return [alive = std::weak_ptr<char>(alive), f = std::move(f)](auto&&... args) {
        if (!alive.expired())
            f(std::forward<decltype(args)>(args)...);
    };
}

// Closes the stream, then drops it: as its only owner, destroys it, so that
// nothing of it calls back any more.
template <typename S>
void closeAndDrop(std::shared_ptr<S>& stream)
{
    // An empty stream is a no-op, so close may run after an error handler has already dropped the
    // stream.
    if (!stream)
        return;
    stream->close();
    stream.reset();
}

} // namespace

// Between two connection attempts of a Sender while nobody listens.
const boost::posix_time::time_duration Sender::kRetryInterval = boost::posix_time::seconds(1);
const boost::posix_time::time_duration Receiver::kRetryPause = boost::posix_time::seconds(1);

// ---- Sender -----------------------------------------------------------------

Sender::Sender(boost::asio::io_context& ioService, const std::string& channel)
    : m_ioService(ioService)
    , m_timer(ioService)
    , m_channel(channel)
    , m_lifetime(std::make_shared<char>())
{
    HV_TRACE_ENTRY(channel);
    // The first attempt runs inside the constructor, before the owner can set onConnected, so a
    // connection made here calls nothing.
    connect();
}

Sender::~Sender()
{
    HV_TRACE_ENTRY(m_channel);
    // Handlers cancelled here run later, after m_lifetime has been destroyed with the members, so
    // guarded skips them.
    close();
}

void Sender::onConnected(std::function<void()> callback)
{
    HV_TRACE_ENTRY(m_channel);
    // Replaces any earlier callback; an empty one turns the notice off, since fireOnConnected
    // checks for it.
    m_onConnected = std::move(callback);
}

void Sender::sendMessage(std::shared_ptr<ChannelMessage> message)
{
    // A null message is ignored before the log line dereferences it.
    if (!message)
        return;
    // A status of the suite's own, read as a program's text.
    HV_LOG_TRACE(Log::traceItems(this, "message, message->channel(), message->message()", message.get(),
                                Util::channelLogText(message->channel()),
                                LogHead(message->message(), LogHead::Kind::Program)));
    // Not connected: the message is dropped, not queued, and is not sent after a later connection.
    if (!m_in)
        return;
    auto appStreamMessage = std::make_shared<AppStream::Message>(std::move(message));
    // The handler holds a copy of the shared_ptr, so the frame lives at least until the write
    // completes.
    m_in->asyncWrite(appStreamMessage, [appStreamMessage]() { HV_TRACE_ENTRY_FREE(appStreamMessage.get()); });
}

void Sender::expectReceiverEnd()
{
    HV_TRACE_ENTRY(m_in.get());
    // Never reset: once set, every later end of the receiver counts as expected.
    m_isReceiverEndExpected = true;
}

void Sender::expectReceiverEndWhen(std::function<bool()> isStopDue)
{
    HV_TRACE_ENTRY(m_in.get());
    m_isStopDue = std::move(isStopDue);
}

bool Sender::isReceiverEndExpected() const
{
    HV_TRACE_ENTRY(m_isReceiverEndExpected);
    // Either the flag or the predicate as it answers now; an empty predicate counts as false.
    return m_isReceiverEndExpected || (m_isStopDue && m_isStopDue());
}

void Sender::connect()
{
    HV_TRACE_ENTRY(m_in.get());
    // A stream that already exists is kept; only a missing one is opened.
    if (!m_in)
        m_in = getAppStream();
    if (!m_in) {
        retryConnect();
        return;
    }
    // Errors are watched before the owner hears of the connection: its callback may call
    // sendMessage, which writes on m_in at once.
    trackAppStreamError();
    fireOnConnected();
}

void Sender::retryConnect()
{
    HV_TRACE_ENTRY(m_in.get());
    // Setting the expiry cancels a wait still pending on this timer, so attempts do not stack up.
    m_timer.expires_from_now(kRetryInterval);
    m_timer.async_wait(guarded(m_lifetime, [this](const boost::system::error_code& error) {
        // error is set when the wait was cancelled by close or by a new expiry; !m_in skips a
        // stream opened in the meantime.
        if (!error && !m_in)
            connect();
    }));
}

void Sender::trackAppStreamError()
{
    HV_TRACE_ENTRY(m_in.get());
    // Asked only as the stream fails, which it does only while this object exists.
    m_in->expectPeerEndWhen([this]() { return isReceiverEndExpected(); });
    // No pause here: the reconnection runs at once, and only if it fails does the one-second retry
    // start.
    m_in->onError(guarded(m_lifetime, [this]() {
        closeAppStream();
        connect();
    }));
    // The receiver never writes: this read ends only when the pipe fails.
    m_in->asyncRead(std::make_shared<AppStream::Buffer>(), []() {});
}

void Sender::fireOnConnected()
{
    HV_TRACE_ENTRY(static_cast<bool>(m_onConnected));
    if (m_onConnected)
        m_onConnected();
}

void Sender::closeAppStream()
{
    HV_TRACE_ENTRY(m_in.get());
    closeAndDrop(m_in);
}

void Sender::close()
{
    HV_TRACE_ENTRY(m_in.get());
    closeAppStream();
    boost::system::error_code ignored;
    // Cancel errors are of no use in a destructor.
    m_timer.cancel(ignored);
    // Clearing also releases whatever the callback captured.
    m_onConnected = nullptr;
}

// ---- Receiver ---------------------------------------------------------------

Receiver::Receiver(boost::asio::io_context& ioService, const std::string& channel)
    : m_ioService(ioService)
    , m_channel(channel)
    , m_listener(ioService)
    , m_retryTimer(ioService)
    , m_lifetime(std::make_shared<char>())
{
    HV_TRACE_ENTRY(channel);
    // A failure here is reported through a posted onConnected(nullptr), never inside the
    // constructor.
    asyncWaitConnection();
}

Receiver::~Receiver()
{
    HV_TRACE_ENTRY(m_channel);
    close();
}

void Receiver::onMessage(MessageCallback callback)
{
    HV_TRACE_ENTRY(m_channel);
    m_onMessage = std::move(callback);
}

void Receiver::onConnected(std::shared_ptr<AppStream::Out> stream)
{
    HV_TRACE_ENTRY(stream.get());
    // A null stream means listening or accepting failed.
    if (!stream) {
        // A failure that lasts (another receiver holds the pipe) is tried again
        // after a pause, not in a tight loop.
        m_retryTimer.expires_from_now(kRetryPause);
        // Cancelled by close, the wait ends with an error and nothing is retried.
        m_retryTimer.async_wait(guarded(m_lifetime, [this](const boost::system::error_code& error) {
            if (!error)
                asyncWaitConnection();
        }));
        return;
    }
    // The stream is taken first, since trackAppStreamError and asyncReadForever both use m_out.
    m_out = std::move(stream);
    trackAppStreamError();
    asyncReadForever();
}

void Receiver::trackAppStreamError()
{
    HV_TRACE_ENTRY(m_out.get());
    // The client's leaving also ends here: the stream is dropped and the pipe made anew without a
    // pause.
    m_out->onError(guarded(m_lifetime, [this]() {
        closeAppStream();
        asyncWaitConnection();
    }));
}

void Receiver::asyncReadForever()
{
    HV_TRACE_ENTRY(m_out.get());
    // A new frame for each read, kept alive by the handler's copy until the read completes.
    auto frame = std::make_shared<AppStream::Message>();
    m_out->asyncRead(frame, [this, frame, alive = std::weak_ptr<char>(m_lifetime)]() {
        // channelMessage() may be null for a frame that could not be parsed; fireOnMessage skips
        // it.
        fireOnMessage(frame->channelMessage());
        // The owner may have destroyed this receiver from its callback.
        if (!alive.expired() && m_out)
            asyncReadForever();
    });
}

void Receiver::fireOnMessage(std::shared_ptr<ChannelMessage> message)
{
    if (message) {
        HV_LOG_TRACE(Log::traceItems(this, "message, message->channel(), message->message()", message.get(),
                                    Util::channelLogText(message->channel()),
                                    LogHead(message->message(), LogHead::Kind::Program)));
    } else {
        HV_TRACE_ENTRY(message.get());
    }
    // Nothing is passed on without both a callback and a message.
    if (m_onMessage && message)
        m_onMessage(message);
}

void Receiver::closeAppStream()
{
    HV_TRACE_ENTRY(m_out.get());
    closeAndDrop(m_out);
}

void Receiver::close()
{
    HV_TRACE_ENTRY(m_out.get());
    closeAppStream();
    // Closing the listener also unlinks its socket path.
    closeListener();
    boost::system::error_code ignored;
    m_retryTimer.cancel(ignored);
    // Dropping the name lock lets another Receiver of the same channel take the pipe on its next
    // attempt.
    m_nameLock.reset();
    m_onMessage = nullptr;
}

} // namespace LocalPipe
} // namespace Async
} // namespace HV
