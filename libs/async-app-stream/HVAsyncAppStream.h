#pragma once

#include "HVAsyncAppStreamBuffer.h"
#include "HVAsyncOperationQueue.h"
#include "HVSimpleLogger.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <poll.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace HV {
namespace Async {
namespace AppStream {

// Completion of one queued read or write: error and bytes transferred.
using Callback = std::function<void(const boost::system::error_code&, std::size_t)>;
using Queue = OperationQueue<Buffer, Callback>;

// The handle of a pipe end: a connected Unix-domain stream socket.
using PipeHandle = boost::asio::local::stream_protocol::socket;

// The standard streams of a child process, as named in its pipes and streams.
enum class PipeKind { In = 0, Out = 1, Error = 2 };

// "in", "out" or "error", "-", id: "out-1234".
std::string pipeKindName(PipeKind kind, const std::string& id);

// Whether a failed operation met the stream's normal end rather than a fault:
// the peer closed its end (end of file, a write into a closed pipe) or this
// end was closed. Logged at INFO; any other failure at ERROR.
inline bool isStreamEnd(const boost::system::error_code& error)
{
    return error == boost::asio::error::eof || error == boost::asio::error::broken_pipe ||
           error == boost::asio::error::operation_aborted;
}

namespace Detail {

inline void assignNative(boost::asio::local::stream_protocol::socket& stream, int handle,
                         boost::system::error_code& error)
{
    stream.assign(boost::asio::local::stream_protocol(), handle, error);
}

inline void assignNative(boost::asio::posix::stream_descriptor& stream, int handle, boost::system::error_code& error)
{
    stream.assign(handle, error);
}

} // namespace Detail

// One end of a pipe over which whole frames are read and written without
// blocking; reads and writes each run one at a time through their queue.
//
// A failed operation is logged, drops what waits on the stream and fires the
// installed error callback once. The stream's normal end (the peer closed its
// end between frames, or this end was closed; once the peer's end is
// expected, also its reset) is logged at INFO, any other failure at ERROR. A stream that has failed once moves no more
// bytes: later operations fail at once, so a frame is never read or written
// out of step with the bytes around it.
//
// Everything runs on the thread of the stream's io_context. Operations in
// flight when the stream is destroyed end without any callback.
template <typename Stream>
class Base {
public:
    using StreamType = Stream;
    using ErrorCallback = std::function<void()>;

    Base(Stream stream, std::string name)
        : m_stream(std::move(stream))
        , m_name(std::move(name))
    {
        HV_TRACE_ENTRY(m_name);
    }

    virtual ~Base() = default;

    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;

    const std::string& name() const { return m_name; }

    // Reads the next frame into buffer; callback runs once the whole frame is
    // there, never on failure. A read dropped from the queue unstarted ends
    // quietly.
    void asyncRead(std::shared_ptr<Buffer> buffer, std::function<void()> callback)
    {
        HV_TRACE_ENTRY(m_name, buffer.get());
        Queue& queue = readQueue();
        const auto lengthStarted = std::make_shared<bool>(false);
        queue.perform(
            buffer,
            [this, lengthStarted](std::shared_ptr<Buffer> frame, Callback done) {
                *lengthStarted = true;
                if (failIfBroken(done))
                    return;
                boost::asio::async_read(m_stream, frame->lengthBuffer(), std::move(done));
            },
            [this, buffer, lengthStarted](const boost::system::error_code& error, std::size_t bytes) {
                HV_TRACE_ENTRY(m_name, buffer.get(), error, bytes);
                if ((!error && buffer->isLengthValid()) || !*lengthStarted)
                    return;
                const bool ended = endsNormally(isReadEnd(error, bytes == 0));
                HV_LOG(levelOf(ended), "Error while reading length in " << m_name << HexDump(buffer->lengthBuffer()));
                handleError(ended);
            });
        const auto dataStarted = std::make_shared<bool>(false);
        queue.perform(
            buffer,
            [this, dataStarted](std::shared_ptr<Buffer> frame, Callback done) {
                *dataStarted = true;
                if (failIfBroken(done))
                    return;
                boost::asio::async_read(m_stream, frame->dataBuffer(), std::move(done));
            },
            [this, buffer, dataStarted, callback = std::move(callback)](const boost::system::error_code& error,
                                                                        std::size_t bytes) {
                HV_TRACE_ENTRY(m_name, buffer.get(), error, bytes);
                if (!error) {
                    callback();
                    return;
                }
                if (!*dataStarted)
                    return;
                const bool ended = endsNormally(isReadEnd(error, false));
                // By its size alone: a frame cut short is no message that
                // its source's reading could mask.
                HV_LOG(levelOf(ended), "Error while reading message in " << m_name << ": " << bytes << " of "
                                                                           << buffer->length() << " bytes came");
                handleError(ended);
            });
    }

