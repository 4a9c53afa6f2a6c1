#pragma once

#include <chrono>
#include <functional>

namespace HV::Test {

// Polls condition until it holds (true) or the timeout has passed (false),
// every 10 ms, or after as long as the last check took when that was longer.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(60));

} // namespace HV::Test
