// The service program with the user's session state read from a file, so
// that a test can make the session inactive and active again:
// HV_TEST_SESSION_STATE_FILE holds a logind state ("active", "online", ...).

#include "HVService.h"
#include "Linux/HVPlatformImpl.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int, char**)
{
    ::signal(SIGPIPE, SIG_IGN);
    const char* file = std::getenv("HV_TEST_SESSION_STATE_FILE");
    const std::string path = file ? file : "";
    HV::Platform::setSessionStateQuery([path](std::string& state) {
        std::ifstream in(path);
        if (!in || !std::getline(in, state))
            return -EIO;
        return 0;
    });
    return HV::runServiceProgram();
}
