#include "HVLogHead.h"

#include "HVMasking.h"

#include <optional>

namespace HV {
namespace {

// How the engine writes a "log" event: its one datum, the record, is a JSON
// string between these.
constexpr std::string_view kLogEventStart = R"({"event":{"data":[")";
constexpr std::string_view kLogEventEnd = R"("],"name":"log","objectId":"softphone"}})";

bool isLogEvent(std::string_view message)
{
    return message.size() >= kLogEventStart.size() + kLogEventEnd.size() &&
           message.substr(0, kLogEventStart.size()) == kLogEventStart &&
           message.substr(message.size() - kLogEventEnd.size()) == kLogEventEnd;
}

} // namespace

LogHead::LogHead(std::string_view message, std::size_t limit)
    : LogHead(message, Kind::Text, limit)
{
}

LogHead::LogHead(const char* data, std::size_t size, std::size_t limit)
    : LogHead(std::string_view(data, size), Kind::Text, limit)
{
}

LogHead::LogHead(std::string_view message, Kind kind, std::size_t limit)
    : m_size(message.size())
{
    // One byte past the limit tells whether the masked message goes on.
    const std::size_t want = limit == std::string::npos ? limit : limit + 1;
    if (kind == Kind::Text || kind == Kind::Program) {
        // Only the part the head needs, masked as a text cut short there.
        m_isCut = message.size() > want;
        m_text = hideSecretInfo(message.substr(0, want), m_isCut);
    } else if (kind == Kind::Engine && isLogEvent(message)) {
        m_isWithheld = !isJsonText(message);
        const std::string_view record =
            message.substr(kLogEventStart.size(), message.size() - kLogEventStart.size() - kLogEventEnd.size());
        if (const std::optional<std::string> masked = m_isWithheld ? std::nullopt : hideRecordSecrets(record)) {
            m_text.assign(kLogEventStart);
            m_text += *masked;
            m_text += kLogEventEnd;
        } else if (!m_isWithheld) {
            m_text.assign(message.substr(0, want));
        }
    } else if (std::optional<std::string> masked = maskedJson(message, want)) {
        m_text = std::move(*masked);
    } else {
        m_isWithheld = true;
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
