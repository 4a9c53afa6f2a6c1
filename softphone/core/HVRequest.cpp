/*
 * Parses one incoming engine message into the fields of a Request. receive pulls a VariantMap from
 * the channel singleton, stamps the time, then checks fields in a fixed order, throwing on the
 * first one that is missing. Only after every check passes does the request become valid. The
 * accessors and the stream operator only read the stored fields.
 */
#include "HVRequest.h"

#include "HVChannel.h"
#include "HVPlatform.h"
#include "HVSimpleLogger.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <stdexcept>

namespace HV {

Request::Request()
{
    HV_TRACE_ENTRY();
}

void Request::receive()
{
    HV_TRACE_ENTRY();
    const VariantMap message = Channel::instance()->receive();
    // The time is taken before any check, so a message that fails a check still records when it
    // was parsed.
    m_time = boost::posix_time::microsec_clock::local_time();

    // A present but empty id counts as missing, like an absent one. The same holds for the other
    // string fields.
    m_messageId = variantMapValue<std::string>(message, "id").value_or(std::string());
    if (m_messageId.empty())
        throw std::runtime_error("Missed messageId field");

    const boost::optional<VariantMap> request = variantMapValue<VariantMap>(message, "request");
    if (!request)
        throw std::runtime_error("Missed request field");

    // hostId and id sit at the top level of the message, while objectId, attrName, verb and args
    // sit inside "request".
    m_hostId = variantMapValue<std::string>(message, "hostId").value_or(std::string());
    if (m_hostId.empty())
        throw std::runtime_error("Missed hostId field");

    m_objectId = variantMapValue<std::string>(*request, "objectId").value_or(std::string());
    if (m_objectId.empty())
        throw std::runtime_error("Missed objectId field");

    m_attrName = variantMapValue<std::string>(*request, "attrName").value_or(std::string());
    if (m_attrName.empty())
        throw std::runtime_error("Missed attrName field");

    const boost::optional<std::string> verb = variantMapValue<std::string>(*request, "verb");
    if (!verb)
        throw std::runtime_error("Missed verb field");
    // The verb is matched without regard to case, so "GET", "Get" and "get" all give GET.
    if (boost::algorithm::iequals(*verb, "get"))
        m_verb = GET;
    else if (boost::algorithm::iequals(*verb, "post"))
        m_verb = POST;
    else
        throw std::runtime_error("Unexpected verb: " + *verb);

    // args is optional and kept as any Variant. Without it, m_args stays null.
    const auto args = request->find("args");
    if (args != request->end())
        m_args = args->second;

    // Set last, so a receive that threw on this object has never set it.
    m_valid = true;
}

bool Request::valid() const
{
    HV_TRACE_ENTRY(m_valid);
    return m_valid;
}

const std::string& Request::hostId() const
{
    HV_TRACE_ENTRY(m_hostId);
    return m_hostId;
}

const std::string& Request::messageId() const
{
    HV_TRACE_ENTRY(m_messageId);
    return m_messageId;
}

const std::string& Request::objectId() const
{
    HV_TRACE_ENTRY(m_objectId);
    return m_objectId;
}

const std::string& Request::attrName() const
{
    HV_TRACE_ENTRY(m_attrName);
    return m_attrName;
}

Request::Verb Request::verb() const
{
    HV_TRACE_ENTRY(m_verb);
    return m_verb;
}

const Variant& Request::args() const
{
    // The arguments may hold a password: only their presence is traced.
    HV_TRACE_ENTRY(!m_args.isNull());
    return m_args;
}

std::ostream& operator<<(std::ostream& out, const Request& request)
{
    // The page's texts without their user information.
    out << "{";
    // An invalid request prints only the braces. The verb is printed from the enum, not from the
    // received text.
    if (request.m_valid) {
        out << "hostId:" << hideValueUserInfo(request.m_hostId)
            << ",messageId:" << hideValueUserInfo(request.m_messageId)
            << ",objectId:" << hideValueUserInfo(request.m_objectId)
            << ",verb:" << (request.m_verb == Request::GET ? "GET" : "POST")
            << ",attrName:" << hideValueUserInfo(request.m_attrName);
    }
    return out << "}";
}

} // namespace HV
