#pragma once

#include "HVServiceTestSupport.h"

namespace HV::Test {

// Whether this program runs in a network namespace of its own, entered before
// main() starts a thread. Every test program that includes this header runs
// there, so that port 8083 is its own; its tests fail when this is false.
inline const bool g_privateNetwork = enterPrivateNetwork();

} // namespace HV::Test
