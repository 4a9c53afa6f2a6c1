#pragma once

#include "Linux/HVDescriptor.h"

#include <boost/filesystem/path.hpp>

#include <cstddef>

namespace HV {

// The root-certificate file's name in the engine's working folder.
inline constexpr char kCAListFileName[] = "calist.cert";

// Writes certificates to a PEM file: one block per certificate, its DER bytes
// in base64 lines of 64 characters.
class CAList {
public:
    // Creates the file at dst with mode 0600. Anything already at dst (a
    // link included, which is never followed) leaves the list unopened.
    explicit CAList(const boost::filesystem::path& dst);

    // The file was created and every block so far was written.
    bool isOpen() const { return m_file.isValid(); }

    // Appends one block; nothing when the file could not be written.
    void add(const unsigned char* der, std::size_t size);

private:
    Descriptor m_file;
};

namespace Util {

// Writes every certificate of the system's trusted roots to a PEM file at
// dst, each once. The list is written to a new file beside dst (O_EXCL, never
// through a link) that then replaces whatever was at dst. Its sources: the CA bundle $SSL_CERT_FILE (else
// /etc/ssl/certs/ca-certificates.crt) in bundle order, then, when
// $SSL_CERT_DIR is set, the hashed certificate files ("<hash>.<n>") of its
// ':'-separated folders, as OpenSSL reads them. Nothing readable leaves the
// file empty; a file that cannot be created leaves dst as it was (logged).
void retrieveRootCACertificates(const boost::filesystem::path& dst);

} // namespace Util
} // namespace HV

// The absolute path of "calist.cert" in the engine's working folder. The
// first call writes the file (retrieveRootCACertificates); later calls return
// the same path. The engines of a channel share the file: the last of them
// to end normally removes it (softphoneIdentifierDir). Any thread.
const boost::filesystem::path& caFilePath();
