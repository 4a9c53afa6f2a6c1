/*
 * Turns a dial map into a Callee: a username is required and a domain is optional. Both are
 * checked against SIP syntax before a Result is returned. The log form hides user info.
 */
#include "HVCalleeOptions.h"

#include "HVPlatform.h"
#include "HVSimpleLogger.h"
#include "HVSipText.h"

#include <ostream>

namespace HV {
namespace Options {

Result<Callee> Callee::instance(const VariantMap& options)
{
    HV_TRACE_ENTRY_FREE();
    const boost::optional<std::string> username = variantMapValue<std::string>(options, "username");
    // Without a username nothing else is read, and the result carries only the status.
    if (!username)
        return Result<Callee>(Status(Status::Code::UsernameNotSpecified));
    Callee callee;
    callee.m_username = *username;
    // A missing domain becomes the empty text, which skips the host check below.
    callee.m_domain = variantMapValue<std::string>(options, "domain").value_or(std::string());
    Secrets::holdUserInfo(callee.m_domain, callee.m_username);
    // Without a domain the account's goes in its place.
    if (!Sip::escaped(callee.m_username, Sip::Part::User) ||
        (!callee.m_domain.empty() && !Sip::isHostPort(callee.m_domain)))
        return Result<Callee>(Status(Status::Code::Failure));
    Result<Callee> result;
    result = callee;
    return result;
}

std::ostream& operator<<(std::ostream& out, const Callee& options) { return printCalleeOptions(out, options); }

} // namespace Options
} // namespace HV

std::ostream& printCalleeOptions(std::ostream& out, const HV::Options::Callee& options)
{
    // The domain is hidden on its own, then the whole text again; an empty domain prints as
    // "username@" before hiding.
    return out << hideValueUserInfo(options.m_username + "@" + hideValueUserInfo(options.m_domain));
}
