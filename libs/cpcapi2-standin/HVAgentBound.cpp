/*
 * Turns this machine's C library resolver settings into the longest time one SIP agent request may
 * take, and into a line for the log. current() reads the settings through res_ninit and keeps its
 * defaults when that fails. nameLookupBound multiplies the settings into the longest single
 * lookup, requestBound counts kLookupsPerRequest such lookups plus the SIP stack's own time-out,
 * and describeRequestBound prints both parts.
 */
#include "HVAgentBound.h"

#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>

namespace HV {
namespace Standin {
namespace Agent {

ResolverSettings ResolverSettings::current()
{
    ResolverSettings settings;
    struct __res_state state {};
    // When the resolver cannot be initialised, the field defaults stand: 5 s, 2 attempts, 1
    // server, no search domains, both families at once.
    if (::res_ninit(&state) != 0)
        return settings;
    // Each factor is kept at 1 or more so that the bound is never zero.
    settings.timeoutSeconds = static_cast<unsigned>(std::max(state.retrans, 1));
    settings.attempts = static_cast<unsigned>(std::max(state.retry, 1));
    // None listed: the resolver asks the local host.
    settings.servers = static_cast<unsigned>(std::max(state.nscount, 1));
    settings.searchDomains = 0;
    // dnsrch is a null-ended list, counted up to MAXDNSRCH entries.
    while (settings.searchDomains < MAXDNSRCH && state.dnsrch[settings.searchDomains])
        ++settings.searchDomains;
    settings.oneFamilyAtATime = (state.options & (RES_SNGLKUP | RES_SNGLKUPREOP)) != 0;
    ::res_nclose(&state);
    return settings;
}

std::chrono::milliseconds nameLookupBound(const ResolverSettings& s)
{
    // With the defaults, a round is 5 s times 1 server, so a lookup is 5 × 2 attempts × 1 name × 1
    // = 10 s. With 2 servers, 1 search domain and single-request it is 10 × 2 × 2 × 2 = 80 s.
    const std::chrono::seconds round(static_cast<long long>(s.timeoutSeconds) * s.servers);
    return round * s.attempts * (1 + s.searchDomains) * (s.oneFamilyAtATime ? 2 : 1);
}

std::chrono::milliseconds requestBound(const ResolverSettings& settings)
{
    // With the defaults this gives 10 s × 8 + 32 s = 112 s.
    return nameLookupBound(settings) * kLookupsPerRequest + kStackTimeout;
}

std::chrono::milliseconds requestBound()
{
    return requestBound(ResolverSettings::current());
}

std::string describeRequestBound(const ResolverSettings& settings)
{
    const auto seconds = [](std::chrono::milliseconds time) {
        // The cast truncates, so 1999 ms is shown as "1 s".
        return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(time).count()) + " s";
    };
    return seconds(requestBound(settings)) + " (" + std::to_string(kLookupsPerRequest) + " name lookups of " +
           seconds(nameLookupBound(settings)) + ", " + seconds(kStackTimeout) + " of the SIP stack's own)";
}

} // namespace Agent
} // namespace Standin
} // namespace HV
