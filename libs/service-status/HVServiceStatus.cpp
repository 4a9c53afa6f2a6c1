/*
 * Maps the two status enumerations to and from fixed names, and builds the status text and its
 * channel message. toString joins the two names with a comma. serviceStatusFromString splits at
 * the first comma and looks up each half on its own, falling back to Unknown for any text that
 * matches no name. The name tables are indexed by enumerator value, so their order must follow the
 * enum numbering.
 */
#include "HVServiceStatus.h"

#include "HVSimpleLogger.h"

namespace HV {

namespace {

// Position i holds the name of the enumerator whose value is i, so a new enumerator needs its name
// at the same place here.
const std::string kConnectionStateNames[] = {"ConnectionState:Unknown", "ConnectionState:Waiting",
                                             "ConnectionState:Connected"};
const std::string kErrorCodeNames[] = {"ErrorCode:Unknown", "ErrorCode:Success", "ErrorCode:Socket",
                                       "ErrorCode:Validation", "ErrorCode:NoVDISession"};

// Enumerated can only hold a declared enumerator, so value() stays within the table's bounds.
const std::string& nameOf(ServiceStatus::ConnectionState state)
{
    return kConnectionStateNames[state.value()];
}

const std::string& nameOf(ServiceStatus::ErrorCode error)
{
    return kErrorCodeNames[error.value()];
}

} // namespace

const std::list<std::string> serviceStatusChannel{"ServiceStatus"};

ServiceStatus::ServiceStatus()
    : m_connectionState(ConnectionState::Unknown)
    , m_error(ErrorCode::Unknown)
{
    HV_TRACE_ENTRY(m_connectionState, m_error);
}

ServiceStatus::ServiceStatus(const ConnectionState& connectionState, const ErrorCode& error)
    : m_connectionState(connectionState)
    , m_error(error)
{
    HV_TRACE_ENTRY(connectionState, error);
}

std::string ServiceStatus::toString() const
{
    HV_TRACE_ENTRY(m_connectionState, m_error);
    return nameOf(m_connectionState) + "," + nameOf(m_error);
}

namespace Detail {

std::ostream& operator<<(std::ostream& out, ServiceStatus::ConnectionState state)
{
    return out << nameOf(state);
}

std::ostream& operator<<(std::ostream& out, ServiceStatus::ErrorCode error)
{
    return out << nameOf(error);
}

} // namespace Detail

ServiceStatus::ConnectionState connectionStateFromName(const std::string& name)
{
    // Unknown is left out of the search because a miss returns it anyway.
    for (const auto value : {ServiceStatus::ConnectionState::Waiting, ServiceStatus::ConnectionState::Connected}) {
        if (name == nameOf(value))
            return value;
    }
    return ServiceStatus::ConnectionState::Unknown;
}

ServiceStatus::ErrorCode errorCodeFromName(const std::string& name)
{
    for (const auto value : {ServiceStatus::ErrorCode::Success, ServiceStatus::ErrorCode::Socket,
                             ServiceStatus::ErrorCode::Validation, ServiceStatus::ErrorCode::NoVDISession}) {
        if (name == nameOf(value))
            return value;
    }
    return ServiceStatus::ErrorCode::Unknown;
}

ServiceStatus serviceStatusFromString(const std::string& text)
{
    // Only the first comma splits. "A,B,C" gives "A" and "B,C", and "B,C" matches no error name,
    // so the code is Unknown.
    const std::size_t comma = text.find(',');
    if (comma == std::string::npos)
        return ServiceStatus();
    return ServiceStatus(connectionStateFromName(text.substr(0, comma)), errorCodeFromName(text.substr(comma + 1)));
}

std::shared_ptr<ChannelMessage> serviceStatusMessage(const ServiceStatus& status)
{
    return std::make_shared<ChannelMessage>(serviceStatusChannel, status.toString());
}

} // namespace HV
