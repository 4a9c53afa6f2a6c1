#pragma once

#include "HVTestChildProcess.h"

#include <gtest/gtest.h>

#include <string>

namespace HV::Test {

// Makes, with openssl, a test CA of its own ("ca.crt", "ca.key") and a server
// certificate it signed for serverName ("server.crt", "server.key") in folder. subjectAltName
// is openssl's value for the server, e.g. "IP:127.0.0.1,DNS:localhost".
::testing::AssertionResult makeTestCertificates(const std::string& folder, const std::string& caName,
                                                const std::string& serverName, const std::string& subjectAltName, Clock::time_point deadline);

} // namespace HV::Test
