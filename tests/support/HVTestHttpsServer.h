#pragma once

#include "HVTestChildProcess.h"
#include "HVTestTempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace HV::Test {

// An HTTPS server on 127.0.0.1 (Debian's python3 http.server in TLS, see
// hv-test-https-server.py) serving the files of a folder, with a certificate
// for 127.0.0.1 and localhost from a test CA of its own; caFile() is that CA's
// certificate, for SSL_CERT_FILE. Paths: "/files/<path>" (the file below
// the folder), "/trickle/<path>" (its first kilobyte, then two bytes a
// second), "/steady/<path>" (its first kilobyte, then 1,200 bytes a second,
// just above a floor of a kilobyte a second), "/redirect/<url>" (302 to url), "/loop/<path>" (302 to itself),
// "/zeros/<n>/..." (n zero bytes without a length), "/declared/<n>/..." (n
// zero bytes with their length); any other path answers 404. Each request
// is a line of process().output().
class HttpsServer {
public:
    HttpsServer() = default;
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    ::testing::AssertionResult start(const std::string& root,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(120));

    // "https://127.0.0.1:<port>" followed by path.
    std::string url(const std::string& path) const;
    const std::string& caFile() const { return m_caFile; }
    ChildProcess& process() { return m_process; }

private:
    TempDir m_folder{"hv-https"};
    std::string m_caFile;
    std::uint16_t m_port = 0;
    ChildProcess m_process;
};

} // namespace HV::Test
