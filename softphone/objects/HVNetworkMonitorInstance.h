#pragma once

#include "HVNetworkMonitor.h"

// The process-wide network monitor, made on first use (first on the main
// thread at start-up); it lives until the process ends.
HV::Network::Monitor* networkMonitor();
