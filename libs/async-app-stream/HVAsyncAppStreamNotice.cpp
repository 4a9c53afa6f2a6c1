/*
 * Makes a notice payload by prefixing kNoticeMarker to text, and recovers the text only from
 * payloads that start with that marker.
 */
#include "HVAsyncAppStreamNotice.h"

#include <cstring>

namespace HV {
namespace Async {
namespace AppStream {

std::string noticePayload(const std::string& text)
{
    return kNoticeMarker + text;
}

boost::optional<std::string> noticeText(const std::string& payload)
{
    const std::size_t length = std::strlen(kNoticeMarker);
    // A payload shorter than the marker compares unequal and gives none.
    if (payload.compare(0, length, kNoticeMarker) != 0)
        return boost::none;
    return payload.substr(length);
}

} // namespace AppStream
} // namespace Async
} // namespace HV
