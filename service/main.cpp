// HalvoSoftphoneService: the WebSocket endpoint of the pages and the relay to
// their engines. Its parent starts it with three pipes as its standard
// streams; the end of the parent is the end of the service.

#include "HVService.h"
#include "Linux/HVPlatformImpl.h"

#include <signal.h>

int main(int, char**)
{
    HV::Platform::keepProgramName();
    HV::Platform::raiseDescriptorLimit();
    ::signal(SIGPIPE, SIG_IGN);
    return HV::runServiceProgram();
}
