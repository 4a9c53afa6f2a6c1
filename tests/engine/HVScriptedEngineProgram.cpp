// The engine program with the scripted engine registered as "scripted": the
// real start-up, request loop and objects, with a SIP engine whose devices
// and reports a test drives. On SIGUSR1 it carries out the lines of the file
// named by HV_TEST_ENGINE_SCRIPT:
//   devices <id>:<name>:<capture|playback|both>[;...]   new list, then a device change
//   volume <capture|playback> <id> <level> <0|1>         a volume report
//   refuse <operation> <code>                            the engine refuses from now on

#include "HVEnvironmentManager.h"
#include "HVRequestLoop.h"
#include "HVScriptedDevicesEngine.h"
#include "HVSimpleLogger.h"

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <signal.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using HV::Engine;
using HV::Test::ScriptedDevicesEngine;

constexpr Engine::Type kScripted = static_cast<Engine::Type>(8);

std::mutex g_mutex;
boost::weak_ptr<ScriptedDevicesEngine> g_engine;

std::vector<Engine::DeviceInfo> parseDevices(const std::string& text)
{
    std::vector<Engine::DeviceInfo> devices;
    std::istringstream items(text);
    std::string item;
    while (std::getline(items, item, ';')) {
        const std::size_t first = item.find(':');
        const std::size_t last = item.rfind(':');
        if (first == std::string::npos || first == last)
            continue;
        devices.push_back(ScriptedDevicesEngine::device(std::atoi(item.substr(0, first).c_str()),
                                                        item.substr(first + 1, last - first - 1),
                                                        item.substr(last + 1)));
    }
    return devices;
}

void runScript(ScriptedDevicesEngine& engine, const std::string& path)
{
    std::ifstream script(path);
    std::string line;
    while (std::getline(script, line)) {
        std::istringstream words(line);
        std::string verb;
        words >> verb;
        if (verb == "devices") {
            std::string rest;
            std::getline(words >> std::ws, rest);
            engine.setDevices(parseDevices(rest));
            engine.raise([](const Engine::Callbacks& report) { report.devicesChanged(); });
        } else if (verb == "volume") {
            std::string role;
            int id = 0;
            unsigned int level = 0;
            int muted = 0;
            words >> role >> id >> level >> muted;
            engine.raise([role, id, level, muted](const Engine::Callbacks& report) {
                (role == "capture" ? report.captureDeviceVolumeChanged
                                   : report.playbackDeviceVolumeChanged)(id, level, muted != 0);
            });
        } else if (verb == "refuse") {
            std::string operation;
            int code = 0;
            words >> operation >> code;
            engine.setResult(operation, HV::Status(static_cast<HV::Status::Code>(code)));
        }
    }
}

// Waits for SIGUSR1, blocked in every thread, and runs the script.
void scriptThread(sigset_t signals)
{
    for (;;) {
        int signal = 0;
        if (::sigwait(&signals, &signal) != 0)
            continue;
        const char* path = std::getenv("HV_TEST_ENGINE_SCRIPT");
        boost::shared_ptr<ScriptedDevicesEngine> engine;
        {
            const std::lock_guard<std::mutex> lock(g_mutex);
            engine = g_engine.lock();
        }
        if (path && engine)
            runScript(*engine, path);
    }
}

} // namespace

int main()
{
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread(scriptThread, signals).detach();

    HV::EnvironmentManager::registerEngine("scripted", kScripted, [](Engine::Callbacks callbacks) {
        const auto engine = boost::make_shared<ScriptedDevicesEngine>(callbacks);
        engine->setDevices(parseDevices("1:Headset:both;2:Speakers:playback;3:Webcam mic:capture"));
        const std::lock_guard<std::mutex> lock(g_mutex);
        g_engine = engine;
        return boost::shared_ptr<Engine>(engine);
    });

    return runEngine();
}
