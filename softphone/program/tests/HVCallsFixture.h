#pragma once

// An environment of the scripted engine behind the real callback set, the
// real main event loop and the real account and call managers, with the
// events captured and helpers that play the page.

#include "HVAPIStorage.h"
#include "HVAccountAPI.h"
#include "HVAccountManager.h"
#include "HVCallAPI.h"
#include "HVCallManager.h"
#include "HVCore.h"
#include "HVEnvironmentManager.h"
#include "HVScriptedEngine.h"
#include "HVToyFace.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace calls {

using namespace toy;
using HV::Engine;
using HV::Test::ScriptedEngine;

// The kind under which the tests register the scripted engine.
constexpr Engine::Type kScripted = static_cast<Engine::Type>(7);

// One captured event: "<name> <data items, unquoted, comma-separated>".
struct Event {
    std::string objectId;
    std::string line;
};

inline std::vector<Event> parseEvents(const std::vector<std::string>& messages)
{
    static const std::regex form(R"re(^\{"event":\{"data":\[(.*)\],"name":"([^"]*)","objectId":"([^"]*)"\}\}$)re");
    std::vector<Event> parsed;
    for (const std::string& message : messages) {
        std::smatch match;
        if (!std::regex_match(message, match, form)) {
            ADD_FAILURE() << "not an event: " << message;
            continue;
        }
        std::string data = match[1];
        data.erase(std::remove(data.begin(), data.end(), '"'), data.end());
        parsed.push_back({match[3], match[2].str() + (data.empty() ? "" : " " + data)});
    }
    return parsed;
}

inline Engine::CallInfo incomingCallInfo(int accountId, int callId, const std::string& to = "sip:alice@sip.halvo.test",
                                         const std::string& registrar = "127.0.0.1:5060")
{
    Engine::CallInfo info;
    info.accountId = accountId;
    info.callId = callId;
    info.from = "sip:bob@halvo.test";
    info.to = to;
    info.registrarAddress = registrar;
    info.duration = [] { return 9u; };
    return info;
}

inline HV::Options::Account accountOptions(const std::string& username = "alice", const std::string& password = "pw")
{
    HV::Options::Account options;
    options.m_username = username;
    options.m_password = password;
    options.m_domain = "sip.halvo.test";
    options.m_protocol = HV::Options::Transport::UDP;
    return options;
}

class CallsFixture : public ::testing::Test {
protected:
    // The interval of the accounts' heartbeat check; long enough that no
    // check runs during a test unless a test shortens it.
    virtual std::chrono::milliseconds checkInterval() const { return std::chrono::milliseconds(600000); }

    void SetUp() override
    {
        m_previousSink = HV::setEventSink(m_events);
        HV::EnvironmentManager::registerEngine("scripted", kScripted, [](Engine::Callbacks callbacks) {
            return boost::shared_ptr<Engine>(boost::make_shared<ScriptedEngine>(callbacks));
        });
        m_manager = boost::make_shared<HV::EnvironmentManager>();
        m_manager->setCallbacksBuilder(getCallbacks);
        m_env = onLoop([this] {
            const HV::Result<HV::EnvironmentManager::Environment> found = m_manager->environment("scripted");
            HV::EnvironmentManager::Environment env = found.get();
            env.m_accountManager->setCheckInterval(checkInterval());
            env.activate({});
            return env;
        });
        m_engine = boost::dynamic_pointer_cast<ScriptedEngine>(m_env.m_engine);
        ASSERT_TRUE(m_engine);
        m_engine->clearOperations();
    }

    void TearDown() override
    {
        onLoop([this] { m_manager->destroy(); });
        m_env = HV::EnvironmentManager::Environment();
        m_engine.reset();
        m_manager.reset();
        HV::setEventSink(m_previousSink);
    }

    // The page's object of an account of this context, made by the manager.
    boost::shared_ptr<HV::BaseAPI> account(const HV::Options::Account& options = accountOptions(),
                                           const std::string& context = "ctx-1")
    {
        return onLoop([&] {
            const HV::Result<boost::shared_ptr<HV::Account>> found = m_env.m_accountManager->account(context, options);
            return found.get()->api();
        });
    }

    // An account registered with the engine, reported with this registrar.
    boost::shared_ptr<HV::BaseAPI> registeredAccount(const std::string& registrar = "127.0.0.1:5060")
    {
        const boost::shared_ptr<HV::BaseAPI> api = account();
        EXPECT_EQ(post(api, "register", ""), "true");
        m_engine->raise([registrar](const Engine::Callbacks& report) { report.registrationSuccess(1, registrar); });
        m_engine->settle();
        EXPECT_EQ(get(api, "state"), "\"registered\"");
        return api;
    }

