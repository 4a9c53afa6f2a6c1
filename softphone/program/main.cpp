// HalvoSoftphone: the engine. Its parent starts it without arguments and talks
// to it over three pipes; closing the input pipe ends it.

#include "HVRequestLoop.h"

#include <signal.h>

int main()
{
    ::signal(SIGPIPE, SIG_IGN);
    return runEngine();
}
