#pragma once

#include "HVVDIClient.h"

#include <string>

namespace HV {

// The address of the VMware client machine: the user's
// "Volatile Environment\ViewClient_IP_Address" in the registry store. Valid
// while that value stays the same.
class VMWareClient : public VDIClient {
public:
    VMWareClient();

    std::string ipAddress() const override;
    bool isValid() const override;

private:
    std::string m_ipAddress;
};

namespace VMWare {
// The value now; empty when it cannot be read.
std::string getViewClientIp();
} // namespace VMWare

} // namespace HV