    // The object that a page meets by this id.
    static boost::shared_ptr<HV::BaseAPI> object(const std::string& id)
    {
        return HV::APIStorage::instance()->getObject(id);
    }

    // The id in a JSON string answer.
    static std::string idIn(const std::string& answer)
    {
        return answer.size() > 2 && answer.front() == '"' ? answer.substr(1, answer.size() - 2) : std::string();
    }

    // The events of one object so far, as lines.
    std::vector<std::string> eventsOf(const std::string& objectId) const
    {
        std::vector<std::string> lines;
        for (const Event& event : parseEvents(m_events->events()))
            if (event.objectId == objectId)
                lines.push_back(event.line);
        return lines;
    }

    // Raises an incoming call and gives the object offered to the page, or
    // none.
    boost::shared_ptr<HV::BaseAPI> offer(const boost::shared_ptr<HV::BaseAPI>& account, const Engine::CallInfo& info)
    {
        const std::size_t before = eventsOf(account->id()).size();
        m_engine->raise([info](const Engine::Callbacks& report) { report.incomingCall(info); });
        m_engine->settle();
        const std::vector<std::string> after = eventsOf(account->id());
        for (std::size_t i = before; i < after.size(); ++i)
            if (after[i].rfind("incomingCall ", 0) == 0)
                return object(after[i].substr(std::string("incomingCall ").size()));
        return boost::shared_ptr<HV::BaseAPI>();
    }

    // Plays steps against a page object and gives the transcript: each step,
    // with the answer of a method, followed by the object's new events.
    //   "<ringing", "<accepted", "<declined", "<finished", "<calleeNotFound":
    //       the engine reports on call id engineId;
    //   "<registered", "<failed": the engine reports on account id engineId
    //       (the failure: code 10, "403 Forbidden");
    //   "refuse <operation> <code>": the engine refuses that operation from
    //       now on (not in the transcript);
    //   "check": the accounts' periodic check runs once;
    //   "<method>[ <args as JSON>]": the page calls the method.
    std::vector<std::string> play(const boost::shared_ptr<HV::BaseAPI>& api, const std::vector<std::string>& steps,
                                  int engineId)
    {
        std::vector<std::string> transcript;
        std::size_t seen = eventsOf(api->id()).size();
        for (const std::string& step : steps) {
            if (step.rfind("refuse ", 0) == 0) {
                const std::size_t space = step.rfind(' ');
                m_engine->setResult(step.substr(7, space - 7),
                                    HV::Status(static_cast<HV::Status::Code>(std::stoi(step.substr(space + 1)))));
                continue;
            }
            if (step[0] == '<') {
                report(step.substr(1), engineId);
                transcript.push_back(step);
            } else if (step == "check") {
                onLoop([this] { m_env.m_accountManager->checkAccounts(); });
                transcript.push_back(step);
            } else {
                const std::size_t space = step.find(' ');
                const std::string method = step.substr(0, space);
                const std::string args = space == std::string::npos ? std::string() : step.substr(space + 1);
                transcript.push_back(step + " -> " + post(api, method, args));
            }
            const std::vector<std::string> events = eventsOf(api->id());
            for (; seen < events.size(); ++seen)
                transcript.push_back("  " + events[seen]);
        }
        return transcript;
    }

    // Raises one engine report and waits until it has been handled.
    void report(const std::string& what, int id)
    {
        m_engine->raise([what, id](const Engine::Callbacks& report) {
            if (what == "ringing")
                report.ringingCall(id);
            else if (what == "accepted")
                report.acceptedCall(id);
            else if (what == "declined")
                report.declinedCall(id);
            else if (what == "finished")
                report.finishedCall(id);
            else if (what == "calleeNotFound")
                report.calleeNotFound(id);
            else if (what == "registered")
                report.registrationSuccess(id, "127.0.0.1:5060");
            else if (what == "failed")
                report.registrationFailure(id, HV::Status(HV::Status::Code::RegistrationFailed, "403 Forbidden"));
            else
                ADD_FAILURE() << "no such report: " << what;
        });
        m_engine->settle();
    }

    // Polls until the object has fired at least count events; bounded.
    bool waitForEvents(const std::string& objectId, std::size_t count) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (eventsOf(objectId).size() < count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    boost::shared_ptr<CapturedEvents> m_events = boost::make_shared<CapturedEvents>();
    boost::shared_ptr<HV::EventSink> m_previousSink;
    boost::shared_ptr<HV::EnvironmentManager> m_manager;
    HV::EnvironmentManager::Environment m_env;
    boost::shared_ptr<ScriptedEngine> m_engine;
};

} // namespace calls
