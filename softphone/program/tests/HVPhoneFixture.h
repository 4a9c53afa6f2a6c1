#pragma once

// The root object "softphone" and the process-wide environment manager with
// the real callback set, the real main event loop and the real managers; the
// scripted engine with devices stands in for the SIP engine under the name
// "scripted". Events are captured; helpers play the page.

#include "HVAPIStorage.h"
#include "HVCore.h"
#include "HVEnvironmentManager.h"
#include "HVScriptedDevicesEngine.h"
#include "HVSoftphoneAPI.h"
#include "HVToyFace.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace phone {

using namespace toy;
using HV::Engine;
using HV::Test::ScriptedDevicesEngine;

// The kind under which the tests register the scripted engine.
constexpr Engine::Type kScripted = static_cast<Engine::Type>(8);

using Strings = std::vector<std::string>;

class PhoneFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_previousSink = HV::setEventSink(m_events);
        HV::EnvironmentManager::registerEngine("scripted", kScripted, [this](Engine::Callbacks callbacks) {
            const auto engine = boost::make_shared<ScriptedDevicesEngine>(callbacks);
            engine->setDevices(m_initialDevices);
            if (m_prepare)
                m_prepare(*engine);
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_engines.push_back(engine);
            return boost::shared_ptr<Engine>(engine);
        });
        HV::EnvironmentManager::instance()->setCallbacksBuilder(getCallbacks);
        HV::Softphone::init();
        m_softphone = object("softphone");
        ASSERT_TRUE(m_softphone);
    }

    void TearDown() override
    {
        onLoop([] { HV::EnvironmentManager::instance()->destroy(); });
        m_softphone.reset();
        HV::Softphone::destroy();
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_engines.clear();
        }
        HV::setEventSink(m_previousSink);
    }

    // The engine of the first environment made, once made.
    boost::shared_ptr<ScriptedDevicesEngine> engine()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_engines.empty() ? nullptr : m_engines.front();
    }

    // "createPhone" with these arguments, as JSON text; the answer as JSON.
    std::string createPhone(const std::string& argsJson) { return post(m_softphone, "createPhone", argsJson); }

    // The phone object of a context of the scripted engine.
    boost::shared_ptr<HV::BaseAPI> phone(const std::string& context = "ctx-1")
    {
        const std::string id = idIn(
            createPhone(R"({"contextId":")" + context + R"(","version":"12.5.4","engine":"scripted"})"));
        EXPECT_FALSE(id.empty());
        return object(id);
    }

    // The objects of a phone's device list ("captureDevices" or
    // "playbackDevices").
    std::vector<boost::shared_ptr<HV::BaseAPI>> devices(const boost::shared_ptr<HV::BaseAPI>& phone,
                                                       const std::string& list)
    {
        std::vector<boost::shared_ptr<HV::BaseAPI>> objects;
        for (const std::string& id : idsIn(get(phone, list)))
            objects.push_back(object(id));
        return objects;
    }

    static boost::shared_ptr<HV::BaseAPI> object(const std::string& id)
    {
        return HV::APIStorage::instance()->getObject(id);
    }

    // The id in a JSON string answer.
    static std::string idIn(const std::string& answer)
    {
        return answer.size() > 2 && answer.front() == '"' ? answer.substr(1, answer.size() - 2) : std::string();
    }

    // The ids in a JSON list of strings.
    static Strings idsIn(const std::string& answer)
    {
        Strings ids;
        static const std::regex item(R"re("([^"]*)")re");
        for (auto match = std::sregex_iterator(answer.begin(), answer.end(), item); match != std::sregex_iterator();
             ++match)
            ids.push_back((*match)[1]);
        return ids;
    }

    // The events of one object so far: "<name> <data as JSON>".
    Strings eventsOf(const std::string& objectId) const
    {
        static const std::regex form(R"re(^\{"event":\{"data":(\[.*\]),"name":"([^"]*)","objectId":"([^"]*)"\}\}$)re");
        Strings lines;
        for (const std::string& message : m_events->events()) {
            std::smatch match;
            if (!std::regex_match(message, match, form)) {
                ADD_FAILURE() << "not an event: " << message;
                continue;
            }
            if (match[3] == objectId)
                lines.push_back(match[2].str() + " " + match[1].str());
        }
        return lines;
    }

    // Waits until the engine's reports raised so far have been handled.
    void settle()
    {
        if (const auto scripted = engine())
            scripted->settle();
    }

    std::vector<Engine::DeviceInfo> m_initialDevices{ScriptedDevicesEngine::device(1, "Headset", "both"),
                                                     ScriptedDevicesEngine::device(2, "Speakers", "playback"),
                                                     ScriptedDevicesEngine::device(3, "Webcam mic", "capture")};
    // Runs on each new engine before it is handed out.
    std::function<void(ScriptedDevicesEngine&)> m_prepare;
    boost::shared_ptr<CapturedEvents> m_events = boost::make_shared<CapturedEvents>();
    boost::shared_ptr<HV::EventSink> m_previousSink;
    boost::shared_ptr<HV::BaseAPI> m_softphone;

private:
    std::mutex m_mutex;
    std::vector<boost::shared_ptr<ScriptedDevicesEngine>> m_engines;
};

} // namespace phone
