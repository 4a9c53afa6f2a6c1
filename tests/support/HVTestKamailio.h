#pragma once

#include "HVTestChildProcess.h"
#include "HVTestSip.h"
#include "HVTestTempDir.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace HV::Test {

// Whether kamailio also serves SIP over TLS.
enum class KamailioTls { Off, On };

// One contact of kamailio's location table, with the seconds it has left.
struct Binding {
    std::string contact;
    unsigned expires = 0;
};

// How kamailio keys its bindings: by user alone, so that a user of each
// local domain is one (a call to either domain reaches both), or by user and
// domain, so that alice@sip.halvo.test and alice@halvo.test are two.
enum class KamailioBindings { ByUser, ByUserAndDomain };

// kamailio as registrar and proxy on 127.0.0.1 (UDP and TCP on one free
// port), configured by tests/kamailio/kamailio.cfg. Users authenticate with
// digest (realm = their domain) against a db_text table made from `users`;
// registrations live in memory, keyed as `bindings` says. Local users may
// call registered users of "sip.halvo.test" / "halvo.test" /
// "pbx.halvo.test" or any URI;
// strangers may only reach registered users. OPTIONS to the server itself
// gets 200.
//
// With KamailioTls::On it also listens for TLS on the next port. At start it
// makes a test CA of its own and a server certificate signed by it for
// 127.0.0.1, "sip.halvo.test" and "halvo.test" (keys only in its private
// folder); caFile() is the CA's certificate, for SSL_CERT_FILE. Each
// instance has another CA, so one instance's CA does not vouch for another.
class Kamailio {
public:
    explicit Kamailio(std::vector<SipUser> users = {}, KamailioTls tls = KamailioTls::Off,
                      KamailioBindings bindings = KamailioBindings::ByUser);
    ~Kamailio();
    Kamailio(const Kamailio&) = delete;
    Kamailio& operator=(const Kamailio&) = delete;

    // Starts kamailio and waits until it answers OPTIONS; retries on a fresh
    // port when another process took the chosen one first.
    ::testing::AssertionResult start(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool stop();

    std::uint16_t port() const { return port_; }
    std::string address() const;    // "127.0.0.1:<port>"
    std::string proxyUri() const;   // "sip:127.0.0.1:<port>;lr"
    std::uint16_t tlsPort() const;  // 0 without TLS
    std::string tlsAddress() const; // "127.0.0.1:<tlsPort>"
    // The test CA's certificate (PEM), made by start(); empty without TLS.
    const std::string& caFile() const { return caFile_; }
    const std::vector<SipUser>& users() const { return users_; }
    pid_t pid() const { return process_.pid(); }
    std::string log() const { return process_.output(); }
    std::size_t logSize() const { return process_.outputSize(); }
    // Waits until kamailio has taken `count` un-REGISTERs of `user` (To user
    // part) into its location table since byte `from` of its log.
    ::testing::AssertionResult waitForUnregistrations(const std::string& user, std::size_t count, std::size_t from,
                                                      std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // The contacts kamailio holds for the user, asked for with a REGISTER
    // that carries no Contact (sipp); none when the query fails.
    std::optional<std::vector<Binding>> bindings(const SipUser& user) const;
    ChildProcess& process() { return process_; }

private:
    ::testing::AssertionResult startOnce(std::chrono::steady_clock::time_point deadline);
    ::testing::AssertionResult makeCertificates(std::chrono::steady_clock::time_point deadline);

    std::vector<SipUser> users_;
    bool tls_ = false;
    bool bindingsByDomain_ = false;
    std::unique_ptr<TempDir> certificates_; // kept across start attempts
    std::string caFile_;
    std::unique_ptr<TempDir> folder_;
    ChildProcess process_;
    std::uint16_t port_ = 0;
};

} // namespace HV::Test
