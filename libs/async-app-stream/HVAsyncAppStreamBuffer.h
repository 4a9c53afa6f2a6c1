#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/endian/buffers.hpp>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace HV {
namespace Async {
namespace AppStream {

// One pipe frame in memory: a 4-byte little-endian length and that many
// payload bytes. A stream reads the length into lengthBuffer(), asks
// isLengthValid(), then reads the payload into dataBuffer(); it writes a frame
// as buffers() in one gathered write. A plain Buffer carries raw bytes and
// accepts 1 to 1024 of them; subclasses give their own limit and payload.
class Buffer {
public:
    static constexpr std::uint32_t kMaxLength = 1024;

    Buffer();
    // A frame that sends data.
    explicit Buffer(const std::vector<char>& data);
    virtual ~Buffer();

    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // The payload as text; the length field is not looked at.
    virtual std::string toString() const;
    // The four bytes of the length field.
    virtual boost::asio::mutable_buffer lengthBuffer();
    // Sizes the payload to the length when it is valid, else empties it.
    virtual boost::asio::mutable_buffer dataBuffer();
    virtual bool isLengthValid() const;
    // The length field, then the payload.
    virtual std::vector<boost::asio::const_buffer> buffers() const;

    std::uint32_t length() const { return m_length.value(); }
    const std::vector<char>& data() const { return m_data; }

protected:
    void setLength(std::uint32_t length) { m_length = length; }
    boost::asio::const_buffer constLengthBuffer() const;

    std::vector<char> m_data;

private:
    boost::endian::little_uint32_buf_t m_length;
};

// Hex dump of bytes for log records, 16 bytes a line, each line starting with
// a line break: hex column, blanks up to column 55, printable characters.
// Passwords are masked first, and only the first kHexDumpLimit bytes of the
// masked text are dumped; a last line then says how many were left out.
constexpr std::size_t kHexDumpLimit = 1024;

std::ostream& hexDump(std::ostream& out, const void* data, std::size_t size);
std::ostream& hexDump(std::ostream& out, boost::asio::const_buffer bytes);

// The same for use inside a log expression: HV_LOG_ERROR("..." << HexDump(bytes)).
class HexDump {
public:
    HexDump(const void* data, std::size_t size);
    explicit HexDump(boost::asio::const_buffer bytes);
    explicit HexDump(std::string bytes);

    friend std::ostream& operator<<(std::ostream& out, const HexDump& dump);

private:
    std::string m_bytes;
};

// Bytes a stream has read beyond the part of a frame that asked for them,
// handed to the next reads first: one read may bring a frame's length and
// its payload, or several frames. Shared between a stream and its reads in
// flight; a read that ends after its stream has gone finds it closed.
class ReadAhead {
public:
    // Reads of less than this go through the buffer; larger rests of a
    // payload are read in place.
    static constexpr std::size_t kCapacity = 4096;

    // Moves held bytes to the front of target; returns how many.
    std::size_t take(boost::asio::mutable_buffer target);
    // The room to read into; only asked for when nothing is held.
    boost::asio::mutable_buffer room();
    // Counts bytes read into room() as held.
    void fill(std::size_t bytes) { m_end += bytes; }

    void close() { m_isOpen = false; }
    bool isOpen() const { return m_isOpen; }

private:
    std::vector<char> m_bytes;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    bool m_isOpen = true;
};

} // namespace AppStream
} // namespace Async
} // namespace HV
