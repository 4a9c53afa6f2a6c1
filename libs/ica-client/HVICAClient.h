#pragma once

#include "HVNetwork.h"
#include "HVVDIClient.h"

#include <cstdint>
#include <functional>
#include <string>

namespace HV {

// The address of the Citrix ICA client machine: the "ClientAddress" the ICA
// session published in the registry store, when an established connection
// from it reaches an ICA port of this machine; else the peer of the first
// established connection, owned by this user, on an ICA port (2598, then
// 1494): one that no process holds yet (not accepted) is no one's. Valid while
// a connection from that address stays established.
class ICAClient : public VDIClient {
public:
    ICAClient();

    std::string ipAddress() const override;
    bool isValid() const override;
    // The ICA session id; 0 when none was found or its name is no number.
    std::uint32_t sessionId() const { return m_sessionId; }

private:
    std::string m_ipAddress;
    std::uint32_t m_sessionId = 0;
};

namespace ICA {

// The steps of the search, for the plug-in and for tests.
// The name of the first subkey of the user's "SOFTWARE\Citrix\SessionSfr".
std::string getICASessionId();
// The session id as a number: leading decimal digits that fit 32 bits; 0 otherwise.
std::uint32_t parseSessionId(const std::string& id);
// "ClientAddress" of the machine's "SOFTWARE\Citrix\Ica\Session\<id>\Connection".
std::string getClientIpFromRegistry();
// The remote address of the first row, on port 2598 then 1494, that the
// predicate accepts for that port; empty when none. Rows carry their uid, not
// their pid.
std::string searchIcaConnection(const std::function<bool(unsigned short, const Network::TcpConnectionInfo&)>& predicate);
bool hasIcaConnectionFrom(std::string address);
std::string getClientIpFromTcpTable();

} // namespace ICA
} // namespace HV
