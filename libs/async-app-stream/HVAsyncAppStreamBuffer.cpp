/*
 * Implements Buffer, a frame made of a little-endian length field and a payload, and HexDump,
 * which formats raw bytes for log records. A reader fills lengthBuffer(), checks isLengthValid(),
 * then reads into dataBuffer(), which sizes the payload to the length. A writer sends buffers(),
 * the length field followed by the payload. HexDump keeps at most kHexDumpLimit bytes through
 * LogHead and prints them 16 to a line.
 */
#include "HVAsyncAppStreamBuffer.h"

#include "HVSimpleLogger.h"

#include <algorithm>
#include <iomanip>
#include <sstream>

namespace HV {
namespace Async {
namespace AppStream {

Buffer::Buffer()
    : m_length(0)
{
    HV_TRACE_ENTRY(length());
}

// A vector longer than UINT32_MAX keeps every byte in m_data, while the length field is clamped to
// UINT32_MAX.
Buffer::Buffer(const std::vector<char>& data)
    : m_data(data)
    , m_length(static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), UINT32_MAX)))
{
    HV_TRACE_ENTRY(data.size());
}

Buffer::~Buffer() = default;

std::string Buffer::toString() const
{
    return std::string(m_data.begin(), m_data.end());
}

boost::asio::mutable_buffer Buffer::lengthBuffer()
{
    return boost::asio::buffer(m_length.data(), sizeof(m_length));
}

boost::asio::const_buffer Buffer::constLengthBuffer() const
{
    return boost::asio::buffer(m_length.data(), sizeof(m_length));
}

boost::asio::mutable_buffer Buffer::dataBuffer()
{
    // Resizing to the length makes the view cover exactly the bytes a read must fill. An invalid
    // length gives an empty view, so no payload byte is read.
    if (isLengthValid())
        m_data.resize(length());
    else
        m_data.clear();
    return boost::asio::buffer(m_data);
}

bool Buffer::isLengthValid() const
{
    // Zero is invalid, so a valid frame carries at least one payload byte. With kMaxLength 1024,
    // lengths 1 to 1024 pass.
    return length() > 0 && length() <= kMaxLength;
}

std::vector<boost::asio::const_buffer> Buffer::buffers() const
{
    return {constLengthBuffer(), boost::asio::buffer(m_data)};
}

HexDump::HexDump(const void* data, std::size_t size)
    : HexDump(std::string(static_cast<const char*>(data), size))
{
}

HexDump::HexDump(boost::asio::const_buffer bytes)
    : HexDump(bytes.data(), bytes.size())
{
}

HexDump::HexDump(std::string bytes)
    : m_head(bytes, kHexDumpLimit)
{
}

namespace {

constexpr std::size_t kLineBytes = 16;
constexpr std::size_t kTextColumn = 55;

void dumpLine(std::ostream& out, const unsigned char* bytes, std::size_t count)
{
    std::ostringstream hex;
    std::ostringstream text;
    hex << std::hex << std::setfill('0');
    for (std::size_t i = 0; i < count; ++i) {
        // A space before bytes 4, 8 and 12 splits the hex into four groups of four.
        if (i == 4 || i == 8 || i == 12)
            hex << ' ';
        hex << std::setw(2) << static_cast<unsigned>(bytes[i]) << ' ';
        text << (bytes[i] >= 0x20 && bytes[i] <= 0x7e ? static_cast<char>(bytes[i]) : '.');
    }
    const std::string hexColumn = hex.str();
    // A full line's hex column is 16 × 3 + 3 = 51 characters, so 4 blanks bring the text to column
    // 55. A shorter last line gets more blanks.
    out << std::endl << hexColumn << std::string(kTextColumn - hexColumn.size(), ' ') << text.str();
}

} // namespace

std::ostream& operator<<(std::ostream& out, const HexDump& dump)
{
    const std::string& head = dump.m_head.text();
    const auto* bytes = reinterpret_cast<const unsigned char*>(head.data());
    for (std::size_t offset = 0; offset < head.size(); offset += kLineBytes)
        dumpLine(out, bytes + offset, std::min(kLineBytes, head.size() - offset));
    if (dump.m_head.isCut())
        out << std::endl << "... " << dump.m_head.size() - head.size() << " more bytes not shown";
    return out;
}

std::ostream& hexDump(std::ostream& out, const void* data, std::size_t size)
{
    return out << HexDump(data, size);
}

std::ostream& hexDump(std::ostream& out, boost::asio::const_buffer bytes)
{
    return out << HexDump(bytes);
}

} // namespace AppStream
} // namespace Async
} // namespace HV
