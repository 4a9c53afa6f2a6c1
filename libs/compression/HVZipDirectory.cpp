#include "HVZipDirectory.h"

#include "Linux/HVDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace HV {
namespace Compression {
namespace {

const std::uint32_t kEndSignature = 0x06054b50;
const std::uint32_t kEnd64Signature = 0x06064b50;
const std::uint32_t kEnd64LocatorSignature = 0x07064b50;
const std::uint32_t kEntrySignature = 0x02014b50;
const std::uint16_t kUnicodePathField = 0x7075;
const std::uint16_t kZip64Field = 0x0001;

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
    explicit ArchiveFile(int fd) : m_fd(fd)
    {
        struct stat status;
        m_isOpen = fd >= 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
        m_size = m_isOpen ? static_cast<std::uint64_t>(status.st_size) : 0;
    }

    bool isOpen() const { return m_isOpen; }
    std::uint64_t size() const { return m_size; }

    // The bytes [offset, offset + size); false when they are not all there.
    bool read(std::uint64_t offset, std::uint64_t size, std::string& bytes)
    {
        if (offset > m_size || size > m_size - offset)
            return false;
        bytes.resize(static_cast<std::size_t>(size));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t got = ::pread(m_fd, &bytes[done], bytes.size() - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

private:
    int m_fd;
    bool m_isOpen = false;
    std::uint64_t m_size = 0;
};

// Where the central directory lies and how many entries it holds.
struct Directory {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t entries = 0;
};

// The fields of the classic end record that a ZIP64 end record may replace.
struct EndRecord {
    std::uint64_t entriesHere = 0;
    std::uint64_t entries = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
};

// The ZIP64 end record as unzip takes it. found stays false when unzip ignores
// the locator (none right before the end record, one for several disks, or a
// record that disagrees with it or with a classic field that is not all ones);
// false, with error, when unzip would give up on the archive or could take
// another record. On success with found, record holds the record's values and
// recordOffset where it begins.
bool readZip64End(ArchiveFile& file, std::uint64_t endOffset, EndRecord& record, std::uint64_t& recordOffset,
                  bool& found, std::string& error)
{
    found = false;
    std::string locator;
    if (endOffset < kEnd64LocatorSize ||
        !file.read(endOffset - kEnd64LocatorSize, kEnd64LocatorSize, locator) ||
        Fields(locator).u32(0) != kEnd64LocatorSignature)
        return true;
    Fields located(locator);
    // The classic record is on disk 0, so the locator must count one disk.
    if (located.u32(16) != 1)
        return true;
    recordOffset = located.u64(8);
    std::string bytes;
    if (recordOffset > endOffset - kEnd64LocatorSize || !file.read(recordOffset, kEnd64Size, bytes) ||
        Fields(bytes).u32(0) != kEnd64Signature) {
        // unzip gives up, or looks for the record right before the locator.
        error = "no ZIP64 end of central directory where its locator says";
        return false;
    }
    Fields fields(bytes);
    const std::uint64_t values[] = {fields.u64(24), fields.u64(32), fields.u64(40), fields.u64(48)};
    std::uint64_t* const classic[] = {&record.entriesHere, &record.entries, &record.size, &record.offset};
    const std::uint64_t allOnes[] = {0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    if (fields.u32(16) != located.u32(4) || fields.u32(20) != 0)
        return true;
    for (int i = 0; i < 4; ++i) {
        if (*classic[i] != allOnes[i] && *classic[i] != values[i])
            return true;
    }
    for (int i = 0; i < 4; ++i) {
        if (*classic[i] == allOnes[i])
            *classic[i] = values[i];
    }
    found = true;
    return true;
}

// The directory as unzip finds it: the end record is the last signature in
// the archive's tail, a ZIP64 end record replaces it only as unzip accepts
// one, and the directory ends where the end record it took begins (data
// before the archive moves the whole directory).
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
    std::uint64_t directoryEnd = tailStart + end;
    EndRecord record{fields.u16(end + 8), fields.u16(end + 10), fields.u32(end + 12), fields.u32(end + 16)};
    std::uint64_t recordOffset = 0;
    bool zip64 = false;
    if (!readZip64End(file, directoryEnd, record, recordOffset, zip64, error))
        return false;
    if (zip64)
        directoryEnd = recordOffset;
    if (record.size > directoryEnd) {
        error = "central directory larger than the archive";
        return false;
    }
    directory.entries = record.entries;
    directory.size = record.size;
    directory.offset = directoryEnd - record.size;
    return true;
}

// The names of every Unicode path field among extra fields, and the size that
// a ZIP64 field gives in place of an all-ones size (all ones without one);
// false when a Unicode path field is too short to hold its own header, which
// unzip reads past.
bool readExtraFields(const std::string& extra, ZipEntry& entry)
{
    Fields fields(extra);
    bool sizeFound = entry.size != 0xFFFFFFFF;
    for (std::size_t at = 0; at + 4 <= extra.size();) {
        const std::uint16_t id = fields.u16(at);
        const std::uint16_t size = fields.u16(at + 2);
        if (id == kUnicodePathField) {
            // Version byte and the CRC of the name field come first.
            if (size < 5)
                return false;
            entry.unicodeNames.push_back(fields.text(at + 4 + 5, size - 5u));
        } else if (id == kZip64Field && !sizeFound && size >= 8) {
            entry.size = fields.u64(at + 4);
            sizeFound = true;
        }
        at += 4u + size;
    }
    return true;
}

} // namespace

bool readZipDirectory(const boost::filesystem::path& archive, std::vector<ZipEntry>& entries, std::string& error)
{
    const Descriptor file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    return readZipDirectory(file.get(), entries, error);
}

bool readZipDirectory(int archive, std::vector<ZipEntry>& entries, std::string& error)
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
        entry.flags = fields.u16(at + 8);
        entry.attributes = fields.u32(at + 38);
        entry.size = fields.u32(at + 24);
        entry.name = fields.text(at + kEntrySize, nameSize);
        const bool extraRead = readExtraFields(fields.text(at + kEntrySize + nameSize, extraSize), entry);
        if (fields.failed()) {
            error = "truncated central directory";
            return false;
        }
        if (!extraRead) {
            error = "malformed Unicode path field";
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
