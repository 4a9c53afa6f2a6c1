#pragma once

// Blocking length-framed streams on file descriptors: a 4-byte little-endian
// payload length, then exactly that many payload bytes. The engine reads
// payloads of at most kMaxMessageLength bytes and writes payloads of up to
// kMaxWrittenLength bytes, the most its parent reads.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace HV {
namespace Stream {

constexpr std::uint32_t kMaxMessageLength = 4095;
constexpr std::uint32_t kMaxWrittenLength = 64u * 1024 * 1024;

// The record of one frame transfer.
struct IOResult {
    enum Piece { Length = 0, Message = 1 };

    Piece piece = Length;     // the piece last attempted
    std::uint32_t length = 0; // the payload length read, or about to be sent
    // The largest payload of the transfer's direction.
    std::uint32_t limit = kMaxMessageLength;
    int realNB = 0;           // bytes moved for that piece (-1 on error)
    int errNo = 0;            // errno right after the last call
    // Payload bytes of a refused (too big) incoming frame that were read
    // through and dropped.
    std::uint64_t skipped = 0;

    int expectedNB() const;
    bool valid() const;
    // The stream ended where a frame would start: the writer closed its end.
    bool ended() const;
    bool tooBig() const;
    // A too big incoming frame was read through whole: the reader is still in
    // step with the stream.
    bool skippedWhole() const;
    std::string toString() const;
};

class Closable {
public:
    virtual void close() = 0;

protected:
    ~Closable() = default;
};

// A stream the owner writes into. Frames of concurrent writers never
// interleave: each frame is written under the stream's mutex.
class In {
public:
    In();

    virtual const std::string& name() const = 0;
    // One write call; bytes written, -1 on error.
    virtual int write(const void* data, unsigned size) = 0;

    // Writes payload as one frame. A payload above kMaxWrittenLength writes
    // nothing. A write that moves fewer bytes than asked is continued.
    IOResult writeMessage(const std::string& payload);

protected:
    ~In() = default;

    std::shared_ptr<std::recursive_mutex> m_mutex;
};

// A stream the owner reads from.
class Out {
public:
    Out();

    virtual const std::string& name() const = 0;
    // One read call; bytes read, 0 at end of file, -1 on error.
    virtual int read(void* data, unsigned size) = 0;

    // Reads one frame; payload receives its text up to the first zero byte
    // when the result is valid. A read that returns fewer bytes than asked is
    // continued until the piece is whole or the stream ends. The payload of a
    // frame above kMaxMessageLength is read through and dropped (skipped).
    // Small pieces are read through a buffer of kReadAhead bytes, so that a
    // frame that has arrived whole is read with one call.
    IOResult readMessage(std::string& payload);

    static constexpr unsigned kReadAhead = 8192;

protected:
    ~Out() = default;

    std::shared_ptr<std::recursive_mutex> m_mutex;

private:
    // Up to size bytes: from the buffer, else from one read call.
    int readSome(char* data, unsigned size);

    std::unique_ptr<char[]> m_readAhead;
    unsigned m_readBegin = 0;
    unsigned m_readEnd = 0;
};

} // namespace Stream

namespace Sync {
namespace AppStream {

// One descriptor (-1 for none) named "fd:<descriptor>". Destroying the stream
// leaves the descriptor open; only close() closes it.
class Base : public Stream::Closable {
public:
    Base();
    explicit Base(int fd);

    void setFd(int fd);
    void close() override;
    int fd() const { return m_fd; }

protected:
    ~Base() = default;

    int m_fd = -1;
    std::string m_name;
};

// Takes descriptor fd over: returns a close-on-exec duplicate of it (-1 when
// it cannot be duplicated) and points fd itself at /dev/null, so that what
// other code writes to fd goes nowhere (fd stays as it was when /dev/null
// cannot be opened).
int detachToNull(int fd);

class In : public Base, public Stream::In {
public:
    In() = default;
    explicit In(int fd);

    const std::string& name() const override;
    int write(const void* data, unsigned size) override;
};

class Out : public Base, public Stream::Out {
public:
    Out() = default;
    explicit Out(int fd);

    const std::string& name() const override;
    int read(void* data, unsigned size) override;
};

} // namespace AppStream
} // namespace Sync
} // namespace HV
