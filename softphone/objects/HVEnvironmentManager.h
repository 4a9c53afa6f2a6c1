#pragma once

#include "HVEngine.h"
#include "HVResult.h"
#include "HVVariant.h"

#include <boost/shared_ptr.hpp>

#include <functional>
#include <map>
#include <string>

namespace HV {

class AccountManager;
class CallManager;
class DeviceManager;
class PhoneManager;

// One environment per engine kind: the engine with its account, call, device
// and phone managers. Everything but the registration and the installation of
// the callbacks builder runs on the main event loop thread.
class EnvironmentManager {
public:
    // A value: copies share the same five objects.
    struct Environment {
        boost::shared_ptr<AccountManager> m_accountManager;
        boost::shared_ptr<CallManager> m_callManager;
        boost::shared_ptr<DeviceManager> m_deviceManager;
        boost::shared_ptr<PhoneManager> m_phoneManager;
        boost::shared_ptr<Engine> m_engine;

        // Starts the engine unless it is valid already; when that leaves it
        // valid, initialises the account, call and device managers, once.
        void activate(const std::map<std::string, Variant>& options);
    };

    // Makes the engine of a kind with its callback set.
    using Factory = std::function<boost::shared_ptr<Engine>(Engine::Callbacks)>;
    using CallbacksBuilder = std::function<Engine::Callbacks(Environment&)>;

    static boost::shared_ptr<EnvironmentManager> instance();

    // The factories by kind, filled by the engines' static registration.
    static std::map<Engine::Type, Factory>& registry();
    // The kinds by name: "pjsip", "counterpath", and any a test adds.
    static std::map<std::string, Engine::Type>& names();
    // A second registration of a kind replaces the first.
    static void registerEngine(Engine::Type type, Factory factory);
    // Also maps name (compared exactly) to type.
    static void registerEngine(const std::string& name, Engine::Type type, Factory factory);

    void setCallbacksBuilder(CallbacksBuilder builder);

    // The environment of the named engine, made on first use; status 2 for a
    // name that is unknown or has no factory.
    Result<Environment> environment(const std::string& engineName);
    // The stored environment of the kind, made on first use; throws
    // std::runtime_error when the kind has no factory. The entry keeps its
    // address until destroy.
    Environment& environment(Engine::Type type);
    // Builds the callback set for env and calls the kind's factory.
    boost::shared_ptr<Engine> createEngine(Engine::Type type, Environment& env);

    // At shut-down: per kind, in type order, the account manager's destroy,
    // the engine's destroy, then the call manager's destroy; then forgets all
    // environments.
    void destroy();

private:
    std::map<Engine::Type, Environment> m_environments;
    CallbacksBuilder m_callbacksBuilder;
};

} // namespace HV
