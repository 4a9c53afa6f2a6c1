#pragma once

#include <string>

namespace HV {

// A source of the address of the machine whose screen shows this virtual
// desktop: finds the address once, when it is built, and tells afterwards
// whether it still holds. Sources are made with std::make_shared of their own
// class, so the owning pointer destroys the concrete object.
class VDIClient {
public:
    // The address found at construction; empty when none.
    virtual std::string ipAddress() const = 0;
    virtual bool isValid() const = 0;

protected:
    VDIClient() = default;
    ~VDIClient() = default;
    VDIClient(const VDIClient&) = default;
    VDIClient& operator=(const VDIClient&) = default;
};

} // namespace HV
