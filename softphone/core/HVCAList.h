#pragma once

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <fstream>

namespace HV {

// Writes certificates to a PEM file: one block per certificate, its DER bytes
// in base64 lines of 64 characters.
class CAList {
public:
    // Creates or truncates the file at dst.
    explicit CAList(const boost::filesystem::path& dst);

    // Appends one block; nothing when the file could not be written.
    void add(const unsigned char* der, std::size_t size);

private:
    std::ofstream m_stream;
};

namespace Util {

// Writes every certificate of the system's trusted roots to a PEM file at
// dst, each once: the CA bundle $SSL_CERT_FILE (else
// /etc/ssl/certs/ca-certificates.crt) in bundle order, then, when
// $SSL_CERT_DIR is set, the hashed certificate files ("<hash>.<n>") of its
// ':'-separated folders, as OpenSSL reads them. Nothing readable leaves the
// file empty.
void retrieveRootCACertificates(const boost::filesystem::path& dst);

} // namespace Util
} // namespace HV

// The absolute path of "calist.cert" in the engine's working folder. The
// first call writes the file (retrieveRootCACertificates); later calls return
// the same path. The file is removed at normal process exit when it was
// written. Any thread.
const boost::filesystem::path& caFilePath();
