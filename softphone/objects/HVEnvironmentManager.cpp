/*
 * Keeps one environment per engine kind. Engines register factories by kind, optionally with a
 * name. environment(name) maps the name to a kind, then returns the stored environment or builds
 * one: first the four managers, then the engine, made from the callback set that the builder
 * derives from the stored entry. setCallbacksBuilder must therefore run before the first
 * environment is built. activate starts the engine and then initialises the managers, and destroy
 * tears everything down.
 */
#include "HVEnvironmentManager.h"

#include "HVAccountManager.h"
#include "HVCallManager.h"
#include "HVDeviceManager.h"
#include "HVPhoneManager.h"
#include "HVSimpleLogger.h"
#include "HVSingleton.h"

#include <stdexcept>

namespace HV {

void EnvironmentManager::Environment::activate(const std::map<std::string, Variant>& options)
{
    HV_TRACE_ENTRY();
    // A valid engine means an earlier activate already initialised the managers, so the options of
    // any later call are ignored.
    if (m_engine->isValid())
        return;
    m_engine->init(options);
    if (!m_engine->isValid())
        return;
    // The device manager comes last: its init reads the device list, which needs the running
    // engine and its subscription to endpoint changes.
    m_accountManager->init(*this);
    m_callManager->init(*this);
    m_deviceManager->init(*this);
}

boost::shared_ptr<EnvironmentManager> EnvironmentManager::instance()
{
    return Util::Singleton<EnvironmentManager>::instance();
}

std::map<Engine::Type, EnvironmentManager::Factory>& EnvironmentManager::registry()
{
    // As a function-local static, the map exists before its first use, even when an engine
    // registers from another file's static initialiser.
    static std::map<Engine::Type, Factory> factories;
    return factories;
}

std::map<std::string, Engine::Type>& EnvironmentManager::names()
{
    static std::map<std::string, Engine::Type> kinds{{"pjsip", Engine::PJSIP}, {"counterpath", Engine::CounterPath}};
    return kinds;
}

void EnvironmentManager::registerEngine(Engine::Type type, Factory factory)
{
    registry()[type] = std::move(factory);
}

void EnvironmentManager::registerEngine(const std::string& name, Engine::Type type, Factory factory)
{
    // A name registered twice maps to the last type given.
    names()[name] = type;
    registerEngine(type, std::move(factory));
}

void EnvironmentManager::setCallbacksBuilder(CallbacksBuilder builder)
{
    m_callbacksBuilder = std::move(builder);
}

Result<EnvironmentManager::Environment> EnvironmentManager::environment(const std::string& engineName)
{
    HV_TRACE_ENTRY(engineName);
    Result<Environment> result;
    const auto kind = names().find(engineName);
    // A name can be known without a factory, for example "counterpath" when only pjsip registered;
    // it yields UnknownEngine here instead of the throw from environment(type).
    if (kind == names().end() || registry().count(kind->second) == 0) {
        result = Status(Status::Code::UnknownEngine);
        return result;
    }
    result = environment(kind->second);
    return result;
}

EnvironmentManager::Environment& EnvironmentManager::environment(Engine::Type type)
{
    HV_TRACE_ENTRY(type);
    const auto found = m_environments.find(type);
    if (found != m_environments.end())
        return found->second;

    // The entry is stored before the engine is made, so the builder gets the stored environment; a
    // std::map node keeps its address while other kinds are added.
    Environment& env = m_environments[type];
    env.m_accountManager.reset(new AccountManager());
    env.m_callManager.reset(new CallManager());
    env.m_deviceManager.reset(new DeviceManager());
    env.m_phoneManager.reset(new PhoneManager(type));
    try {
        env.m_engine = createEngine(type, env);
    } catch (...) {
        // No entry without an engine stays behind to be handed out later.
        m_environments.erase(type);
        throw;
    }
    if (!env.m_engine) {
        m_environments.erase(type);
        throw std::runtime_error("Specified engine is not created");
    }
    return env;
}

boost::shared_ptr<Engine> EnvironmentManager::createEngine(Engine::Type type, Environment& env)
{
    HV_TRACE_ENTRY(type);
    const auto factory = registry().find(type);
    if (factory == registry().end())
        throw std::runtime_error("Specified engine is not registered");
    // An unset callbacks builder would throw std::bad_function_call here.
    return factory->second(m_callbacksBuilder(env));
}

void EnvironmentManager::destroy()
{
    HV_TRACE_ENTRY();
    for (const auto& entry : m_environments) {
        // The copy holds the five objects while their destroy calls run.
        const Environment env = entry.second;
        env.m_accountManager->destroy();
        env.m_engine->destroy();
        env.m_callManager->destroy();
    }
    // Objects still held elsewhere, such as the managers and engine that phones keep, outlive this
    // clear.
    m_environments.clear();
}

} // namespace HV
