#pragma once

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace HV {
namespace Compression {

// One entry of a ZIP archive as its central directory records it.
struct ZipEntry {
    std::string name;
    // The UTF-8 names of its Info-ZIP Unicode path fields, in field order:
    // unzip takes the last one that it accepts instead of the name.
    std::vector<std::string> unicodeNames;
    // The external attributes: a Unix mode in the high 16 bits.
    std::uint32_t attributes = 0;
    // The size it declares once unpacked (ZIP64 included); the data may differ.
    std::uint64_t size = 0;
    // The general purpose flags.
    std::uint16_t flags = 0;

    unsigned unixMode() const { return attributes >> 16; }
    // Encrypted (traditionally or strongly): unzip would ask for a password.
    bool encrypted() const { return (flags & (kEncryptedFlag | kStrongEncryptionFlag)) != 0; }

    static constexpr std::uint16_t kEncryptedFlag = 0x0001;
    static constexpr std::uint16_t kStrongEncryptionFlag = 0x0040;
};

// Reads the entries of the central directory that unzip reads (ZIP64 included)
// without unpacking anything. False, with the reason in error, when the file
// cannot be read, holds no central directory, the directory is malformed, or
// unzip could take another directory than this one.
bool readZipDirectory(const boost::filesystem::path& archive, std::vector<ZipEntry>& entries, std::string& error);
// The same from the archive open as the descriptor archive (read with pread).
bool readZipDirectory(int archive, std::vector<ZipEntry>& entries, std::string& error);

} // namespace Compression
} // namespace HV
