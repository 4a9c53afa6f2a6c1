/*
 * Writes DER certificates as PEM blocks to a file that CAList creates, and provides caFilePath,
 * which writes the root list once. Each add base64-encodes with Boost iterators, trims the
 * zero-bit tail by hand and appends '=' padding; a failed write closes the file.
 */
#include "HVCAList.h"

#include "HVSimpleLogger.h"
#include "HVUtil.h"

#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/insert_linebreaks.hpp>
#include <boost/archive/iterators/transform_width.hpp>
#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

namespace HV {

CAList::CAList(const boost::filesystem::path& dst)
    : m_file(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600))
{
    HV_TRACE_ENTRY(dst);
    if (!m_file.isValid())
        HV_LOG_ERROR("Cannot create the certificate file " << dst << ": " << std::strerror(errno));
}

void CAList::add(const unsigned char* der, std::size_t size)
{
    if (!m_file.isValid())
        return;
    using namespace boost::archive::iterators;
    using Base64 = insert_linebreaks<base64_from_binary<transform_width<const unsigned char*, 6, 8>>, 64>;

    // The last partial group is completed with zero bits, then padded.
    const std::size_t padding = (3 - size % 3) % 3;
    // The iterators read whole 3-byte groups: size 4 gives padding 2 and a copy of 6 bytes.
    std::vector<unsigned char> bytes(der, der + size);
    bytes.resize(size + padding, 0);
    // Characters that carry real bits: for size 4, (32 + 5) / 6 = 6 of the 8 encoded, followed by
    // "==".
    const std::size_t characters = (size * 8 + 5) / 6;

    std::string text(Base64(bytes.data()), Base64(bytes.data() + bytes.size()));
    // Drop the characters that encode only the completing zero bits.
    std::size_t kept = 0;
    std::size_t end = 0;
    // Line feeds are not counted, so the breaks after every 64 characters do not move the cut.
    while (end < text.size() && kept < characters) {
        if (text[end] != '\n')
            ++kept;
        ++end;
    }
    text.resize(end);
    const std::string block =
        "-----BEGIN CERTIFICATE-----\n" + text + std::string(padding, '=') + "\n-----END CERTIFICATE-----\n";
    if (!writeAll(m_file.get(), block.data(), block.size())) {
        HV_LOG_ERROR("Cannot write the certificate file: " << std::strerror(errno));
        // With the descriptor closed, isOpen turns false and every later add returns at once.
        m_file.reset();
    }
}

} // namespace HV

const boost::filesystem::path& caFilePath()
{
    // Later callers wait for the first one's writing.
    static const boost::filesystem::path file = [] {
        boost::filesystem::path path = boost::filesystem::absolute(softphoneIdentifierDir() / HV::kCAListFileName);
        path.make_preferred();
        HV::Util::retrieveRootCACertificates(path);
        return path;
    }();
    return file;
}
