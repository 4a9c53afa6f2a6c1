/*
 * Builds the failure answer once at construction and writes it through the channel singleton on
 * send.
 */
#include "HVError.h"

#include "HVChannel.h"
#include "HVSimpleLogger.h"

namespace HV {

Error::Error(const std::string& messageId, const std::string& hostId, const std::string& details)
{
    HV_TRACE_ENTRY(messageId, hostId, details);
    m_message["hostId"] = hostId;
    m_message["id"] = messageId;
    m_message["error"] = details.empty() ? std::string("Unknown application error") : details;
}

void Error::send() const
{
    HV_TRACE_ENTRY();
    // Each send writes the same stored message again.
    Channel::instance()->send(m_message);
}

} // namespace HV
