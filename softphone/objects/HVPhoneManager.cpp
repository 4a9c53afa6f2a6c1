/*
 * Keeps one shared phone per context id, made on the first lookup and returned unchanged
 * afterwards. The one-argument phone fetches the process-wide environment of this manager's engine
 * kind and hands it to the two-argument form.
 */
#include "HVPhoneManager.h"

#include "HVPhoneAPI.h"
#include "HVSimpleLogger.h"

#include <boost/make_shared.hpp>

namespace HV {

PhoneManager::PhoneManager(Engine::Type engineType) : m_engineType(engineType)
{
    HV_TRACE_ENTRY(engineType);
}

boost::shared_ptr<API::Phone> PhoneManager::phone(const std::string& id)
{
    HV_TRACE_ENTRY(id);
    if (m_phones.count(id) == 0)
        return phone(id, EnvironmentManager::instance()->environment(m_engineType));
    return m_phones.at(id);
}

boost::shared_ptr<API::Phone> PhoneManager::phone(const std::string& id, const EnvironmentManager::Environment& env)
{
    HV_TRACE_ENTRY(id);
    // Once a phone exists for an id, a later call with another env still returns the phone made
    // first.
    if (m_phones.count(id) == 0)
        m_phones.emplace(id, boost::make_shared<API::Phone>(id, env));
    return m_phones.at(id);
}

void PhoneManager::foreach(std::function<void(boost::shared_ptr<API::Phone>)> function) const
{
    HV_TRACE_ENTRY();
    for (const auto& entry : m_phones) {
        const boost::shared_ptr<API::Phone> phone = entry.second;
        function(phone);
    }
}

} // namespace HV
