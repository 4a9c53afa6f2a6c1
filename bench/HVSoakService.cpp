// The service program with a short accept pause, so that the relay soak can
// connect and close a page a thousand times.

#include "HVService.h"

#include <signal.h>

#include <chrono>

int main(int, char**)
{
    ::signal(SIGPIPE, SIG_IGN);
    HV::WebSocketSessionManagerOptions options;
    options.acceptPause = std::chrono::milliseconds(1);
    return HV::runServiceProgram(options);
}
