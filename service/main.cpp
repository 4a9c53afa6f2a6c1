// HalvoSoftphoneService: the WebSocket endpoint of the pages and the relay to
// their engines. Its parent starts it with three pipes as its standard
// streams; the end of the parent is the end of the service.

#include "HVService.h"

#include <signal.h>

int main(int, char**)
{
    ::signal(SIGPIPE, SIG_IGN);
    return HV::runServiceProgram();
}
