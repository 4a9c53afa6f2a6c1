/*
 * Tests how the environment manager turns registered engine factories, looked up by name and type,
 * into environments whose engine and managers are shared between lookups of the same kind. It also
 * covers how unknown names are refused, how activation starts an engine, and how destroy tears
 * everything down. NamedEngine writes its creation and destruction to a log shared with the
 * fixture, so tests can check how often a factory ran and in what order engines went away. The
 * fixture installs the callbacks builder in SetUp, makes every manager call through onLoop, and
 * destroys the manager in TearDown.
 */
#include "HVAccountAPI.h"
#include "HVAccountManager.h"
#include "HVCallManager.h"
#include "HVCore.h"
#include "HVEnvironmentManager.h"
#include "HVScriptedEngine.h"
#include "HVToyFace.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using HV::Engine;
using HV::EnvironmentManager;
using HV::Test::ScriptedEngine;
using toy::onLoop;
using Lines = std::vector<std::string>;

// A scripted engine that notes its creation and its destroy in a shared log.
class NamedEngine : public ScriptedEngine {
public:
    // Logs its creation, so a test can count how often the factory ran.
    NamedEngine(Engine::Callbacks callbacks, std::string name, std::shared_ptr<Lines> log)
        : ScriptedEngine(std::move(callbacks)), m_name(std::move(name)), m_log(std::move(log))
    {
        m_log->push_back("create " + m_name);
    }
    // Logs before the base destroy, so the log shows the destroy order among engines.
    void destroy() override
    {
        m_log->push_back("destroy " + m_name);
        ScriptedEngine::destroy();
    }

private:
    std::string m_name;
    std::shared_ptr<Lines> m_log;
};

class EnvironmentManagerTest : public ::testing::Test {
protected:
    // Set before any test looks up an environment.
    void SetUp() override { m_manager->setCallbacksBuilder(getCallbacks); }
    // Destroy runs on the loop, like every other manager call here.
    void TearDown() override { onLoop([this] { m_manager->destroy(); }); }

    // Registers a named engine under name and type.
    void registerNamed(const std::string& name, Engine::Type type)
    {
        // The factory goes to a static registration, so it captures its own share of the log
        // rather than this fixture.
        const std::shared_ptr<Lines> log = m_log;
        EnvironmentManager::registerEngine(name, type, [name, log](Engine::Callbacks callbacks) {
            return boost::shared_ptr<Engine>(boost::make_shared<NamedEngine>(callbacks, name, log));
        });
    }

    HV::Result<EnvironmentManager::Environment> environment(const std::string& name)
    {
        return onLoop([&] { return m_manager->environment(name); });
    }

    static ScriptedEngine& engineOf(const EnvironmentManager::Environment& env)
    {
        // dynamic_cast to a reference throws std::bad_cast if the engine is not a ScriptedEngine.
        return dynamic_cast<ScriptedEngine&>(*env.m_engine);
    }

    boost::shared_ptr<EnvironmentManager> m_manager = boost::make_shared<EnvironmentManager>();
    std::shared_ptr<Lines> m_log = std::make_shared<Lines>();
};

TEST_F(EnvironmentManagerTest, OneEnvironmentPerKindSharesItsObjects)
{
    registerNamed("scripted", static_cast<Engine::Type>(7));
    const HV::Result<EnvironmentManager::Environment> first = environment("scripted");
    const HV::Result<EnvironmentManager::Environment> second = environment("scripted");
    ASSERT_TRUE(first.status().isSuccess());
    const EnvironmentManager::Environment& a = first.get();
    const EnvironmentManager::Environment& b = second.get();
    EXPECT_TRUE(a.m_accountManager && a.m_callManager && a.m_deviceManager && a.m_phoneManager && a.m_engine);
    EXPECT_EQ(a.m_accountManager, b.m_accountManager);
    EXPECT_EQ(a.m_callManager, b.m_callManager);
    EXPECT_EQ(a.m_deviceManager, b.m_deviceManager);
    EXPECT_EQ(a.m_phoneManager, b.m_phoneManager);
    EXPECT_EQ(a.m_engine, b.m_engine);
    // Two lookups but one factory run: the second lookup reuses the first environment.
    EXPECT_EQ(*m_log, (Lines{"create scripted"}));
}

