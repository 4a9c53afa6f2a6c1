/*
 * Starts the tray: the log, the status icon at Waiting, a monitor of the parent process and the
 * local pipe receiver named "tray". It then runs the GUI message queue until the monitor posts
 * quit. Status messages from the pipe pass through onServiceStatusMessage into Tray::setStatus.
 */
#include "HVTrayProgram.h"

#include "HVAsyncLocalPipe.h"
#include "HVMessageQueue.h"
#include "HVServiceMonitor.h"
#include "HVServiceStatus.h"
#include "HVSimpleLogger.h"
#include "HVTray.h"
#include "HVTrayIOService.h"

#include <exception>
#include <iostream>

namespace HV {

void onServiceStatusMessage(std::shared_ptr<ChannelMessage> message)
{
    HV_TRACE_ENTRY_FREE(message.get());
    // Null messages and messages on other channels are dropped without a log.
    if (!message || message->channel() != serviceStatusChannel)
        return;
    Tray::setStatus(serviceStatusFromString(message->message()));
}

int runTrayProgram(int argc, char** argv)
{
    try {
        SimpleLogger::initialize("HalvoSoftphoneTray");
    } catch (const std::exception& e) {
        // The tray works without its log.
        std::cerr << "HalvoSoftphoneTray: no log: " << e.what() << std::endl;
    }
    // argv may be null; the trace then gets an empty name.
    HV_TRACE_ENTRY_FREE(argc, argv ? argv[0] : "");
    MessageQueue::Queue& queue = MessageQueue::Queue::current();
    Tray::init();
    Tray::setStatus(ServiceStatus(ServiceStatus::ConnectionState::Waiting, ServiceStatus::ErrorCode::Success));
    {
        // Quit with code 0 makes queue.run() return; the lambda holds the queue by reference, and
        // the queue outlives the monitor in this block.
        ServiceMonitor monitor(trayIoService(), [&queue]() { queue.postQuit(0); });
        Async::LocalPipe::Receiver receiver(trayIoService(), "tray");
        receiver.onMessage(&onServiceStatusMessage);
        // An exception that escapes the loop is logged and the loop starts again; only a normal
        // return from run() leaves it.
        for (;;) {
            try {
                queue.run();
                break;
            } catch (const std::exception& e) {
                HV_LOG_ERROR("Unhandled exception in the message loop: " << e.what());
            }
        }
        // The icon goes before the logger shuts down, and before the monitor and receiver are
        // destroyed at the end of this block.
        Tray::destroy();
        HV_LOG_INFO("tray application has been stopped");
        SimpleLogger::shutdown();
    }
    return 0;
}

} // namespace HV
