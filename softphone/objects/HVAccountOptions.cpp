/*
 * Reads a client's option map into an Options::Account, checks it and prints it for logs. instance
 * reads all four mandatory keys before failing, so the status names every absent one. It registers
 * the account's secrets for masking before any check. It then checks the domain against the
 * build-time DomainPattern, the user name against SIP escaping and the proxy against SIP address
 * syntax. Records are ordered by user name, domain, password and proxy so they can serve as keys,
 * and the log form hides the user information of the domain and the proxy.
 */
#include "HVAccountOptions.h"

#include "HVPlatform.h"
#include "HVSimpleLogger.h"
#include "HVSipText.h"

#include <algorithm>
#include <optional>
#include <ostream>
#include <tuple>
#include <utility>

#ifndef HV_ACCEPTED_SIP_DOMAINS
// Default list when the build sets none; splitDomains cuts it at commas.
#define HV_ACCEPTED_SIP_DOMAINS "halvo.test"
#endif

namespace HV {
namespace Options {
namespace {

std::vector<std::string> splitDomains(const std::string& list)
{
    std::vector<std::string> domains;
    std::string::size_type start = 0;
    // The bound "start <= size" lets the piece after the last comma be read. Empty pieces are
    // dropped: "a,,b" gives "a" and "b", "a," gives "a", and an empty list gives no domain, so
    // nothing matches.
    while (start <= list.size()) {
        const std::string::size_type end = std::min(list.find(',', start), list.size());
        if (end > start)
            domains.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return domains;
}

// The text of key, or none when it is absent or no text; the key is added to
// missing when none.
boost::optional<std::string> mandatoryText(const VariantMap& options, const char* key,
                                           std::vector<std::string>& missing)
{
    boost::optional<std::string> value = variantMapValue<std::string>(options, key);
    if (!value)
        missing.push_back(key);
    return value;
}

// "a is", "a and b are", "a, b and c are" ... "not specified".
std::string missingKeysText(const std::vector<std::string>& missing)
{
    std::string text;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0)
            text += i + 1 == missing.size() ? " and " : ", ";
        text += missing[i];
    }
    text += missing.size() == 1 ? " is " : " are ";
    return text + "not specified";
}

// Whether the account's URI can carry the user name escaped and the digest's
// quoted user name can carry it as it is.
bool isCarriedUser(const std::string& username, const std::string& domain)
{
    return username.find_first_of("\"\\") == std::string::npos &&
           Sip::uri({username, std::nullopt, domain}).has_value();
}

Transport::Protocol protocolOf(std::string text)
{
    // Case is ignored: "TLS" and "tls" both give TLS. Any other text gives Unspecified rather than
    // an error.
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (text == "udp")
        return Transport::UDP;
    if (text == "tcp")
        return Transport::TCP;
    if (text == "tls")
        return Transport::TLS;
    return Transport::Unspecified;
}

} // namespace

DomainPattern::DomainPattern(std::vector<std::string> domains) : m_domains(std::move(domains)) {}

bool DomainPattern::matches(const std::string& text) const
{
    // The length is checked before any parsing, which bounds the work.
    if (text.size() > kMaxLength)
        return false;
    return std::any_of(m_domains.begin(), m_domains.end(),
                       [this, &text](const std::string& domain) { return matchesDomain(text, domain); });
}

bool DomainPattern::matchesDomain(const std::string& text, const std::string& domain) const
{
    const Sip::HostPort read = Sip::hostPortOf(text);
    // A port, when present, must pass Sip::isPort before the host is looked at.
    if (read.port && !Sip::isPort(*read.port))
        return false;
    // With domain "halvo.test", "sip1.halvo.test:5060" has host "sip1.halvo.test": its last 11
    // characters must equal ".halvo.test" without case, and "sip1" must be labels. The host must
    // be strictly longer than the dotted domain, so the bare domain itself does not match.
    const std::string dotted = "." + domain;
    const std::string_view host = read.host;
    if (host.size() <= dotted.size() || !Sip::isSameHost(host.substr(host.size() - dotted.size()), dotted))
        return false;
    return Sip::isLabels(host.substr(0, host.size() - dotted.size()));
}

const DomainPattern& acceptedDomainPattern()
{
    // Built once, on first use; C++11 makes that initialization happen once even across threads.
    static const DomainPattern pattern(splitDomains(HV_ACCEPTED_SIP_DOMAINS));
    return pattern;
}

Result<Account> Account::instance(const VariantMap& options)
{
    HV_TRACE_ENTRY_FREE();
    std::vector<std::string> missing;
    // Two absent keys give "username and domain are not specified"; three give "a, b and c are not
    // specified".
    const boost::optional<std::string> username = mandatoryText(options, "username", missing);
    const boost::optional<std::string> password = mandatoryText(options, "password", missing);
    const boost::optional<std::string> domain = mandatoryText(options, "domain", missing);
    const boost::optional<std::string> protocol = mandatoryText(options, "protocol", missing);
    Account account;
    // Absent keys become empty strings only so holdSecrets can run; a record with a missing key is
    // never returned.
    account.m_username = username.value_or(std::string());
    account.m_password = password.value_or(std::string());
    account.m_domain = domain.value_or(std::string());
    if (const boost::optional<std::string> proxy = variantMapValue<std::string>(options, "proxy"))
        account.m_proxy = *proxy;
    // Held whether the account is made or not: its request has been read.
    account.holdSecrets();
    if (!missing.empty())
        return Result<Account>(Status(Status::Code::MandatoryParametersAbsent, missingKeysText(missing)));
    // All three texts are present here because missing is empty. Any failed check gives the bare
    // Failure status.
    if (!acceptedDomainPattern().matches(*domain) || !isCarriedUser(*username, *domain) ||
        (!account.m_proxy.empty() && !Sip::addressOf(account.m_proxy)))
        return Result<Account>(Status(Status::Code::Failure));

    // Options from here on have defaults: RTCP-XR is off with interval 0 when its map or keys are
    // absent.
    account.m_protocol = protocolOf(*protocol);
    if (const boost::optional<VariantMap> rtcpXr = variantMapValue<VariantMap>(options, "rtcpXr")) {
        account.m_rtcpXrEnabled = variantMapValue<bool>(*rtcpXr, "isEnabled").value_or(false);
        account.m_rtcpXrInterval = variantMapValue<unsigned int>(*rtcpXr, "interval").value_or(0);
    }
    account.m_sipPorts = readPortRange(variantMapValue<VariantMap>(options, "sip"));
    account.m_rtpPorts = readPortRange(variantMapValue<VariantMap>(options, "rtp"));

    Result<Account> result;
    result = account;
    return result;
}

void Account::holdSecrets() const
{
    if (!passwordNamesTheAccount())
        Secrets::hold(m_password);
    Secrets::holdUserInfo(m_domain, m_username, {m_domain, m_proxy});
    Secrets::holdProxyUserInfo(m_proxy, m_username, {m_domain, m_proxy});
}

bool Account::passwordNamesTheAccount() const
{
    return Secrets::namesAddress(m_password, m_username, {m_domain, m_proxy});
}

bool operator<(const Account& left, const Account& right)
{
    // Protocol, ports and RTCP-XR are left out. AccountManager's storage therefore maps records
    // that differ only in those to one Account, whose setOptions then receives the new record.
    return std::tie(left.m_username, left.m_domain, left.m_password, left.m_proxy) <
           std::tie(right.m_username, right.m_domain, right.m_password, right.m_proxy);
}

std::ostream& operator<<(std::ostream& out, const Account& options) { return printAccountOptions(out, options); }

} // namespace Options
} // namespace HV

std::ostream& printAccountOptions(std::ostream& out, const HV::Options::Account& options)
{
    // The domain's user information first: the user name's '@' must not end it.
    out << hideValueUserInfo(options.m_username + "@" + hideValueUserInfo(options.m_domain));
    if (!options.m_proxy.empty())
        out << ":" << hideProxyUserInfo(options.m_proxy);
    if (!options.m_password.empty())
        out << ", password exists";
    return out;
}
