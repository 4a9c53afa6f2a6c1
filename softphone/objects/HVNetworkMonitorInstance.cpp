/*
 * Hands out the process-wide network monitor as a raw pointer.
 */
#include "HVNetworkMonitorInstance.h"

#include "HVSingleton.h"

HV::Network::Monitor* networkMonitor()
{
    return HV::Util::Singleton<HV::Network::Monitor>::instance().get();
}
