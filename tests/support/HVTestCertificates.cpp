/*
 * Writes one openssl config with a [ca] and a [server] extension section, then runs three openssl
 * commands in folder, in this order: a self-signed CA certificate, a key and signing request for
 * serverName, and the CA's signature over that request. Each step reads files the one before it
 * wrote, so the loop stops at the first step that fails and reports which openssl subcommand it
 * was, with its error text and output.
 */
#include "HVTestCertificates.h"

#include "HVTestFiles.h"

#include <vector>

namespace HV::Test {

::testing::AssertionResult makeTestCertificates(const std::string& folder, const std::string& caName,
                                                const std::string& serverName, const std::string& subjectAltName, Clock::time_point deadline)
{
    const std::string config = folder + "/openssl.cnf";
    // With prompt off, the [name] section is the CA's subject; the server request replaces it with
    // -subj. subjectAltName goes into the file as it is, so it must already be written in
    // openssl's syntax.
    const std::string configText = "[req]\ndistinguished_name = name\nprompt = no\n[name]\nCN = " + caName +
                                   "\n[ca]\nbasicConstraints = critical,CA:TRUE\n"
                                   "keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n"
                                   "[server]\nbasicConstraints = critical,CA:FALSE\n"
                                   "keyUsage = critical,digitalSignature\nextendedKeyUsage = serverAuth\n"
                                   "subjectAltName = " +
                                   subjectAltName + "\nauthorityKeyIdentifier = keyid\n";
    if (!writeTextFile(config, configText))
        return ::testing::AssertionFailure() << "cannot write " << config;
    const auto file = [&folder](const char* name) { return folder + "/" + name; };
    // Used by both commands that make a key: each gets a new P-256 key, written without a
    // passphrase (-nodes).
    const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    std::vector<std::string> ca = {"openssl", "req", "-x509", "-config", config, "-extensions", "ca"};
    ca.insert(ca.end(), ecKey.begin(), ecKey.end());
    ca.insert(ca.end(), {"-keyout", file("ca.key"), "-out", file("ca.crt"), "-days", "2"});
    std::vector<std::string> request = {"openssl", "req", "-new", "-config", config, "-subj", "/CN=" + serverName};
    request.insert(request.end(), ecKey.begin(), ecKey.end());
    request.insert(request.end(), {"-keyout", file("server.key"), "-out", file("server.csr")});
    // A fixed serial and two days of validity; -extensions server adds the serverAuth usage and
    // the subjectAltName from the same config.
    const std::vector<std::string> sign = {"openssl", "x509", "-req", "-in", file("server.csr"), "-CA", file("ca.crt"),
                                           "-CAkey", file("ca.key"), "-set_serial", "2", "-days", "2", "-extfile",
                                           config, "-extensions", "server", "-out", file("server.crt")};
    for (const auto& argv : {ca, request, sign}) {
        const CommandOutcome outcome = runCommand(ChildOptions{argv, {}, folder, {}}, deadline);
        // A command that could not start or did not end before the deadline has no exit status and
        // fails like a nonzero exit. argv[1] names the step, "req" or "x509".
        if (!outcome.exitStatus || *outcome.exitStatus != 0)
            return ::testing::AssertionFailure() << "openssl " << argv[1] << " failed: " << outcome.error
                                                 << outcome.output;
    }
    return ::testing::AssertionSuccess();
}

} // namespace HV::Test
