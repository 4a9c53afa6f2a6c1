/*
 * Keeps a mutex-guarded set of registered control pointers. Messages from a page leave through
 * produce to the subscribed consumers, and each consumed message is handed to every registered
 * control under that same mutex.
 */
#include "HVIEAPIManager.h"

#include "HVIEAPI.h"
#include "HVSimpleLogger.h"

namespace HV {

void IEAPIManager::addAPI(IEAPI* api)
{
    HV_TRACE_ENTRY(static_cast<const void*>(api));
    std::lock_guard<std::mutex> lock(m_mutex);
    // Being a set, registering the same pointer twice keeps one entry, and removing an absent one
    // does nothing.
    m_apis.insert(api);
}

void IEAPIManager::removeAPI(IEAPI* api)
{
    HV_TRACE_ENTRY(static_cast<const void*>(api));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_apis.erase(api);
}

bool IEAPIManager::sendMessageToService(std::shared_ptr<ChannelMessage> message)
{
    HV_TRACE_ENTRY(static_cast<const void*>(message.get()));
    produce(message);
    return true;
}

bool IEAPIManager::sendMessageToPage(std::shared_ptr<ChannelMessage> message)
{
    HV_TRACE_ENTRY(static_cast<const void*>(message.get()));
    foreach([&message](IEAPI* api) {
        HV_TRACE_ENTRY_FREE(static_cast<const void*>(api));
        api->sendMessageToPage(message);
    });
    return true;
}

void IEAPIManager::foreach(const std::function<void(IEAPI*)>& function)
{
    HV_TRACE_ENTRY();
    // The callback runs with m_mutex held, so it must not call addAPI, removeAPI or foreach on
    // this manager: a std::mutex is not recursive.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (IEAPI* api : m_apis)
        function(api);
}

void IEAPIManager::consume(const std::shared_ptr<ChannelMessage>& data)
{
    HV_TRACE_ENTRY(static_cast<const void*>(data.get()));
    sendMessageToPage(data);
}

void IEAPIManager::unload()
{
    clearConsumers();
}

} // namespace HV
