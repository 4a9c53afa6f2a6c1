#pragma once

#include "HVAsyncBudget.h"

#include <cstddef>

namespace HV {

// The C library keeps freed small blocks for itself: after a large backlog
// the service would stay as large as it. Once budget has held more than
// kLargeBacklog bytes and is empty again, what was freed is given back to the
// system.
constexpr std::size_t kLargeBacklog = 1024 * 1024;
void releaseMemoryAfterLargeBacklog(Async::Budget& budget);

} // namespace HV
