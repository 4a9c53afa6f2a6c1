#pragma once

#include <chrono>
#include <functional>

namespace HV::Test {

// Polls condition until it holds (true) or the timeout has passed (false).
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(60));

} // namespace HV::Test
