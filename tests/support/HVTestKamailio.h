#pragma once

#include "HVTestChildProcess.h"
#include "HVTestSip.h"
#include "HVTestTempDir.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace HV::Test {

// kamailio as registrar and proxy on 127.0.0.1 (UDP and TCP on one free
// port), configured by tests/kamailio/kamailio.cfg. Users authenticate with
// digest (realm = their domain) against a db_text table made from `users`;
// registrations live in memory. Local users may call registered users of
// "sip.halvo.test" / "halvo.test" or any URI; strangers may only reach
// registered users. OPTIONS to the server itself gets 200.
class Kamailio {
public:
    explicit Kamailio(std::vector<SipUser> users = {});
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
    const std::vector<SipUser>& users() const { return users_; }
    pid_t pid() const { return process_.pid(); }
    std::string log() const { return process_.output(); }
    ChildProcess& process() { return process_; }

private:
    ::testing::AssertionResult startOnce(std::chrono::steady_clock::time_point deadline);

    std::vector<SipUser> users_;
    std::unique_ptr<TempDir> folder_;
    ChildProcess process_;
    std::uint16_t port_ = 0;
};

} // namespace HV::Test
