#pragma once

#include "HVVariant.h"

#include <string>

namespace HV {

// The answer to a request: {"hostId": ..., "id": ..., "response": data}.
class Response {
public:
    Response(const std::string& messageId, const std::string& hostId, const Variant& data);

    // Writes the message through the channel on the calling thread. Throws
    // boost::bad_any_cast, writing nothing, when data has no JSON form.
    void send() const;

    const VariantMap& message() const { return m_message; }

private:
    VariantMap m_message;
};

} // namespace HV
