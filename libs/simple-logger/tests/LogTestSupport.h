#pragma once

#include <boost/filesystem/operations.hpp>

#include <zlib.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace HV {
namespace Testing {

inline std::string readFile(const boost::filesystem::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every gzip member of the file, decompressed as one stream; "<unreadable>" on
// a damaged or missing file.
inline std::string readGzip(const boost::filesystem::path& path)
{
    gzFile in = ::gzopen(path.string().c_str(), "rb");
    if (!in)
        return "<unreadable>";
    std::string text;
    char buffer[65536];
    int got = 0;
    while ((got = ::gzread(in, buffer, sizeof(buffer))) > 0)
        text.append(buffer, static_cast<std::size_t>(got));
    int error = Z_OK;
    ::gzerror(in, &error);
    ::gzclose(in);
    return got < 0 || (error != Z_OK && error != Z_BUF_ERROR) ? "<unreadable>" : text;
}

// Whether the file reads to its end as whole gzip members (a member cut off
// ends in an error of its own, which readGzip lets pass).
inline bool gzipIsWhole(const boost::filesystem::path& path)
{
    gzFile in = ::gzopen(path.string().c_str(), "rb");
    if (!in)
        return false;
    char buffer[65536];
    int got = 0;
    while ((got = ::gzread(in, buffer, sizeof(buffer))) > 0) {
    }
    int error = Z_OK;
    ::gzerror(in, &error);
    ::gzclose(in);
    return got == 0 && error == Z_OK;
}

inline void writeGzip(const boost::filesystem::path& path, const std::string& text)
{
    gzFile out = ::gzopen(path.string().c_str(), "wb");
    ::gzwrite(out, text.data(), static_cast<unsigned>(text.size()));
    ::gzclose(out);
}

inline std::set<std::string> fileNames(const boost::filesystem::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : boost::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

} // namespace Testing
} // namespace HV
