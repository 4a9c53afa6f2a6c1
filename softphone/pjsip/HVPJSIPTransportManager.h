#pragma once

#include "HVAccountOptions.h"
#include "HVResult.h"

#include <pjsua-lib/pjsua.h>

#include <map>
#include <set>

namespace HV {

// The SIP transports of the PJSIP engine's accounts: one per account's
// protocol and SIP port range, shared between accounts, closed in pjsua when
// the last account using it goes (TLS transports stay open once used).
// Everything but onStateChanged runs on the main event loop thread.
class PJSIPTransportManager {
public:
    // A transport for the options: a new one on the first free port of the
    // range (port 0 without a SIP port option), else a transport of the same
    // kind that already serves the range; an existing TLS transport in the
    // range is shared at once. Status 8 when there is none, with the reason
    // when pjsua's table is full.
    Result<int> create(const Options::Account& options);
    // The first used transport of the options' kind whose port lies in their
    // range; -1 when there is none.
    int findFirst(const Options::Account& options) const;
    // Closes the transport in pjsua unless an account still uses it; 0 when
    // nothing was to be done.
    pj_status_t close(int transportId);
    void link(int transportId, int accountId);
    void unlink(int transportId, int accountId);
    // pjsip's transport-state report, on pjsip's threads: a destroyed UDP
    // transport frees its slot in pjsua's transport table.
    void onStateChanged(pjsip_transport* transport, pjsip_transport_state state,
                        const pjsip_transport_state_info* info);

    // Forgets every transport (pjsua has been destroyed).
    void clear();
    // Transport id -> ids of the accounts using it.
    const std::map<int, std::set<int>>& transports() const { return m_transports; }

private:
    std::map<int, std::set<int>> m_transports;
};

// The pjsip transport type of a protocol (UNSPECIFIED for an unknown one).
pjsip_transport_type_e to_pjsip_transport(Options::Transport::Protocol protocol);

// The process-wide manager, made on first use.
PJSIPTransportManager* transportManager();

} // namespace HV
