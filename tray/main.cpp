// HalvoSoftphoneTray: the service's state as an icon in the desktop's status
// area, and the collect-logs command. Its parent starts it with three pipes as
// its standard streams; the end of the parent is the end of the tray.

#include "HVTrayProgram.h"
#include "Linux/HVPlatformImpl.h"

#include <signal.h>

int main(int argc, char** argv)
{
    HV::Platform::keepProgramName();
    HV::Platform::raiseDescriptorLimit();
    ::signal(SIGPIPE, SIG_IGN);
    return HV::runTrayProgram(argc, argv);
}
