#include "HVIEPlugin.h"

#include "HVIEAPIManager.h"
#include "HVSimpleLogger.h"
#include "HVWebsocketService.h"

#include <condition_variable>
#include <mutex>

namespace HV {
namespace {

// A new root waits until the previous one has finished stopping, so that its
// logging is not ended by the old root's shutdown.
std::mutex g_rootMutex;
std::condition_variable g_rootGone;
std::weak_ptr<IEPlugin> g_root;
bool g_rootAlive = false;

} // namespace

std::shared_ptr<IEPlugin> IEPlugin::instance()
{
    std::unique_lock<std::mutex> lock(g_rootMutex);
    std::shared_ptr<IEPlugin> root = g_root.lock();
    if (root)
        return root;
    g_rootGone.wait(lock, [] { return !g_rootAlive; });
    HV_LOG_DEBUG("plugin instance is empty, going to create new one");
    g_rootAlive = true;
    root = std::make_shared<IEPlugin>();
    g_root = root;
    return root;
}

IEPlugin::IEPlugin()
{
    try {
        SimpleLogger::initialize("HalvoSoftphoneIEPlugin");
    } catch (const std::exception&) {
        // Without a log folder the plug-in works unlogged.
    }
    IEAPIManager::instance()->subscribe(WebsocketService::instance());
    WebsocketService::instance()->subscribe(IEAPIManager::instance());
}

IEPlugin::~IEPlugin()
{
    // The logging ends on the worker thread, between its handlers: no record
    // of the worker may be written while the appenders are closed.
    WebsocketService::instance()->stop([] {
        HV_LOG_INFO("ie plugin has been stopped");
        SimpleLogger::shutdown(true);
    });
    {
        std::lock_guard<std::mutex> lock(g_rootMutex);
        g_rootAlive = false;
    }
    g_rootGone.notify_all();
}

} // namespace HV
