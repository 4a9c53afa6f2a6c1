#pragma once

#include <boost/optional.hpp>

#include <string>

namespace HV {
namespace Async {
namespace AppStream {

// A child's notice to its parent on its error pipe, which otherwise carries
// the version the child asks to be restarted with: one frame whose payload is
// kNoticeMarker, then the notice's text. A version name (major.minor.patch,
// digits only) never starts with the marker, so a parent never takes a
// notice for a version.
constexpr const char* kNoticeMarker = "notice: ";

// The payload of a frame that carries text as a notice.
std::string noticePayload(const std::string& text);
// The text of a notice; none when payload is no notice.
boost::optional<std::string> noticeText(const std::string& payload);

} // namespace AppStream
} // namespace Async
} // namespace HV
