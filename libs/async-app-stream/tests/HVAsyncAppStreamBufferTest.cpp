/*
 * Tests the framing buffer of the app stream: its four-byte little-endian length field, the
 * payload view sized from that field, the bytes it hands out for sending, and the hex dump its log
 * lines use. Each test writes raw bytes into the length field and checks what the buffer reports
 * back.
 */
#include "HVAsyncAppStreamBuffer.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using HV::Async::AppStream::Buffer;

// Copies the first four of bytes straight into the length field, the way a read fills it from the
// wire. The ASSERT returns before memcpy if the field is not four bytes, and bytes must hold at
// least four.
void setLengthBytes(Buffer& buffer, const std::vector<std::uint8_t>& bytes)
{
    const auto field = buffer.lengthBuffer();
    ASSERT_EQ(4u, field.size());
    std::memcpy(field.data(), bytes.data(), 4);
}

// Joins the pieces that buffers() hands to a write, giving the exact byte sequence that would go
// on the wire.
std::string sent(const Buffer& buffer)
{
    std::string bytes;
    for (const auto& piece : buffer.buffers())
        bytes.append(static_cast<const char*>(piece.data()), piece.size());
    return bytes;
}

TEST(AsyncAppStreamBufferTest, LengthFieldIsLittleEndianAndLimitedTo1024)
{
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::uint32_t length;
        bool valid;
    };
    // Low byte first: {0, 4, 0, 0} is 4 * 256 = 1024, the largest valid length, and {0, 0, 4, 0}
    // is 4 * 65536 = 262144. Zero is refused too, so only 1 to 1024 pass, and an invalid length
    // leaves dataBuffer() empty.
    const std::vector<Case> cases = {
        {{0, 0, 0, 0}, 0, false},
        {{1, 0, 0, 0}, 1, true},
        {{0, 4, 0, 0}, 1024, true},
        {{1, 4, 0, 0}, 1025, false},
        {{0, 0, 4, 0}, 262144, false},
        {{0xff, 0xff, 0xff, 0xff}, 0xffffffffu, false},
    };
    for (const auto& c : cases) {
        Buffer buffer;
        setLengthBytes(buffer, c.bytes);
        EXPECT_EQ(c.length, buffer.length());
        EXPECT_EQ(c.valid, buffer.isLengthValid()) << c.length;
        EXPECT_EQ(c.valid ? c.length : 0u, buffer.dataBuffer().size()) << c.length;
    }
}

TEST(AsyncAppStreamBufferTest, DataBufferSizesThePayloadToTheLength)
{
    // A length of 5 over a three-byte payload pads the data with zero bytes. A later length of 2
    // cuts toString() to two bytes, and a length of 0 empties the data.
    Buffer buffer(std::vector<char>{'a', 'b', 'c'});
    setLengthBytes(buffer, {5, 0, 0, 0});
    auto view = buffer.dataBuffer();
    ASSERT_EQ(5u, view.size());
    EXPECT_EQ(std::string("abc\0\0", 5), buffer.toString());

    setLengthBytes(buffer, {2, 0, 0, 0});
    view = buffer.dataBuffer();
    EXPECT_EQ(2u, view.size());
    EXPECT_EQ("ab", buffer.toString());

    setLengthBytes(buffer, {0, 0, 0, 0});
    view = buffer.dataBuffer();
    EXPECT_EQ(0u, view.size());
    EXPECT_TRUE(buffer.data().empty());
}

TEST(AsyncAppStreamBufferTest, SendsTheLengthFieldThenTheWholePayload)
{
    EXPECT_EQ("", Buffer().toString());
    // Building from a payload sets the length field from its size, so an empty payload still sends
    // four zero bytes. A default Buffer holds nothing at all.
    EXPECT_EQ(std::string("\0\0\0\0", 4), sent(Buffer(std::vector<char>())));
    EXPECT_EQ(std::string("\3\0\0\0xyz", 7), sent(Buffer(std::vector<char>{'x', 'y', 'z'})));

    // The length field goes out as it stands, even when it differs from the payload.
    Buffer buffer(std::vector<char>{'x', 'y', 'z'});
    setLengthBytes(buffer, {10, 0, 0, 0});
    EXPECT_EQ(std::string("\12\0\0\0xyz", 7), sent(buffer));
}

std::string dump(const std::string& bytes)
{
    std::ostringstream out;
    HV::Async::AppStream::hexDump(out, bytes.data(), bytes.size());
    return out.str();
}

TEST(AsyncAppStreamBufferTest, HexDumpLayout)
{
    EXPECT_EQ("", dump(""));
    // Each byte is two hex digits and a space, with one more space after every fourth byte. The
    // hex part is padded to 55 columns (51 for a full line, plus four) before the text, where
    // bytes outside 0x20 to 0x7e show as dots.
    EXPECT_EQ("\n2a 00 00 00 " + std::string(43, ' ') + "*...", dump(std::string("*\0\0\0", 4)));
    EXPECT_EQ("\n61 62 63 " + std::string(46, ' ') + "abc", dump("abc"));

    const std::string sixteen = "0123456789abcdef";
    const std::string fullHex = "30 31 32 33  34 35 36 37  38 39 61 62  63 64 65 66 ";
    ASSERT_EQ(51u, fullHex.size());
    EXPECT_EQ("\n" + fullHex + "    " + sixteen, dump(sixteen));
    // A seventeenth byte starts a new line, padded by 52 spaces after its three hex characters.
    EXPECT_EQ("\n" + fullHex + "    " + sixteen + "\n67 " + std::string(52, ' ') + "g", dump(sixteen + "g"));

    const std::string odd("\x00\x1f\x20\x7e\x7f\x80\xff", 7);
    EXPECT_EQ("\n00 1f 20 7e  7f 80 ff " + std::string(33, ' ') + ".. ~...", dump(odd));
}

TEST(AsyncAppStreamBufferTest, HexDumpMasksPasswordsAndIsCapped)
{
    EXPECT_EQ(dump(R"({"password":"*","user":"u"})"), dump(R"({"password":"s3cret","user":"u"})"));

    // Past kHexDumpLimit bytes the dump stops and adds a line that counts the bytes left out, here
    // 100. The value of a "password" key is masked to "*", which is why the two dumps above match.
    const std::string big(HV::Async::AppStream::kHexDumpLimit + 100, 'x');
    const std::string text = dump(big);
    const std::string tail = "\n... 100 more bytes not shown";
    ASSERT_GT(text.size(), tail.size());
    EXPECT_EQ(tail, text.substr(text.size() - tail.size()));
    EXPECT_EQ(dump(std::string(HV::Async::AppStream::kHexDumpLimit, 'x')), text.substr(0, text.size() - tail.size()));

    std::ostringstream streamed;
    // Streaming a HexDump of a buffer writes the same text as hexDump.
    streamed << "read failed" << HV::Async::AppStream::HexDump(boost::asio::buffer(std::string("abc")));
    EXPECT_EQ("read failed" + dump("abc"), streamed.str());
}

} // namespace
