/*
 * Starts a local HTTPS test server. It makes a CA and a server certificate in its own folder, runs
 * a Python server script with them, and logs to that folder. It then learns the server's port from
 * the log's "listening on" line. One deadline covers both the certificates and the startup.
 */
#include "HVTestHttpsServer.h"

#include "HVTestCertificates.h"
#include "HVTestFiles.h"

namespace HV::Test {

::testing::AssertionResult HttpsServer::start(const std::string& root, std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = deadlineAfter(timeout);
    if (auto made = makeTestCertificates(m_folder.path(), "Halvo Test Download CA", "localhost",
                                         "IP:127.0.0.1,DNS:localhost", deadline);
        !made)
        return made;
    m_caFile = m_folder.file("ca.crt");

    ChildOptions options;
    options.argv = {"/usr/bin/python3", testsSourceDir() + "/support/hv-test-https-server.py", "--root", root,
                    "--cert", m_folder.file("server.crt"), "--key", m_folder.file("server.key")};
    options.outputPath = m_folder.file("server.log");
    if (auto started = m_process.start(options); !started)
        return started;
    const std::string marker = "listening on ";
    if (auto ready = m_process.waitForOutput(
            [&marker](std::string_view output) { return output.find(marker) != std::string_view::npos; },
            "\"" + marker + "\"", deadline); !ready)
        return ready;
    const std::string output = m_process.output();
    // std::stoul reads the digits after the marker and stops at the first non-digit, so the output
    // "listening on 41234 ..." gives port 41234.
    m_port = static_cast<std::uint16_t>(std::stoul(output.substr(output.find(marker) + marker.size())));
    return ::testing::AssertionSuccess();
}

std::string HttpsServer::url(const std::string& path) const
{
    return "https://127.0.0.1:" + std::to_string(m_port) + path;
}

} // namespace HV::Test
