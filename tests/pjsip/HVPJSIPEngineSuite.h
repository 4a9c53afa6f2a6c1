#pragma once

// The common ground of the PJSIP engine's peer tests: a private PulseAudio
// daemon with two playback sinks and a sine microphone, kamailio as
// registrar with three users (also over TLS, its CA the only trusted root), and one engine (one pjsua) for the whole
// program, as in the engine process, working in a folder of the program's
// own. Every report of the engine lands in events().

#include "HVEngineEvents.h"
#include "HVPJSIPEngine.h"
#include "HVPulseAudioFixture.h"
#include "HVTestFiles.h"
#include "HVTestKamailio.h"
#include "HVTestSipp.h"
#include "HVTestTempDir.h"
#include "HVTestWait.h"

#include <gtest/gtest.h>
#include <log4cplus/fileappender.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>

#include <pjsua-lib/pjsua.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace HV::Test {

inline const SipUser kAlice{"alice", "alice-secret"};
inline const SipUser kBob{"bob", "bob-secret"};
inline const SipUser kCarol{"carol", "carol-secret"};
inline constexpr unsigned kFarEndTone = 440;
inline constexpr unsigned kMicrophoneTone = 1000;

// The daemon's devices: "Speakers" (sink speakers, the default), "USB
// Headset" (sink headset) and a sine source as the default microphone.
struct PJSIPEngineSound {
    static std::vector<std::string> lines()
    {
        return {"load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers",
                "load-module module-null-sink sink_name=headset sink_properties='device.description=\"USB Headset\"'",
                "load-module module-sine-source source_name=mic frequency=" + std::to_string(kMicrophoneTone) +
                    " rate=16000",
                "set-default-sink speakers", "set-default-source mic"};
    }
};

inline Options::Account account(const SipUser& user, Options::Transport::Protocol protocol, const std::string& proxy)
{
    Options::Account options;
    options.m_username = user.user;
    options.m_password = user.password;
    options.m_domain = user.domain;
    options.m_proxy = proxy;
    options.m_protocol = protocol;
    return options;
}

// A scenario under tests/pjsip/sipp/.
inline std::string pjsipScenario(const std::string& name)
{
    return testsSourceDir() + "/pjsip/sipp/" + name;
}

class PJSIPEngineSuite : public PulseAudioSuite<PJSIPEngineSound> {
protected:
    static void SetUpTestSuite()
    {
        PulseAudioSuite::SetUpTestSuite();
        if (::testing::Test::HasFatalFailure())
            return;
        // HV_TEST_PJSIP_LOG=<file> keeps pjsip's own log of the run.
        if (const char* path = std::getenv("HV_TEST_PJSIP_LOG")) {
            log4cplus::SharedAppenderPtr file(new log4cplus::FileAppender(path));
            file->setLayout(std::make_unique<log4cplus::PatternLayout>("%d{%H:%M:%S,%q} %m%n"));
            log4cplus::Logger::getInstance("PJSIP").addAppender(file);
        }
        // The engine makes its working folder (named after the process, for
        // the root list of its TLS transport) in the current folder: one of
        // the program's own, removed with it, never where it was started.
        startFolder() = std::filesystem::current_path();
        std::filesystem::current_path(workFolder().path());
        kamailio() = std::make_unique<Kamailio>(std::vector<SipUser>{kAlice, kBob, kCarol}, KamailioTls::On);
        ASSERT_TRUE(kamailio()->start());
        // The root list is read once, when the first TLS transport is made:
        // the registrar's CA is the only trusted root from the start.
        for (const char* name : kRootVariables) {
            if (const char* before = std::getenv(name))
                savedRootVariables().emplace_back(name, before);
            ::unsetenv(name);
        }
        ::setenv("SSL_CERT_FILE", kamailio()->caFile().c_str(), 1);
        engine() = PJSIPEngine::instance(events().callbacks());
        engine()->initialize({});
        ASSERT_TRUE(engine()->isValid());
        engine()->refreshDevices();
    }

    static void TearDownTestSuite()
    {
        if (engine())
            engine()->destroy();
        kamailio().reset();
        for (const char* name : kRootVariables)
            ::unsetenv(name);
        for (const auto& [name, value] : savedRootVariables())
            ::setenv(name.c_str(), value.c_str(), 1);
        savedRootVariables().clear();
        if (!startFolder().empty())
            std::filesystem::current_path(startFolder());
        PulseAudioSuite::TearDownTestSuite();
    }

    void SetUp() override
    {
        PulseAudioSuite::SetUp();
        ASSERT_TRUE(engine() && engine()->isValid());
        ASSERT_TRUE(kamailio());
    }

    void TearDown() override
    {
        // Waits until pjsua has finished what the test left: its calls have
        // ended and kamailio has taken every un-REGISTER.
        const std::size_t logFrom = kamailio()->logSize();
        std::map<std::string, std::size_t> unregistrations;
        for (const MadeAccount& account : m_accounts) {
            pjsua_acc_info info{};
            if (account.registered && pjsua_acc_get_info(account.id, &info) == PJ_SUCCESS &&
                info.status == PJSIP_SC_OK && info.expires > 0)
                ++unregistrations[account.user];
            engine()->deregisterAccount(account.id, true);
        }
        EXPECT_TRUE(waitFor([] { return pjsua_call_get_count() == 0; }, std::chrono::seconds(15)))
            << pjsua_call_get_count() << " calls left";
        for (const auto& [user, count] : unregistrations)
            EXPECT_TRUE(kamailio()->waitForUnregistrations(user, count, logFrom));
    }

