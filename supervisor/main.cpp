// HalvoSoftphoneSupervisor: starts the suite and keeps it running, one
// instance per user.

#include "HVSupervisor.h"

int main(int argc, char** argv)
{
    return HV::__hv_main(argc, argv);
}
