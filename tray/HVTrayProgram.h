#pragma once

#include "HVChannelMessage.h"

#include <memory>

namespace HV {

// The tray program: status icon, service monitor and the local channel from
// the service; returns the exit code (0) after the parent has gone.
int runTrayProgram(int argc, char** argv);

// Shows the status that a message on the channel "ServiceStatus" carries;
// drops every other message.
void onServiceStatusMessage(std::shared_ptr<ChannelMessage> message);

} // namespace HV
