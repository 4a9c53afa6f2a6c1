/*
 * Builds the reply map at construction from its three parts; send hands that map to the channel
 * singleton.
 */
#include "HVResponse.h"

#include "HVChannel.h"
#include "HVSimpleLogger.h"

namespace HV {

Response::Response(const std::string& messageId, const std::string& hostId, const Variant& data)
{
    HV_TRACE_ENTRY(messageId, hostId);
    m_message["hostId"] = hostId;
    m_message["id"] = messageId;
    m_message["response"] = data;
}

void Response::send() const
{
    HV_TRACE_ENTRY();
    Channel::instance()->send(m_message);
}

} // namespace HV
