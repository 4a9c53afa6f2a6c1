/*
 * Sets budget's marks at kLargeBacklog and zero; when the change callback reports false,
 * malloc_trim(0) gives freed heap back.
 */
#include "HVMemoryRelease.h"

#include "HVSimpleLogger.h"

#include <malloc.h>

namespace HV {

void releaseMemoryAfterLargeBacklog(Async::Budget& budget)
{
    budget.setMarks({kLargeBacklog, Async::Budget::Bound().count}, {0, 0});
    budget.onChange([](bool isLarge) {
        if (isLarge)
            return;
        HV_TRACE_ENTRY_FREE(isLarge);
        ::malloc_trim(0);
    });
}

} // namespace HV
