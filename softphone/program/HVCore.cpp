#include "HVCore.h"

#include "HVAPIStorage.h"
#include "HVAccountManager.h"
#include "HVAsyncAppStreamNotice.h"
#include "HVBaseEventLoop.h"
#include "HVCallManager.h"
#include "HVChannel.h"
#include "HVDeviceDetection.h"
#include "HVDeviceManager.h"
#include "HVEvent.h"
#include "HVExitSignal.h"
#include "HVLogger.h"
#include "HVNetworkMonitorInstance.h"
#include "HVProductVersion.h"
#include "HVSimpleLogger.h"
#include "HVSoftphoneAPI.h"

namespace {

using MainLoop = HV::BaseEventLoop<HV::__MainEventLoop>;

void postToMainLoop(std::function<void()> work)
{
    MainLoop::instance()->post(std::move(work));
}

// For a report on an account or a call: pjsua may raise it on the main loop
// from inside the operation that made or changes that account or call (a
// REGISTER or an INVITE that fails at once), so it runs once that operation
// is over, never inside it.
void queueOnMainLoop(std::function<void()> work)
{
    MainLoop::instance()->defer(std::move(work));
}

using CallEvent = void (HV::CallManager::*)(const int&);

std::function<void(int)> callEventHandler(const boost::shared_ptr<HV::CallManager>& callManager, CallEvent event)
{
    return [callManager, event](int callId) {
        HV_TRACE_ENTRY_FREE(callManager, callId);
        queueOnMainLoop([callManager, event, callId] { ((*callManager).*event)(callId); });
    };
}

std::function<void(int, unsigned int, bool)>
volumeHandler(const boost::shared_ptr<HV::DeviceManager>& deviceManager, HV::Device::Type type)
{
    return [deviceManager, type](int deviceId, unsigned int volume, bool isMuted) {
        HV_TRACE_ENTRY_FREE(deviceManager, deviceId, volume, isMuted);
        postToMainLoop(
            [deviceManager, type, deviceId, volume, isMuted] { deviceManager->onVolumeChanged(deviceId, volume, isMuted, type); });
    };
}

} // namespace

HV::Engine::Callbacks getCallbacks(HV::EnvironmentManager::Environment& env)
{
    const boost::shared_ptr<HV::AccountManager> accountManager = env.m_accountManager;
    const boost::shared_ptr<HV::CallManager> callManager = env.m_callManager;
    const boost::shared_ptr<HV::DeviceManager> deviceManager = env.m_deviceManager;

    HV::Engine::Callbacks callbacks;

    callbacks.registrationSuccess = [accountManager](int accountId, std::string registrarAddress) {
        HV_TRACE_ENTRY_FREE(accountManager, accountId, registrarAddress);
        queueOnMainLoop([accountManager, accountId, registrarAddress] {
            accountManager->onRegistrationSuccess(accountId, registrarAddress);
        });
    };
    callbacks.registrationFailure = [accountManager](int accountId, HV::Status error) {
        HV_TRACE_ENTRY_FREE(accountManager, accountId, error);
        queueOnMainLoop(
            [accountManager, accountId, error] { accountManager->onRegistrationFailure(accountId, error); });
    };

    callbacks.incomingCall = [callManager](HV::Engine::CallInfo info) {
        HV_TRACE_ENTRY_FREE(callManager, info);
        queueOnMainLoop([callManager, info] { callManager->onIncomingCall(info); });
    };
    callbacks.acceptedCall = callEventHandler(callManager, &HV::CallManager::onAcceptedCall);
    callbacks.declinedCall = callEventHandler(callManager, &HV::CallManager::onDeclinedCall);
    callbacks.finishedCall = callEventHandler(callManager, &HV::CallManager::onFinishedCall);
    callbacks.ringingCall = callEventHandler(callManager, &HV::CallManager::onRingingCall);
    callbacks.calleeNotFound = callEventHandler(callManager, &HV::CallManager::onCalleeNotFound);

    callbacks.captureDeviceVolumeChanged = volumeHandler(deviceManager, HV::Device::Capture);
    callbacks.playbackDeviceVolumeChanged = volumeHandler(deviceManager, HV::Device::Playback);
    callbacks.devicesChanged = [deviceManager] {
        HV_TRACE_ENTRY_FREE(deviceManager);
        postToMainLoop([deviceManager] { deviceManager->refreshDevices(); });
    };

    // The engine is read from the environment when the event is raised: while
    // this set is built, env.m_engine is still empty.
    HV::EnvironmentManager::Environment* const environment = &env;
    callbacks.networkChanged = [environment] {
        const HV::EnvironmentManager::Environment& env = *environment;
        HV_TRACE_ENTRY_FREE(env.m_engine);
        postToMainLoop([env] {
            if (env.m_engine)
                env.m_engine->refreshActiveCalls();
        });
    };

    callbacks.silenceSupressionChanged = callbacks.devicesChanged;
    callbacks.ptimeChanged = callbacks.devicesChanged;
    return callbacks;
}

namespace HV {
namespace Core {

void init()
{
    Channel::instance();
    setEventSink(channelEventSink());
    ExitSignal::instance();
    // An engine without its log file still serves; a notice on the error
    // pipe (a frame apart from the versions that pipe carries) tells the
    // parent why.
    if (const std::string noLogFile = Logger::init(); !noLogFile.empty())
        ExitSignal::instance()->send(Async::AppStream::noticePayload(std::string(kNoLogFileNotice) + noLogFile));
    HV_TRACE_ENTRY_FREE();
    DeviceDetection::instance();
    networkMonitor();
    EnvironmentManager::instance()->setCallbacksBuilder(&getCallbacks);
    Softphone::init();
    MainLoop::instance()->call<void>([] {
        if (const boost::shared_ptr<BaseAPI> softphone = APIStorage::instance()->getObject("softphone"))
            softphone->fireEvent("ready", VariantList{Variant(std::string(kProductVersion))});
    });
    // The network monitor's start (the interface list and a thread) is made
    // on the main loop once "ready" is out. Every engine, with its listeners,
    // is made by later work on that loop, so no network change after them is
    // missed. What it logs goes to the file only, as when it came before the
    // root object.
    MainLoop::instance()->call<void>([] {
        const Logger::FileOnly fileOnly;
        networkMonitor()->init();
    });
    // "ready" is out: the clean-up of old log files (a thread that reads the
    // log folder) no longer delays it.
    SimpleLogger::startCleanup();
    // The subscription to the sound server (loading its client library and a
    // round trip to it: about ten milliseconds) runs beside the first request;
    // every engine waits for it before it lists its devices and adds its
    // listener. It starts last: while the library loads no thread can start
    // (a thread made meanwhile, such as the clean-up's, would hold the first
    // request up until the library is in), and the start-up's own threads are
    // made by then.
    DeviceDetection::instance()->start();
}

void destroy()
{
    HV_TRACE_ENTRY_FREE();
    // On the loop, after the work queued there at start-up; it waits for the
    // subscription started then.
    MainLoop::instance()->call<void>([] { DeviceDetection::instance()->destroy(); });
    // Work queued on the loop before runs first; the environments end on the
    // loop thread.
    MainLoop::instance()->call<void>([] { EnvironmentManager::instance()->destroy(); });
    networkMonitor()->destroy();
    Softphone::destroy();
    MainLoop::instance()->destroy();
    SimpleLogger::shutdown();
}

} // namespace Core
} // namespace HV
