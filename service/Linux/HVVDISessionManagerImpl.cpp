/*
 * Supplies the Linux client factories in a fixed order (predefined client, then ICA, then VMWare);
 * each call of a factory makes a new client owned by a std::shared_ptr.
 */
#include "HVICAClient.h"
#include "HVPredefinedClient.h"
#include "HVSimpleLogger.h"
#include "HVVDISessionManager.h"
#include "HVVMWareClient.h"

namespace HV {

std::vector<VDISessionManager::ClientFactory> VDISessionManager::clientsFactory()
{
    HV_TRACE_ENTRY_FREE();
    return {
        []() -> std::shared_ptr<VDIClient> { return std::make_shared<PredefinedClient>(); },
        []() -> std::shared_ptr<VDIClient> { return std::make_shared<ICAClient>(); },
        []() -> std::shared_ptr<VDIClient> { return std::make_shared<VMWareClient>(); },
    };
}

} // namespace HV
