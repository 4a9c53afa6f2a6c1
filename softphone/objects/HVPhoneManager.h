#pragma once

#include "HVEngine.h"
#include "HVEnvironmentManager.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <functional>
#include <string>
#include <unordered_map>

namespace HV {

namespace API {
class Phone;
}

// The phones of one engine environment, one per client context id (compared
// exactly). A phone lives as long as its manager. Main event loop only.
class PhoneManager : public boost::enable_shared_from_this<PhoneManager> {
public:
    explicit PhoneManager(Engine::Type engineType);

    // The phone of the context, made on first use with the environment of
    // this manager's engine kind from the process-wide environment manager.
    boost::shared_ptr<API::Phone> phone(const std::string& id);
    // The same, made on first use with env, the environment that owns this
    // manager.
    boost::shared_ptr<API::Phone> phone(const std::string& id, const EnvironmentManager::Environment& env);

    // Calls function once for each phone, in no defined order; function must
    // not add phones.
    void foreach(std::function<void(boost::shared_ptr<API::Phone>)> function) const;

private:
    std::unordered_map<std::string, boost::shared_ptr<API::Phone>> m_phones;
    Engine::Type m_engineType;
};

} // namespace HV