TEST_F(EnvironmentManagerTest, NamesAreExactAndNeedAFactory)
{
    registerNamed("scripted", static_cast<Engine::Type>(7));
    // A name mapped to a type with no factory fails in the same way as an unknown name.
    EnvironmentManager::names()["orphan"] = static_cast<Engine::Type>(9);
    // Names must match exactly: case variants, the empty name and an unregistered name all fail.
    for (const char* name : {"SCRIPTED", "Scripted", "", "orphan", "sip"}) {
        SCOPED_TRACE(name);
        const HV::Result<EnvironmentManager::Environment> result = environment(name);
        EXPECT_EQ(result.status().code(), HV::Status::Code::UnknownEngine);
        EXPECT_EQ(result.status().what(), "SIP Engine is unknown");
        EXPECT_EQ(result.status().details(), "");
        EXPECT_FALSE(result.hasElement());
    }
    // No factory ran for any of the failing names.
    EXPECT_TRUE(m_log->empty());
    // When asked directly for the type that has no factory, the manager throws instead of
    // returning a status.
    EXPECT_THROW(onLoop([this] { m_manager->environment(static_cast<Engine::Type>(9)); }), std::runtime_error);
}

TEST_F(EnvironmentManagerTest, BothKindsRunSideBySideAndAreDestroyedInTypeOrder)
{
    registerNamed("counterpath", Engine::CounterPath);
    registerNamed("pjsip", Engine::PJSIP);
    const HV::Result<EnvironmentManager::Environment> counterpath = environment("counterpath");
    const HV::Result<EnvironmentManager::Environment> pjsip = environment("pjsip");
    ASSERT_TRUE(counterpath.status().isSuccess() && pjsip.status().isSuccess());
    // Different types get separate engines and managers.
    EXPECT_NE(counterpath.get().m_engine, pjsip.get().m_engine);
    EXPECT_NE(counterpath.get().m_accountManager, pjsip.get().m_accountManager);
    onLoop([&] {
        EnvironmentManager::Environment env = counterpath.get();
        // Activation makes each engine valid.
        env.activate({});
        env = pjsip.get();
        env.activate({});
    });
    EXPECT_TRUE(counterpath.get().m_engine->isValid() && pjsip.get().m_engine->isValid());

    onLoop([this] { m_manager->destroy(); });
    // The log shows pjsip's engine destroyed before counterpath's, even though counterpath's was
    // created first.
    EXPECT_EQ(*m_log, (Lines{"create counterpath", "create pjsip", "destroy pjsip", "destroy counterpath"}));
    EXPECT_FALSE(counterpath.get().m_engine->isValid());
    EXPECT_FALSE(pjsip.get().m_engine->isValid());
    // The table is empty: a later destroy does nothing.
    onLoop([this] { m_manager->destroy(); });
    EXPECT_EQ(m_log->size(), 4u);
}

TEST_F(EnvironmentManagerTest, ActivationStartsTheEngineAndTheManagersOnce)
{
    registerNamed("scripted", static_cast<Engine::Type>(7));
    EnvironmentManager::Environment env = environment("scripted").get();
    ScriptedEngine& engine = engineOf(env);
    // Creates an account of context "ctx" and answers the status code of its registration.
    const auto registerAccount = [&env] {
        return onLoop([&env] {
            const HV::Result<boost::shared_ptr<HV::Account>> account =
                env.m_accountManager->account("ctx", HV::Options::Account());
            return env.m_accountManager->registerAccount(*account.get()).code();
        });
    };

    // A failed start leaves the managers without an engine.
    engine.setStartsValid(false);
    // The engine starts invalid, so this activation fails.
    onLoop([&env] { env.activate({}); });
    EXPECT_FALSE(engine.isValid());
    EXPECT_EQ(registerAccount(), HV::Status::Code::EngineNotInitialized);

    // The next activation tries again; then the engine is valid and stays so.
    engine.setStartsValid(true);
    // The retry succeeds; the third activation, with the engine already valid, starts nothing.
    onLoop([&env] { env.activate({{"a", HV::Variant(true)}}); });
    onLoop([&env] { env.activate({}); });
    EXPECT_TRUE(engine.isValid());
    EXPECT_EQ(registerAccount(), HV::Status::Code::Success);
    // There is one initialize per start attempt and refreshDevices only after the successful one,
    // followed by the account calls.
    EXPECT_EQ(engine.operations(),
              (Lines{"initialize 0", "initialize 1", "refreshDevices", "createAccount @", "registerAccount 1"}));
}

TEST_F(EnvironmentManagerTest, AFactoryThatThrowsLeavesNoEnvironmentBehind)
{
    const Engine::Type type = static_cast<Engine::Type>(8);
    EnvironmentManager::registerEngine("brittle", type, [](Engine::Callbacks) -> boost::shared_ptr<Engine> {
        throw std::runtime_error("no engine today");
    });
    // The factory's exception comes out of the lookup.
    EXPECT_THROW(environment("brittle"), std::runtime_error);

    // Registering the same name and type again replaces the factory, and the lookup then builds a
    // new environment, so the failed lookup left nothing cached.
    registerNamed("brittle", type);
    const HV::Result<EnvironmentManager::Environment> env = environment("brittle");
    ASSERT_TRUE(env.status().isSuccess());
    EXPECT_TRUE(env.get().m_engine);
    EXPECT_EQ(*m_log, (Lines{"create brittle"}));
}

} // namespace
