// HalvoSoftphone: the engine. Its parent starts it without arguments and talks
// to it over three pipes; closing the input pipe ends it.

#include "HVRequestLoop.h"

#include <malloc.h>
#include <signal.h>

int main()
{
    // Few threads allocate, and little: two heaps instead of one per thread
    // keep the resident memory down without a lock bottleneck.
    ::mallopt(M_ARENA_MAX, 2);
    ::signal(SIGPIPE, SIG_IGN);
    return runEngine();
}