    // Writes buffer as one frame; callback runs once all of it is written,
    // never on failure.
    void asyncWrite(std::shared_ptr<Buffer> buffer, std::function<void()> callback)
    {
        HV_TRACE_ENTRY(m_name, buffer.get());
        const auto started = std::make_shared<bool>(false);
        writeQueue().perform(
            buffer,
            [this, started](std::shared_ptr<Buffer> frame, Callback done) {
                *started = true;
                if (failIfBroken(done))
                    return;
                boost::asio::async_write(m_stream, frame->buffers(), std::move(done));
            },
            [this, buffer, started, callback = std::move(callback)](const boost::system::error_code& error,
                                                                    std::size_t bytes) {
                HV_TRACE_ENTRY(m_name, buffer.get(), error, bytes);
                if (!error) {
                    callback();
                    return;
                }
                // One dropped from the queue (a failure or a disable came
                // first) ends quietly; one that had started failed the stream.
                if (*started)
                    handleError(endsNormally(isEnd(error)));
            });
    }

    // Installs the error callback, replacing the previous one; empty removes it.
    void onError(ErrorCallback callback)
    {
        HV_TRACE_ENTRY(m_name);
        m_onError = std::move(callback);
    }

    // Disables the stream and closes its handle; an operation in flight then
    // ends through the error path.
    void close()
    {
        HV_TRACE_ENTRY(m_name);
        disable();
        boost::system::error_code error;
        m_stream.close(error);
        if (error)
            HV_LOG_WARN("Error " << error << " on closing in " << m_name);
    }

    // Drops what waits and every later operation, without callbacks.
    void disable()
    {
        HV_TRACE_ENTRY(m_name);
        disableQueues();
    }

    bool isEnabled() const
    {
        HV_TRACE_ENTRY(m_name);
        return areQueuesEnabled();
    }

    // From now on the peer may end at any moment, with frames of this end's
    // unread: the reset that closing its end then makes is the stream's
    // normal end too.
    void expectPeerEnd()
    {
        HV_TRACE_ENTRY(m_name);
        expectPeerEndWhen([]() { return true; });
    }

    // The same, judged as the reset comes: it is the stream's normal end
    // when isExpected() then holds (a stop of this program that ends the
    // peer's too may be on its way, its news still behind the peer's end).
    void expectPeerEndWhen(std::function<bool()> isExpected)
    {
        HV_TRACE_ENTRY(m_name);
        m_isPeerEndExpected = std::move(isExpected);
    }

    // Whether the peer has closed its end, as the handle tells now, whether
    // or not a read of this end has met that end yet.
    bool isPeerClosed()
    {
        HV_TRACE_ENTRY(m_name);
        pollfd entry{m_stream.native_handle(), POLLRDHUP, 0};
        return ::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLRDHUP | POLLHUP)) != 0;
    }

protected:
    virtual Queue& readQueue() = 0;
    virtual Queue& writeQueue() = 0;
    virtual void clearQueues() = 0;
    virtual void disableQueues() = 0;
    virtual bool areQueuesEnabled() const = 0;

    // ended: the failure was the stream's normal end, not a fault.
    void handleError(bool ended)
    {
        HV_LOG(levelOf(ended), "Error in " << m_name);
        if (m_failure == Failure::None)
            m_failure = ended ? Failure::End : Failure::Fault;
        clearQueues();
        fireOnError();
        // The callback may have destroyed this stream.
    }

    void fireOnError()
    {
        HV_TRACE_ENTRY(m_name, static_cast<bool>(m_onError));
        if (!m_onError)
            return;
        ErrorCallback callback = std::move(m_onError);
        m_onError = nullptr;
        callback();
    }

    boost::asio::any_io_executor executor() { return m_stream.get_executor(); }

private:
    // An operation that fails after the stream has failed is what that
    // failure was; until then, normal tells.
    bool endsNormally(bool normal) const
    {
        return m_failure == Failure::None ? normal : m_failure == Failure::End;
    }

    bool isEnd(const boost::system::error_code& error) const
    {
        return isStreamEnd(error) ||
               (error == boost::asio::error::connection_reset && m_isPeerEndExpected && m_isPeerEndExpected());
    }

