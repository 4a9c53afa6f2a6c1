#pragma once

#include <chrono>
#include <functional>

namespace HV::Test {

using Clock = std::chrono::steady_clock;

// How many times slower than the machines the tests' waits were set for this
// one runs (an emulated one): HV_TEST_TIME_SCALE, a whole number, as CTest's
// time-outs take it; 1 when it is unset or not such a number. It lengthens
// what a test waits for a condition, a child, a peer or a read (the helpers
// here scale the time they are given), never a bound the test judges the
// product by.
unsigned timeScale();
// timeout times timeScale().
std::chrono::milliseconds scaled(std::chrono::milliseconds timeout);
// The deadline of a wait of timeout (scaled) from now.
Clock::time_point deadlineAfter(std::chrono::milliseconds timeout);

// Polls condition until it holds (true) or the timeout (scaled) has passed
// (false), every 10 ms, or after as long as the last check took when that was
// longer.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(60));

} // namespace HV::Test
