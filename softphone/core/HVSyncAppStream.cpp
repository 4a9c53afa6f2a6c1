/*
 * Frames payloads on blocking descriptors as a 4-byte little-endian length followed by the
 * payload. Stream::In::writeMessage and Stream::Out::readMessage loop over the virtual write and
 * read calls, which AppStream::In and Out give as EINTR-retrying system calls. Each transfer fills
 * an IOResult that records which piece was last attempted, how many bytes it moved and the errno.
 * Callers judge the frame from that record with valid, ended, tooBig and skippedWhole. A mutex
 * guards each frame, and Out keeps a read-ahead buffer between calls.
 */
#include "HVSyncAppStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sstream>
#include <vector>

namespace HV {
namespace Stream {
namespace {

constexpr unsigned kLengthSize = 4;
// Frames whose payload is at most this long are written with one call.
constexpr unsigned kOneWriteLength = 8192;

// Lowest byte first: length 300 (0x12C) gives the bytes 2C 01 00 00. decodeLength reverses it.
void encodeLength(std::uint32_t length, unsigned char (&bytes)[kLengthSize])
{
    for (unsigned i = 0; i < kLengthSize; ++i)
        bytes[i] = static_cast<unsigned char>(length >> (8 * i));
}

std::uint32_t decodeLength(const unsigned char (&bytes)[kLengthSize])
{
    std::uint32_t length = 0;
    for (unsigned i = 0; i < kLengthSize; ++i)
        length |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    return length;
}

} // namespace

int IOResult::expectedNB() const
{
    // The length piece always expects 4 bytes, and the message piece expects the payload length.
    return piece == Message ? static_cast<int>(length) : static_cast<int>(kLengthSize);
}

bool IOResult::valid() const
{
    // realNB of -1 never equals an expected count, so any failed call makes the result invalid.
    return length <= limit && realNB == expectedNB();
}

bool IOResult::ended() const
{
    // Zero bytes where a length was due means a clean close between frames. A short length read is
    // not counted as ended.
    return piece == Length && realNB == 0;
}

bool IOResult::tooBig() const
{
    return length > limit;
}

bool IOResult::skippedWhole() const
{
    return tooBig() && skipped == length;
}

std::string IOResult::toString() const
{
    std::ostringstream text;
    text << "Data piece = " << (piece == Message ? "MESSAGE" : "LENGTH");
    if (tooBig())
        text << ", message too big, length = " << length;
    else
        text << ", expectedNB = " << expectedNB() << ", realNB = " << realNB << ", errno = " << errNo;
    return text.str();
}

In::In()
    : m_mutex(std::make_shared<std::recursive_mutex>())
{
}

IOResult In::writeMessage(const std::string& payload)
{
    std::lock_guard<std::recursive_mutex> lock(*m_mutex);
    IOResult result;
    result.limit = kMaxWrittenLength;
    // Sizes beyond 32 bits clamp to UINT32_MAX, which exceeds kMaxWrittenLength, so such payloads
    // are still refused.
    result.length = payload.size() > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(payload.size());
    if (result.tooBig())
        return result;

    // Each piece is written whole: a short write is continued, so that the
    // reader never sees a truncated frame while the stream works. The bytes
    // moved are counted also when a call fails.
    bool failed = false;
    const auto writeAll = [this, &result, &failed](const char* bytes, unsigned size) {
        unsigned done = 0;
        while (done < size) {
            // errno is cleared first so errNo reflects this call alone, not an older failure.
            errno = 0;
            const int wrote = write(bytes + done, size - done);
            result.errNo = errno;
            if (wrote < 0) {
                failed = true;
                break;
            }
            // A write that moves nothing would loop forever, so the piece is left short instead.
            if (wrote == 0)
                break;
            done += static_cast<unsigned>(wrote);
        }
        return done;
    };

    unsigned char length[kLengthSize];
    encodeLength(result.length, length);
    // Header and payload share one stack buffer. For example, 100 payload bytes make a 104-byte
    // write, and realNB 100 then matches expectedNB.
    if (result.length <= kOneWriteLength) {
        // A small frame goes out in one call.
        char frame[kLengthSize + kOneWriteLength];
        std::memcpy(frame, length, kLengthSize);
        std::memcpy(frame + kLengthSize, payload.data(), result.length);
        const unsigned done = writeAll(frame, kLengthSize + result.length);
        // Fewer than 4 bytes out means the length piece itself is short, so piece stays Length.
        if (done < kLengthSize) {
            result.realNB = failed ? -1 : static_cast<int>(done);
            return result;
        }
        result.piece = IOResult::Message;
        result.realNB = failed ? -1 : static_cast<int>(done - kLengthSize);
        return result;
    }
    // Larger frames write the header first and the payload only after all 4 header bytes went out.
    const unsigned head = writeAll(reinterpret_cast<const char*>(length), kLengthSize);
    result.realNB = failed ? -1 : static_cast<int>(head);
    if (result.realNB != static_cast<int>(kLengthSize))
        return result;
    result.piece = IOResult::Message;
    const unsigned body = writeAll(payload.data(), result.length);
    result.realNB = failed ? -1 : static_cast<int>(body);
    return result;
}

Out::Out()
    : m_mutex(std::make_shared<std::recursive_mutex>())
{
}

int Out::readSome(char* data, unsigned size)
{
    // With the buffer empty, a request of kReadAhead bytes or more bypasses it and reads straight
    // into the caller's memory. Smaller requests refill the buffer with one read.
    if (m_readBegin == m_readEnd) {
        if (size >= kReadAhead)
            return read(data, size);
        if (!m_readAhead)
            m_readAhead = std::make_unique<char[]>(kReadAhead);
        const int got = read(m_readAhead.get(), kReadAhead);
        // End of file and errors pass through unchanged, and the buffer stays empty.
        if (got <= 0)
            return got;
        m_readBegin = 0;
        m_readEnd = static_cast<unsigned>(got);
    }
    // Only what the buffer holds is served, even if less than asked; readAll asks again for the
    // rest.
    const unsigned count = std::min(size, m_readEnd - m_readBegin);
    std::memcpy(data, m_readAhead.get() + m_readBegin, count);
    m_readBegin += count;
    return static_cast<int>(count);
}

IOResult Out::readMessage(std::string& payload)
{
    std::lock_guard<std::recursive_mutex> lock(*m_mutex);
    IOResult result;

    // Reads until size bytes have come, the stream ends (the count so far) or
    // a call fails (-1).
    const auto readAll = [this, &result](void* data, unsigned size) {
        char* bytes = static_cast<char*>(data);
        unsigned done = 0;
        while (done < size) {
            errno = 0;
            const int got = readSome(bytes + done, size - done);
            result.errNo = errno;
            if (got < 0)
                return -1;
            if (got == 0)
                break;
            done += static_cast<unsigned>(got);
        }
        return static_cast<int>(done);
    };

    unsigned char length[kLengthSize];
    // A short or failed length read returns with piece Length. Zero bytes here is what ended
    // reports.
    result.realNB = readAll(length, kLengthSize);
    if (result.realNB != static_cast<int>(kLengthSize))
        return result;
    result.length = decodeLength(length);

    // Refused frames keep piece Length and realNB 4, so valid is false while skipped shows the
    // progress. For example, length 5000 is drained as 4096 then 904 bytes.
    if (result.tooBig()) {
        // Read the payload through, so that the next frame is found where it
        // starts.
        char sink[4096];
        while (result.skipped < result.length) {
            const std::uint64_t left = result.length - result.skipped;
            const int got = readAll(sink, left < sizeof sink ? static_cast<unsigned>(left) : sizeof sink);
            // A stream that ends or fails mid-payload stops the drain, and skippedWhole then stays
            // false.
            if (got <= 0)
                break;
            result.skipped += static_cast<unsigned>(got);
        }
        return result;
    }

    result.piece = IOResult::Message;
    // The extra zero byte ends the text that assign copies. An empty payload reads nothing and is
    // still valid.
    std::vector<char> buffer(result.length + 1, '\0');
    result.realNB = readAll(buffer.data(), result.length);
    if (result.valid())
        payload.assign(buffer.data()); // up to the first zero byte
    return result;
}

} // namespace Stream

namespace Sync {
namespace AppStream {

Base::Base()
{
    setFd(-1);
}

Base::Base(int fd)
{
    setFd(fd);
}

void Base::setFd(int fd)
{
    m_fd = fd;
    m_name = "fd:" + std::to_string(fd);
}

void Base::close()
{
    // The name is reset along with the descriptor, and a second close has nothing to close.
    if (m_fd != -1)
        ::close(m_fd);
    setFd(-1);
}

int detachToNull(int fd)
{
    // The lowest allowed number is 3, so the kept copy never lands on standard input, output or
    // error.
    const int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // dup2 swaps fd onto /dev/null in one step, so fd is never left closed in between.
    if (null >= 0) {
        ::dup2(null, fd);
        ::close(null);
    }
    return kept;
}

In::In(int fd)
    : Base(fd)
{
}

const std::string& In::name() const
{
    return m_name;
}

int In::write(const void* data, unsigned size)
{
    ssize_t wrote;
    // Interrupted calls are retried, and any other error returns -1 with errno left set.
    do {
        wrote = ::write(m_fd, data, size);
    } while (wrote < 0 && errno == EINTR);
    return static_cast<int>(wrote);
}

Out::Out(int fd)
    : Base(fd)
{
}

const std::string& Out::name() const
{
    return m_name;
}

int Out::read(void* data, unsigned size)
{
    ssize_t got;
    do {
        // Interrupted reads are retried, and 0 is passed on as end of file.
        got = ::read(m_fd, data, size);
    } while (got < 0 && errno == EINTR);
    return static_cast<int>(got);
}

} // namespace AppStream
} // namespace Sync
} // namespace HV
