// HalvoSoftphone: the engine. Its parent starts it without arguments and talks
// to it over three pipes; closing the input pipe ends it.

#include "HVRequestLoop.h"
#include "Linux/HVPlatformImpl.h"

#include <malloc.h>
#include <signal.h>

int main()
{
    HV::Platform::keepProgramName();
    HV::Platform::raiseDescriptorLimit();
    // Few threads allocate, and little: two heaps instead of one per thread
    // keep the resident memory down without a lock bottleneck.
    ::mallopt(M_ARENA_MAX, 2);
    // pjsip gives every SIP message it sends a 64 KiB buffer of its own (the
    // largest datagram), of which a few hundred bytes are written: blocks that
    // large are mapped and unmapped on their own, so the untouched rest never
    // becomes resident and a freed one goes back at once, instead of leaving
    // holes in the heaps.
    ::mallopt(M_MMAP_THRESHOLD, 32 * 1024);
    ::signal(SIGPIPE, SIG_IGN);
    return runEngine();
}
