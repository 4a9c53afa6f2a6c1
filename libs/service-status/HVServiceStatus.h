#pragma once

#include "HVChannelMessage.h"

#include <list>
#include <memory>
#include <ostream>
#include <string>

namespace HV {

namespace Detail {

// A value that holds one enumerator of Values::Value and nothing else.
template <typename Values>
struct Enumerated : Values {
    using Value = typename Values::Value;

    Enumerated(Value value)
        : m_value(value)
    {
    }
    Value value() const { return m_value; }
    friend bool operator==(Enumerated a, Enumerated b) { return a.m_value == b.m_value; }
    friend bool operator!=(Enumerated a, Enumerated b) { return a.m_value != b.m_value; }

private:
    Value m_value;
};

struct ConnectionStateValues {
    enum Value { Unknown = 0, Waiting = 1, Connected = 2 };
};

struct ErrorCodeValues {
    enum Value { Unknown = 0, Success = 1, Socket = 2, Validation = 3, NoVDISession = 4 };
};

} // namespace Detail

// The service's state as the tray and the supervisor see it. Text form:
// "ConnectionState:<state>,ErrorCode:<code>".
class ServiceStatus {
public:
    using ConnectionState = Detail::Enumerated<Detail::ConnectionStateValues>;
    using ErrorCode = Detail::Enumerated<Detail::ErrorCodeValues>;

    ServiceStatus();
    ServiceStatus(const ConnectionState& connectionState, const ErrorCode& error);

    ConnectionState connectionState() const { return m_connectionState; }
    ErrorCode error() const { return m_error; }
    std::string toString() const;

    friend bool operator==(const ServiceStatus& a, const ServiceStatus& b)
    {
        return a.m_connectionState == b.m_connectionState && a.m_error == b.m_error;
    }
    friend bool operator!=(const ServiceStatus& a, const ServiceStatus& b) { return !(a == b); }

private:
    ConnectionState m_connectionState;
    ErrorCode m_error;
};

namespace Detail {
// Write the value's name, such as "ConnectionState:Waiting".
std::ostream& operator<<(std::ostream& out, ServiceStatus::ConnectionState state);
std::ostream& operator<<(std::ostream& out, ServiceStatus::ErrorCode error);
} // namespace Detail

// Exact, case-sensitive name lookups; any other text gives Unknown.
ServiceStatus::ConnectionState connectionStateFromName(const std::string& name);
ServiceStatus::ErrorCode errorCodeFromName(const std::string& name);
// Splits at the first ","; a text without one gives Unknown, Unknown. Never fails.
ServiceStatus serviceStatusFromString(const std::string& text);

// The channel of status messages: the one part "ServiceStatus".
extern const std::list<std::string> serviceStatusChannel;

// A new message on the status channel whose body is status.toString().
std::shared_ptr<ChannelMessage> serviceStatusMessage(const ServiceStatus& status);

} // namespace HV
