#pragma once

#include "HVPortRange.h"
#include "HVResult.h"
#include "HVVariant.h"

#include <boost/optional.hpp>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace HV {
namespace Options {

struct Transport {
    enum Protocol : std::int32_t { Unspecified = 0, UDP = 1, TCP = 2, TLS = 3 };
};

// Whole-text match of "<host name>.<accepted domain>[:<port>]": labels of
// letters, digits and inner '-' separated by single dots, then an accepted
// domain (host names compare without case), then at most ":" and a port
// 1-65535 in digits; nothing else (no URI parameter, user part, blank or
// trailing dot). Linear in the text; a text longer than kMaxLength does not
// match.
class DomainPattern {
public:
    static constexpr std::size_t kMaxLength = 4096;

    explicit DomainPattern(std::vector<std::string> domains);

    bool matches(const std::string& text) const;

private:
    bool matchesDomain(const std::string& text, const std::string& domain) const;

    std::vector<std::string> m_domains;
};

// The domains set at build time (HV_ACCEPTED_SIP_DOMAINS, comma-separated).
const DomainPattern& acceptedDomainPattern();

// One SIP account as a client asks for it.
struct Account {
    std::string m_username;
    std::string m_password;
    std::string m_domain; // optionally ":<port>"
    std::string m_proxy;  // empty: none
    Transport::Protocol m_protocol = Transport::Unspecified;
    boost::optional<PortRange> m_sipPorts;
    boost::optional<PortRange> m_rtpPorts;
    bool m_rtcpXrEnabled = false;
    std::uint32_t m_rtcpXrInterval = 0;

    // The record of an option map, or status 5 naming the absent keys among
    // "username", "password", "domain", "protocol", or status 1 for a domain
    // outside the accepted ones, a user name that no escape carries into a
    // SIP URI and the digest's quoted user name (a control character, '"'
    // or '\\'), or a proxy that is no page's SIP address (Sip::addressOf).
    static Result<Account> instance(const VariantMap& options);

    // Makes the process mask the password and the passwords in the domain's
    // and the proxy's user information in every line it logs (Secrets); not
    // one that names the account (passwordNamesTheAccount).
    void holdSecrets() const;
    // Whether the password is the user name, or the host of the domain or
    // the proxy or labels of it: masked in every line, it would hide the
    // account itself. Its key and URL forms are masked all the same.
    bool passwordNamesTheAccount() const;
};

// By (username, domain, password, proxy): records that differ only in
// protocol, ports or RTCP-XR are the same account.
bool operator<(const Account& left, const Account& right);

// The log form; see printAccountOptions.
std::ostream& operator<<(std::ostream& out, const Account& options);

} // namespace Options
} // namespace HV

// user@domain[:proxy][, password exists]; never the password itself, nor the
// proxy's ("user:pw@host" is written "host").
std::ostream& printAccountOptions(std::ostream& out, const HV::Options::Account& options);
