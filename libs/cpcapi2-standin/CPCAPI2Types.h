#pragma once

// Texts and lists of the SIP SDK's interface.

#include <string>
#include <vector>

namespace cpc {

using string = std::string;
template <typename T>
using vector = std::vector<T>;

} // namespace cpc
