#pragma once

#include "HVResult.h"
#include "HVVariant.h"

#include <iosfwd>
#include <string>

namespace HV {
namespace Options {

// Whom an outgoing call is for.
struct Callee {
    std::string m_username;
    std::string m_domain; // empty: none given

    // The record of a dial map: "username" (text) is required, "domain" is
    // optional; status 18 without a username, status 1 when the username
    // holds what no escape carries into a SIP URI (a control character) or
    // the domain is no SIP host with at most a port (Sip::isHostPort).
    static Result<Callee> instance(const VariantMap& options);
};

// The log form; see printCalleeOptions.
std::ostream& operator<<(std::ostream& out, const Callee& options);

} // namespace Options
} // namespace HV

// username@domain
std::ostream& printCalleeOptions(std::ostream& out, const HV::Options::Callee& options);
