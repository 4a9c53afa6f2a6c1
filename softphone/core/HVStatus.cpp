/*
 * Gives each Status code its fixed English text and shapes a failed status into an error map. The
 * text table is built once, on first use, inside a function-local static. what looks a code up
 * there by its integer value and falls back to a static "Unknown". error returns nothing on
 * success and otherwise the "what" and "details" pair. The stream operators print the code as its
 * integer.
 */
#include "HVStatus.h"

#include "HVSimpleLogger.h"

#include <ostream>
#include <unordered_map>

namespace HV {

namespace {

const std::unordered_map<int, std::string>& texts()
{
    // The keys must match the enum values of Status::Code one for one. A code missing here reads
    // "Unknown", not an error.
    static const std::unordered_map<int, std::string> table = {
        {0, "Success"},
        {1, "Failure"},
        {2, "SIP Engine is unknown"},
        {3, "SIP Engine is not initialized"},
        {4, "Context Id is not specified"},
        {5, "Some mandatory parameters are absent"},
        {6, "Unknown version"},
        {7, "Version mismatch"},
        {8, "Transport is not created"},
        {9, "Account creation is failed"},
        {10, "Registration is failed"},
        {11, "Deregistration is failed"},
        {12, "Transport creation is failed"},
        {13, "Transport removing is failed"},
        {14, "Account exists in another context"},
        {15, "Call is not found"},
        {16, "Account is not found"},
        {17, "Outcoming call creation is failed"},
        {18, "Username is not specified"},
        {19, "Active call is found"},
        {20, "Wrong capture device is specified"},
        {21, "Wrong playback device is specified"},
        {22, "Unable to set specified audio device"},
        {23, "Capture device is not specified"},
        {24, "Playback device is not specified"},
        {25, "Specified capture device is not found"},
        {26, "Specified playback device is not found"},
        {27, "Unsupported type of specified device"},
        {28, "Unable to mute/unmute specified device"},
        {29, "Unable to set specified volume level"},
        {30, "Unsupported capability"},
        {31, "Unable to set priority of specified codec"},
        {32, "Codec name is not specified"},
        {33, "Codec priority is not specified"},
        {34, "Unsupported DTMF format"},
    };
    return table;
}

} // namespace

Status::Status() : m_code(Code::Success)
{
    HV_TRACE_ENTRY();
}

Status::Status(Code code) : m_code(code)
{
    HV_TRACE_ENTRY(m_code);
}

Status::Status(Code code, const std::string& details) : m_code(code), m_details(details)
{
    HV_TRACE_ENTRY(m_code, m_details);
}

Status::Code Status::code() const
{
    HV_TRACE_ENTRY(m_code);
    return m_code;
}

const std::string& Status::details() const
{
    HV_TRACE_ENTRY(m_details);
    return m_details;
}

const std::string& Status::what() const
{
    HV_TRACE_ENTRY(m_code);
    // Both this string and the table are statics, so the returned reference outlives the Status.
    static const std::string unknown = "Unknown";
    // An integer cast into Code beyond 34 finds no entry and yields "Unknown".
    const auto found = texts().find(static_cast<int>(m_code));
    return found == texts().end() ? unknown : found->second;
}

bool Status::isSuccess() const
{
    HV_TRACE_ENTRY(m_code);
    return m_code == Code::Success;
}

boost::optional<VariantMap> Status::error() const
{
    HV_TRACE_ENTRY(m_code);
    if (isSuccess())
        return boost::none;
    // For example, CallNotFound with no details gives {"what": "Call is not found", "details":
    // ""}.
    return VariantMap{{"what", what()}, {"details", details()}};
}

std::ostream& operator<<(std::ostream& out, Status::Code code)
{
    // Prints the number, such as 16, rather than a name.
    return out << static_cast<int>(code);
}

std::ostream& operator<<(std::ostream& out, const Status& status)
{
    // The details are quoted but not escaped, so an inner quote prints as it is.
    return out << "code=" << status.m_code << ", details=\"" << status.m_details << '"';
}

} // namespace HV