    // A read meets the stream's end when this end was closed, or when the
    // peer's end comes where a frame would start (atFrameStart); a frame
    // cut short is a fault.
    bool isReadEnd(const boost::system::error_code& error, bool atFrameStart) const
    {
        return error == boost::asio::error::operation_aborted || (atFrameStart && isEnd(error));
    }

    static log4cplus::LogLevel levelOf(bool ended)
    {
        return ended ? log4cplus::INFO_LOG_LEVEL : log4cplus::ERROR_LOG_LEVEL;
    }

    // After a failure no byte moves: the operation completes with an error
    // from the io_context instead of touching the handle.
    bool failIfBroken(Callback& done)
    {
        if (m_failure == Failure::None)
            return false;
        boost::asio::post(m_stream.get_executor(), [done = std::move(done)]() {
            done(boost::asio::error::broken_pipe, 0);
        });
        return true;
    }

    Stream m_stream;
    std::string m_name;
    ErrorCallback m_onError;
    std::function<bool()> m_isPeerEndExpected;
    enum class Failure { None, End, Fault };
    Failure m_failure = Failure::None;
};

// Write-only stream.
template <typename Stream>
class BasicIn : public Base<Stream> {
public:
    BasicIn(Stream stream, std::string name)
        : Base<Stream>(std::move(stream), std::move(name))
        , m_writeQueue(this->executor())
    {
    }

protected:
    Queue& readQueue() override
    {
        HV_LOG_FATAL("No read queue in IN app stream");
        throw std::runtime_error("No read queue in IN stream");
    }
    Queue& writeQueue() override { return m_writeQueue; }
    void clearQueues() override { m_writeQueue.clear(); }
    void disableQueues() override { m_writeQueue.disable(); }
    bool areQueuesEnabled() const override { return m_writeQueue.isEnabled(); }

private:
    Queue m_writeQueue;
};

// Read-only stream.
template <typename Stream>
class BasicOut : public Base<Stream> {
public:
    BasicOut(Stream stream, std::string name)
        : Base<Stream>(std::move(stream), std::move(name))
        , m_readQueue(this->executor())
    {
    }

protected:
    Queue& readQueue() override { return m_readQueue; }
    Queue& writeQueue() override
    {
        HV_LOG_FATAL("No write queue in OUT app stream");
        throw std::runtime_error("No write queue in OUT stream");
    }
    void clearQueues() override { m_readQueue.clear(); }
    void disableQueues() override { m_readQueue.disable(); }
    bool areQueuesEnabled() const override { return m_readQueue.isEnabled(); }

private:
    Queue m_readQueue;
};

// Two-way stream: one read and one write may be in flight together.
template <typename Stream>
class BasicDuplex : public Base<Stream> {
public:
    BasicDuplex(Stream stream, std::string name)
        : Base<Stream>(std::move(stream), std::move(name))
        , m_readQueue(this->executor())
        , m_writeQueue(this->executor())
    {
    }

protected:
    Queue& readQueue() override { return m_readQueue; }
    Queue& writeQueue() override { return m_writeQueue; }
    void clearQueues() override
    {
        m_readQueue.clear();
        m_writeQueue.clear();
    }
    void disableQueues() override
    {
        m_readQueue.disable();
        m_writeQueue.disable();
    }
    bool areQueuesEnabled() const override { return m_readQueue.isEnabled() && m_writeQueue.isEnabled(); }

private:
    Queue m_readQueue;
    Queue m_writeQueue;
};

using In = BasicIn<PipeHandle>;
using Out = BasicOut<PipeHandle>;
using Duplex = BasicDuplex<PipeHandle>;

// A stream of kind S on the io_context that takes over handle (a descriptor,
// or -1). A handle that cannot be taken over is logged and closed; the stream
// is returned all the same and its first operation fails.
template <typename S>
std::shared_ptr<S> create(boost::asio::io_context& ioService, int handle, const std::string& name)
{
    HV_TRACE_ENTRY_FREE(handle, name);
    typename S::StreamType stream(ioService);
    boost::system::error_code error;
    Detail::assignNative(stream, handle, error);
    if (error) {
        HV_LOG_ERROR("Error " << error << " on assigning in " << name);
        if (handle >= 0)
            ::close(handle);
    }
    return std::make_shared<S>(std::move(stream), name);
}

} // namespace AppStream
} // namespace Async
} // namespace HV
