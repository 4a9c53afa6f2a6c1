#pragma once

#include "HVEngine.h"
#include "HVEnvironmentManager.h"

// The callback set of one environment: every member traces, copies its
// arguments and posts the work to the main event loop without waiting (the
// work runs at once when raised on the loop thread). Members 0 to 12 hold
// strong references to the account, call or device manager; networkChanged
// refers to env itself, which must outlive every raise of it.
HV::Engine::Callbacks getCallbacks(HV::EnvironmentManager::Environment& env);

namespace HV {
namespace Core {

// The notice (HVAsyncAppStreamNotice.h) on the error pipe of an engine
// without its log file, before the reason.
constexpr const char* kNoLogFileNotice = "no log file: ";

// Brings the engine up on the main thread, before the first request: the
// channel and the exit signal (which take the standard streams over), the
// logging (without a log file, kNoLogFileNotice and the reason as the one
// frame on the error pipe), the device detection, the engines' callbacks
// builder, the root object "softphone", then the event "ready" written on the
// main event loop; after it the clean-up of old log files and, last, the
// sound server subscription. An exception ends start-up at its step.
void init();

// Takes the engine down after the last request: the environments with their
// engines (on the main event loop), the root object, the main event loop
// (stopped and joined), then the logging.
void destroy();

} // namespace Core
} // namespace HV
