#include "HVLogHead.h"

#include "HVPlatform.h"

namespace HV {

LogHead::LogHead(const std::string& message, std::size_t limit)
    : m_text(hideSecretInfo(message))
    , m_size(message.size())
{
    // Masked first, then cut: a cut can never split what the masking needs
    // to see whole (a value, a URL's user information).
    if (m_text.size() > limit) {
        m_text.resize(limit);
        m_isCut = true;
    }
}

LogHead::LogHead(const char* data, std::size_t size, std::size_t limit)
    : LogHead(std::string(data, size), limit)
{
}

std::ostream& operator<<(std::ostream& out, const LogHead& head)
{
    out << head.m_text;
    if (head.m_isCut)
        out << "... (" << head.m_size << " bytes in all)";
    return out;
}

} // namespace HV
