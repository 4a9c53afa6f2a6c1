#pragma once

#include "HVVDIClient.h"

#include <string>

namespace HV {

// The client machine's address configured for this machine: the VDI mode
// setting when it is an IP address other than the unspecified one. Never
// turns invalid.
class PredefinedClient : public VDIClient {
public:
    PredefinedClient();
    virtual ~PredefinedClient();

    std::string ipAddress() const override;
    bool isValid() const override;

private:
    std::string m_ipAddress;
};

} // namespace HV
