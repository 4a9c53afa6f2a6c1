// HalvoSoftphoneSupervisor: starts the suite and keeps it running, one
// instance per user.

#include "HVSupervisor.h"
#include "Linux/HVPlatformImpl.h"

int main(int argc, char** argv)
{
    HV::Platform::keepProgramName();
    HV::Platform::raiseDescriptorLimit();
    return HV::__hv_main(argc, argv);
}