    static std::unique_ptr<Kamailio>& kamailio()
    {
        static std::unique_ptr<Kamailio> running;
        return running;
    }
    static constexpr const char* kRootVariables[] = {"SSL_CERT_FILE", "SSL_CERT_DIR"};
    static std::vector<std::pair<std::string, std::string>>& savedRootVariables()
    {
        static std::vector<std::pair<std::string, std::string>> values;
        return values;
    }
    // Made once for the program: the engine keeps its working folder for
    // the rest of the process, through every suite.
    static const TempDir& workFolder()
    {
        static const TempDir folder("hv-pjsip-work");
        return folder;
    }
    static std::filesystem::path& startFolder()
    {
        static std::filesystem::path folder;
        return folder;
    }
    static boost::shared_ptr<PJSIPEngine>& engine()
    {
        static boost::shared_ptr<PJSIPEngine> made;
        return made;
    }
    static EngineEvents& events()
    {
        static EngineEvents log;
        return log;
    }

    // Creates the account (deregistered at the end of the test).
    int create(const Options::Account& options)
    {
        const Result<int> result = engine()->createAccount(options);
        EXPECT_TRUE(result.status().isSuccess()) << result.status();
        if (!result.status().isSuccess())
            return -1;
        m_accounts.push_back(MadeAccount{result.get(), options.m_username, false});
        return result.get();
    }

    // Creates and registers through kamailio; -1 when that fails.
    int registered(const SipUser& user, Options::Transport::Protocol protocol = Options::Transport::UDP)
    {
        const std::string registrar =
            protocol == Options::Transport::TLS ? kamailio()->tlsAddress() : kamailio()->address();
        const int id = create(account(user, protocol, registrar));
        if (id < 0)
            return -1;
        const std::size_t from = events().mark();
        EXPECT_TRUE(engine()->registerAccount(id).isSuccess());
        const std::string line = events().waitFor("registration", std::chrono::seconds(10), from);
        EXPECT_EQ(line, "registrationSuccess " + std::to_string(id) + " " + registrar) << events().dump();
        if (line.rfind("registrationSuccess", 0) != 0)
            return -1;
        m_accounts.back().registered = true;
        return id;
    }

    // The account is gone already; TearDown leaves it alone.
    void forget(int accountId)
    {
        m_accounts.erase(std::remove_if(m_accounts.begin(), m_accounts.end(),
                                        [accountId](const MadeAccount& account) { return account.id == accountId; }),
                         m_accounts.end());
    }

    static std::string callLine(const std::string& event, int callId)
    {
        return event + " " + std::to_string(callId);
    }

    // Starts sipp; a scenario that waits for calls is retried on fresh ports,
    // since sipp takes its ports late and another process may take one first.
    static std::unique_ptr<Sipp> startSipp(const SippOptions& options)
    {
        std::unique_ptr<Sipp> sipp;
        ::testing::AssertionResult started = ::testing::AssertionFailure();
        for (int attempt = 0; attempt < 3 && !started; ++attempt) {
            sipp = std::make_unique<Sipp>();
            started = sipp->start(options);
        }
        EXPECT_TRUE(started);
        return started ? std::move(sipp) : nullptr;
    }

    // sipp calling the account of `callee` directly on its own transport
    // ([callee] and [domain] in the scenario).
    static SippOptions sippCaller(int accountId, const std::string& scenario, const SipUser& callee = kAlice)
    {
        const std::string address = "127.0.0.1:" + std::to_string(portOf(transportOf(accountId)));
        SippOptions caller;
        caller.scenario = pjsipScenario(scenario);
        caller.remote = address;
        caller.service = "sipp";
        caller.keys = {{"callee", callee.user}, {"domain", address}};
        caller.timeout = std::chrono::seconds(20);
        return caller;
    }

    // The id of the device with that name as of the last refresh; -1 if none.
    static int deviceIdOf(const std::string& name)
    {
        for (const auto& device : engine()->devices()) {
            if (device.name == name)
                return device.deviceId;
        }
        return -1;
    }

    // The transport named in the account's pjsua configuration.
    static int transportOf(int accountId)
    {
        pj_pool_t* pool = pjsua_pool_create("test", 1000, 1000);
        pjsua_acc_config config;
        const int id = pjsua_acc_get_config(accountId, pool, &config) == PJ_SUCCESS ? config.transport_id : -1;
        pj_pool_release(pool);
        return id;
    }

    static unsigned portOf(int transportId)
    {
        pjsua_transport_info info;
        if (pjsua_transport_get_info(transportId, &info) != PJ_SUCCESS)
            return 0;
        return info.local_name.port;
    }

    // The accounts the test made; registered: by registered().
    struct MadeAccount {
        int id;
        std::string user;
        bool registered;
    };
    std::vector<MadeAccount> m_accounts;
};

} // namespace HV::Test
