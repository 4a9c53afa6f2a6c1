#include "HVZipDirectory.h"

#include <boost/filesystem/fstream.hpp>

#include <algorithm>

namespace HV {
namespace Compression {
namespace {

const std::uint32_t kEndSignature = 0x06054b50;
const std::uint32_t kEnd64Signature = 0x06064b50;
const std::uint32_t kEnd64LocatorSignature = 0x07064b50;
const std::uint32_t kEntrySignature = 0x02014b50;
const std::uint16_t kUnicodePathField = 0x7075;

const std::size_t kEndSize = 22;
const std::size_t kEnd64Size = 56;
const std::size_t kEnd64LocatorSize = 20;
const std::size_t kEntrySize = 46;
const std::size_t kMaxCommentSize = 0xFFFF;

// Little-endian fields of a byte buffer; reads past its end yield zero and set failed.
class Fields {
public:
    explicit Fields(const std::string& bytes) : m_bytes(bytes) {}

    std::uint64_t get(std::size_t at, std::size_t size)
    {
        if (at > m_bytes.size() || size > m_bytes.size() - at) {
            m_failed = true;
            return 0;
        }
        std::uint64_t value = 0;
        for (std::size_t i = size; i-- > 0;)
            value = (value << 8) | static_cast<unsigned char>(m_bytes[at + i]);
        return value;
    }
    std::uint16_t u16(std::size_t at) { return static_cast<std::uint16_t>(get(at, 2)); }
    std::uint32_t u32(std::size_t at) { return static_cast<std::uint32_t>(get(at, 4)); }
    std::uint64_t u64(std::size_t at) { return get(at, 8); }
    std::string text(std::size_t at, std::size_t size)
    {
        if (at > m_bytes.size() || size > m_bytes.size() - at) {
            m_failed = true;
            return {};
        }
        return m_bytes.substr(at, size);
    }
    bool failed() const { return m_failed; }

private:
    const std::string& m_bytes;
    bool m_failed = false;
};

class ArchiveFile {
public:
    explicit ArchiveFile(const boost::filesystem::path& path) : m_in(path, std::ios::binary)
    {
        if (m_in)
            m_in.seekg(0, std::ios::end);
        m_size = m_in ? static_cast<std::uint64_t>(m_in.tellg()) : 0;
    }

    bool isOpen() const { return static_cast<bool>(m_in); }
    std::uint64_t size() const { return m_size; }

    // The bytes [offset, offset + size); false when they are not all there.
    bool read(std::uint64_t offset, std::uint64_t size, std::string& bytes)
    {
        if (offset > m_size || size > m_size - offset)
            return false;
        bytes.resize(static_cast<std::size_t>(size));
        m_in.clear();
        m_in.seekg(static_cast<std::streamoff>(offset));
        m_in.read(&bytes[0], static_cast<std::streamsize>(size));
        return static_cast<std::uint64_t>(m_in.gcount()) == size;
    }

private:
    boost::filesystem::ifstream m_in;
    std::uint64_t m_size = 0;
};

// Where the central directory lies and how many entries it holds.
struct Directory {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t entries = 0;
};

// The end record is the last signature in the archive's tail, as unzip takes it.
bool findDirectory(ArchiveFile& file, Directory& directory, std::string& error)
{
    const std::uint64_t tailSize = std::min<std::uint64_t>(file.size(), kEndSize + kMaxCommentSize);
    const std::uint64_t tailStart = file.size() - tailSize;
    std::string tail;
    if (tailSize < kEndSize || !file.read(tailStart, tailSize, tail)) {
        error = "too short for an archive";
        return false;
    }
    Fields fields(tail);
    std::size_t end = tail.size() - kEndSize + 1;
    while (end-- > 0 && fields.u32(end) != kEndSignature) {
    }
    if (end == static_cast<std::size_t>(-1)) {
        error = "no end of central directory";
        return false;
    }
    if (fields.u16(end + 4) != 0 || fields.u16(end + 6) != 0) {
        error = "spans several disks";
        return false;
    }
    const std::uint64_t endOffset = tailStart + end;
    directory.entries = fields.u16(end + 10);
    directory.size = fields.u32(end + 12);

    std::string locator;
    const bool zip64 = endOffset >= kEnd64LocatorSize &&
                       file.read(endOffset - kEnd64LocatorSize, kEnd64LocatorSize, locator) &&
                       Fields(locator).u32(0) == kEnd64LocatorSignature;
    if (!zip64) {
        // Data before the archive moves the whole directory: it ends where the end record begins.
        if (directory.size > endOffset) {
            error = "central directory larger than the archive";
            return false;
        }
        directory.offset = endOffset - directory.size;
        return true;
    }
    std::string record;
    if (!file.read(Fields(locator).u64(8), kEnd64Size, record) || Fields(record).u32(0) != kEnd64Signature) {
        error = "no ZIP64 end of central directory";
        return false;
    }
    Fields record64(record);
    directory.entries = record64.u64(32);
    directory.size = record64.u64(40);
    directory.offset = record64.u64(48);
    return true;
}

// The UTF-8 name of a Unicode path field among extra fields; empty when there is none.
std::string unicodeName(const std::string& extra)
{
    Fields fields(extra);
    for (std::size_t at = 0; at + 4 <= extra.size();) {
        const std::uint16_t id = fields.u16(at);
        const std::uint16_t size = fields.u16(at + 2);
        // Version byte and the CRC of the name field come first.
        if (id == kUnicodePathField && size > 5)
            return fields.text(at + 4 + 5, size - 5u);
        at += 4u + size;
    }
    return {};
}

} // namespace

bool readZipDirectory(const boost::filesystem::path& archive, std::vector<ZipEntry>& entries, std::string& error)
{
    entries.clear();
    ArchiveFile file(archive);
    if (!file.isOpen()) {
        error = "cannot be read";
        return false;
    }
    Directory directory;
    if (!findDirectory(file, directory, error))
        return false;
    std::string bytes;
    if (!file.read(directory.offset, directory.size, bytes)) {
        error = "central directory beyond the end of the archive";
        return false;
    }
    Fields fields(bytes);
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (fields.u32(at) != kEntrySignature) {
            error = "malformed central directory";
            return false;
        }
        const std::size_t nameSize = fields.u16(at + 28);
        const std::size_t extraSize = fields.u16(at + 30);
        const std::size_t commentSize = fields.u16(at + 32);
        ZipEntry entry;
        entry.attributes = fields.u32(at + 38);
        entry.name = fields.text(at + kEntrySize, nameSize);
        entry.unicodeName = unicodeName(fields.text(at + kEntrySize + nameSize, extraSize));
        if (fields.failed()) {
            error = "truncated central directory";
            return false;
        }
        entries.push_back(std::move(entry));
        at += kEntrySize + nameSize + extraSize + commentSize;
    }
    if (at != bytes.size() || entries.size() != directory.entries) {
        error = "central directory disagrees with its end record";
        return false;
    }
    return true;
}

} // namespace Compression
} // namespace HV
