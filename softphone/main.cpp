// HalvoSoftphone: the engine. Its parent starts it without arguments and talks
// to it over three pipes; closing the input pipe ends it.

#include "HVRequestLoop.h"
#include "HVSimpleLogger.h"
#include "HVStartupImpl.h"

#include <signal.h>

#include <exception>

int main()
{
    ::signal(SIGPIPE, SIG_IGN);
    showDebugPid();
    bindParentPipes();
    try {
        mainloop();
    } catch (const std::exception& e) {
        HV_LOG_FATAL("Engine stopped: " << e.what());
        HV::SimpleLogger::shutdown();
        return 1;
    } catch (...) {
        HV_LOG_FATAL("Engine stopped by an unknown exception");
        HV::SimpleLogger::shutdown();
        return 1;
    }
    return 0;
}
