/*
 * Reads the client's address from the user registry scope. The constructor keeps the value once,
 * and isValid reads it again, so a changed or vanished value makes the source invalid.
 */
#include "HVVMWareClient.h"

#include "HVRegistry.h"
#include "HVSimpleLogger.h"

namespace HV {

namespace VMWare {

std::string getViewClientIp()
{
    std::string address;
    if (Registry::getString(Registry::Scope::User, "Volatile Environment", "ViewClient_IP_Address", address) != 0)
        return std::string();
    // The stored string may carry a terminating zero, so only the text before the first one is
    // kept.
    return address.substr(0, address.find('\0'));
}

} // namespace VMWare

VMWareClient::VMWareClient()
    : m_ipAddress(VMWare::getViewClientIp())
{
    HV_TRACE_ENTRY();
    if (!m_ipAddress.empty())
        HV_LOG_INFO("client IP address is extracted from VMWare reg key: " << m_ipAddress);
    else
        HV_LOG_INFO("VMWAre client IP address is not found");
}

std::string VMWareClient::ipAddress() const
{
    return m_ipAddress;
}

bool VMWareClient::isValid() const
{
    const std::string current = VMWare::getViewClientIp();
    return !current.empty() && current == m_ipAddress;
}

} // namespace HV
