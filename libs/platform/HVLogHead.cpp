#include "HVLogHead.h"

#include "HVPlatform.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace HV {
namespace {

// How the engine writes a "log" event: its one datum, the record, is a JSON
// string between these.
constexpr std::string_view kLogEventStart = R"({"event":{"data":[")";
constexpr std::string_view kLogEventEnd = R"("],"name":"log","objectId":"softphone"}})";

// The head of an engine record, "<logger> [<level>] <date> <time> - ".
constexpr std::string_view kLoggers[] = {"global ", "PJSIP ", "CP "};
constexpr std::string_view kLevels[] = {"[TRACE] ", "[DEBUG] ", "[INFO ] ", "[WARN ] ", "[ERROR] ", "[FATAL] "};
// '9' stands for any digit.
constexpr std::string_view kTime = "9999-99-99 99:99:99,999.999 - ";

// The length of what text begins with among names; 0 when none.
template <std::size_t N>
std::size_t startsWithOneOf(std::string_view text, const std::string_view (&names)[N])
{
    for (const std::string_view name : names) {
        if (text.substr(0, name.size()) == name)
            return name.size();
    }
    return 0;
}

// The length of the event's start and its record's head when message is an
// engine's "log" event; 0 otherwise.
std::size_t relayedRecordHead(std::string_view message)
{
    if (message.size() < kLogEventStart.size() + kLogEventEnd.size() ||
        message.substr(0, kLogEventStart.size()) != kLogEventStart ||
        message.substr(message.size() - kLogEventEnd.size()) != kLogEventEnd)
        return 0;
    std::string_view record = message.substr(kLogEventStart.size());
    const std::size_t logger = startsWithOneOf(record, kLoggers);
    if (logger == 0)
        return 0;
    record.remove_prefix(logger);
    const std::size_t level = startsWithOneOf(record, kLevels);
    if (level == 0 || record.size() - level < kTime.size())
        return 0;
    record.remove_prefix(level);
    for (std::size_t i = 0; i < kTime.size(); ++i) {
        const bool digit = record[i] >= '0' && record[i] <= '9';
        if (kTime[i] == '9' ? !digit : record[i] != kTime[i])
            return 0;
    }
    return kLogEventStart.size() + logger + level + kTime.size();
}

} // namespace

LogHead::LogHead(const std::string& message, std::size_t limit)
    : LogHead(message.data(), message.size(), limit)
{
}

LogHead::LogHead(const std::string& message, Kind kind, std::size_t limit)
    : m_size(message.size())
    , m_isWithheld(kind == Kind::Json && !isJsonText(message))
{
    if (!m_isWithheld)
        *this = LogHead(message, limit);
}

LogHead::LogHead(const char* data, std::size_t size, std::size_t limit)
    : m_size(size)
{
    // One byte past the limit tells whether the masked message goes on.
    const std::size_t want = limit == std::string::npos ? limit : limit + 1;
    const std::string_view message(data, size);
    // A relayed record keeps its own head: the masking starts after it and
    // reads the record as the line it is.
    const std::size_t head = relayedRecordHead(message);
    if (head == 0) {
        m_text = hideSecretInfoHead(message, want);
    } else if (const std::optional<std::string> masked =
                   hideRecordSecrets(message.substr(head, size - head - kLogEventEnd.size()))) {
        m_text.assign(data, head);
        m_text += *masked;
        m_text += kLogEventEnd;
    } else {
        m_text.assign(data, std::min(size, want));
    }
    if (m_text.size() > limit) {
        m_text.resize(limit);
        m_isCut = true;
    }
}

std::ostream& operator<<(std::ostream& out, const LogHead& head)
{
    if (head.m_isWithheld)
        return out << "(a text that is not JSON, " << head.m_size << " bytes)";
    out << head.m_text;
    if (head.m_isCut)
        out << "... (" << head.m_size << " bytes in all)";
    return out;
}

} // namespace HV
