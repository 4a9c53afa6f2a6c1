/*
 * Reads the VDI remote IP setting once and keeps it only when it parses as an IP address other
 * than the unspecified one; otherwise the address stays empty and isValid() is false.
 */
#include "HVPredefinedClient.h"

#include "HVPlatform.h"
#include "HVSimpleLogger.h"

#include <boost/asio/ip/address.hpp>

namespace HV {

PredefinedClient::PredefinedClient()
{
    HV_TRACE_ENTRY();
    const std::string text = vdiRemoteIp();
    boost::system::error_code error;
    // Example: "::" parses but is unspecified, so it is rejected.
    const auto address = boost::asio::ip::make_address(text, error);
    if (error || address.is_unspecified()) {
        HV_LOG_INFO("Predefined client IP address is not found");
        return;
    }
    HV_LOG_INFO("Predefined client IP address is found: " << text);
    m_ipAddress = text;
}

PredefinedClient::~PredefinedClient() = default;

std::string PredefinedClient::ipAddress() const
{
    return m_ipAddress;
}

bool PredefinedClient::isValid() const
{
    return !m_ipAddress.empty();
}

} // namespace HV
