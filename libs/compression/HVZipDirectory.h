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
    // The UTF-8 name of an Info-ZIP Unicode path field (which unzip prefers); empty without one.
    std::string unicodeName;
    // The external attributes: a Unix mode in the high 16 bits.
    std::uint32_t attributes = 0;

    unsigned unixMode() const { return attributes >> 16; }
};

// Reads the entries of the archive's central directory (ZIP64 included) without
// unpacking anything. False, with the reason in error, when the file cannot be
// read, holds no central directory or the directory is malformed.
bool readZipDirectory(const boost::filesystem::path& archive, std::vector<ZipEntry>& entries, std::string& error);

} // namespace Compression
} // namespace HV
