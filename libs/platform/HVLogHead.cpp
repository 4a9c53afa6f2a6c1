#include "HVLogHead.h"

#include "HVPlatform.h"

namespace HV {

LogHead::LogHead(const std::string& message, std::size_t limit)
    : LogHead(message.data(), message.size(), limit)
{
}

LogHead::LogHead(const char* data, std::size_t size, std::size_t limit)
    : m_text(hideSecretInfoHead(std::string_view(data, size), limit == std::string::npos ? limit : limit + 1))
    , m_size(size)
{
    // One byte past the limit tells whether the masked message goes on.
    if (m_text.size() > limit) {
        m_text.resize(limit);
        m_isCut = true;
    }
}

std::ostream& operator<<(std::ostream& out, const LogHead& head)
{
    out << head.m_text;
    if (head.m_isCut)
        out << "... (" << head.m_size << " bytes in all)";
    return out;
}

} // namespace HV
