// The system's trusted root certificates, from its CA bundle and the
// certificate folders, found as OpenSSL finds them.

#include "HVCAList.h"
#include "HVSimpleLogger.h"

#include <stdio.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string bundlePath()
{
    const char* file = std::getenv("SSL_CERT_FILE");
    return file && *file ? file : "/etc/ssl/certs/ca-certificates.crt";
}

// The certificate files of the folders named by $SSL_CERT_DIR (':' between
// folders), as OpenSSL finds them there: files named by a subject hash,
// "<8 hex digits>.<n>", in name order per folder. None when it is not set.
std::vector<std::string> hashedCertificateFiles()
{
    std::vector<std::string> files;
    const char* folders = std::getenv("SSL_CERT_DIR");
    if (!folders)
        return files;
    static const std::regex hashed("[0-9a-f]{8}\\.[0-9]+");
    std::istringstream list(folders);
    std::string folder;
    while (std::getline(list, folder, ':')) {
        if (folder.empty())
            continue;
        std::vector<std::string> found;
        boost::system::error_code error;
        for (boost::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
             entry.increment(error)) {
            if (std::regex_match(entry->path().filename().string(), hashed))
                found.push_back(entry->path().string());
        }
        if (error)
            HV_LOG_WARN("Cannot read the certificate folder " << folder << ": " << error.message());
        std::sort(found.begin(), found.end());
        files.insert(files.end(), found.begin(), found.end());
    }
    return files;
}

struct OpenSslFree {
    void operator()(void* memory) const { OPENSSL_free(memory); }
};

// Each CERTIFICATE block of the bundle that holds a certificate, in order.
template <typename Add>
void forEachCertificate(const std::string& bundle, Add add)
{
    const std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(bundle.c_str(), "r"), &BIO_free);
    if (!in) {
        HV_LOG_WARN("Cannot read the CA bundle " << bundle);
        ERR_clear_error();
        return;
    }
    for (;;) {
        char* rawName = nullptr;
        char* rawHeader = nullptr;
        unsigned char* rawData = nullptr;
        long length = 0;
        const int read = PEM_read_bio(in.get(), &rawName, &rawHeader, &rawData, &length);
        const std::unique_ptr<char, OpenSslFree> name(rawName);
        const std::unique_ptr<char, OpenSslFree> header(rawHeader);
        const std::unique_ptr<unsigned char, OpenSslFree> data(rawData);
        if (!read)
            break;
        if (std::strcmp(name.get(), PEM_STRING_X509) != 0 || length <= 0)
            continue;
        const unsigned char* der = data.get();
        X509* certificate = d2i_X509(nullptr, &der, length);
        if (!certificate) {
            HV_LOG_WARN("Skipped a malformed certificate in the CA bundle " << bundle);
            continue;
        }
        X509_free(certificate);
        add(data.get(), static_cast<std::size_t>(length));
    }
    // The end of the file reads as "no start line"; anything else is a damaged bundle.
    if (ERR_GET_REASON(ERR_peek_last_error()) != PEM_R_NO_START_LINE)
        HV_LOG_WARN("The CA bundle " << bundle << " ends with a damaged block");
    ERR_clear_error();
}

} // namespace

namespace HV {
namespace Util {

void retrieveRootCACertificates(const boost::filesystem::path& dst)
{
    HV_TRACE_ENTRY_FREE(dst.string());
    // A new file of its own, then renamed over dst: a link or file someone
    // left at dst is replaced, never written through.
    const boost::filesystem::path staging =
        dst.parent_path() / boost::filesystem::unique_path(dst.filename().string() + ".%%%%%%%%%%%%");
    {
        CAList list(staging);
        if (!list.isOpen())
            return;
        // Each certificate once: the folders repeat the bundle's roots on most systems.
        std::set<std::string> written;
        const auto add = [&list, &written](const unsigned char* der, std::size_t size) {
            if (written.insert(std::string(reinterpret_cast<const char*>(der), size)).second)
                list.add(der, size);
        };
        forEachCertificate(bundlePath(), add);
        for (const std::string& file : hashedCertificateFiles())
            forEachCertificate(file, add);
        if (list.isOpen() && ::rename(staging.c_str(), dst.c_str()) == 0)
            return;
        HV_LOG_ERROR("Cannot write the certificate file " << dst << ": " << std::strerror(errno));
    }
    ::unlink(staging.c_str());
}

} // namespace Util
} // namespace HV
