#pragma once

#include "HVVariant.h"

#include <string>

namespace HV {

// The answer to a request that failed:
// {"error": details, "hostId": ..., "id": ...}; empty details go out as
// "Unknown application error".
class Error {
public:
    Error(const std::string& messageId, const std::string& hostId, const std::string& details);

    // Writes the message through the channel on the calling thread.
    void send() const;

    const VariantMap& message() const { return m_message; }

private:
    VariantMap m_message;
};

} // namespace HV
