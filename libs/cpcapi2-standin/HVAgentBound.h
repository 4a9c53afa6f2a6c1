#pragma once

// How long one request of the SIP agent (its start included) may take: what
// it may legitimately wait for, from this machine's resolver settings and
// the SIP stack's own time-outs. Past it the agent is hung.

#include <chrono>
#include <string>

namespace HV {
namespace Standin {
namespace Agent {

// The C library's resolver settings as it reads them (/etc/resolv.conf,
// then RES_OPTIONS and LOCALDOMAIN).
struct ResolverSettings {
    unsigned timeoutSeconds = 5;
    unsigned attempts = 2;
    unsigned servers = 1;
    unsigned searchDomains = 0;
    // "single-request": the A and AAAA queries go one after the other.
    bool oneFamilyAtATime = false;

    static ResolverSettings current();
};

// The longest one name lookup takes with these settings: every name tried
// (the name and one per search domain) asked of the servers in turn, each
// round `attempts` times; the C library stretches each server's time-out
// so that a round of n servers waits n time-outs in all.
std::chrono::milliseconds nameLookupBound(const ResolverSettings& settings);

// The most name lookups one request makes one after the other: six for the
// REGISTER of a TCP or TLS account whose registrar is named (the local
// address, the transport's, the registrar's for the contact, then IPv4 and
// IPv6 for the request), one for the start (the host name).
constexpr unsigned kLookupsPerRequest = 8;
// The longest the SIP stack waits on its own: a transaction's time-out
// (64 T1); the sound server's calls (3 s each) fit within it too.
constexpr std::chrono::milliseconds kStackTimeout{32000};

// kLookupsPerRequest lookups with the settings, and kStackTimeout.
std::chrono::milliseconds requestBound(const ResolverSettings& settings);
// requestBound with the resolver's settings as they are now.
std::chrono::milliseconds requestBound();
// The bound and what it is made of, for the log.
std::string describeRequestBound(const ResolverSettings& settings);

} // namespace Agent
} // namespace Standin
} // namespace HV
