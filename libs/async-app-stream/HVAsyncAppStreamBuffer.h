#pragma once

#include "HVLogHead.h"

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
// masked text are dumped; a last line then says how many were left out. For
// bytes of no message (a frame's length field): a message that was not read
// whole is logged by its size alone.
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
    LogHead m_head;
};

} // namespace AppStream
} // namespace Async
} // namespace HV
