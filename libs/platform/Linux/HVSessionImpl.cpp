// The session state of this process, asked of logind. An object of its own:
// only the programs that call isSystemSessionActive need libsystemd.

#include "HVPlatformImpl.h"

#include "HVSimpleLogger.h"

#include <systemd/sd-login.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

// Guards g_sessionQuery, because setSessionStateQuery and isSystemSessionActive may run on
// different threads.
std::mutex g_sessionQueryMutex;
// Empty by default, in which case isSystemSessionActive asks logind directly.
HV::Platform::SessionStateQuery g_sessionQuery;

} // namespace

namespace HV {
namespace Platform {

int logindSessionState(std::string& state)
{
    char* session = nullptr;
    // Pid 0 means this process. The owner below frees the string whether or not the call failed.
    int rc = ::sd_pid_get_session(0, &session);
    std::unique_ptr<char, decltype(&std::free)> sessionOwner(session, &std::free);
    if (rc < 0)
        return rc;
    char* text = nullptr;
    rc = ::sd_session_get_state(session, &text);
    std::unique_ptr<char, decltype(&std::free)> textOwner(text, &std::free);
    if (rc < 0)
        return rc;
    // A null state string becomes empty, which isSystemSessionActive counts as not active.
    state = text ? text : "";
    return 0;
}

void setSessionStateQuery(SessionStateQuery query)
{
    std::lock_guard<std::mutex> lock(g_sessionQueryMutex);
    g_sessionQuery = std::move(query);
}

} // namespace Platform
} // namespace HV

bool isSystemSessionActive()
{
    if (std::getenv("HV_SOFTPHONE_CI")) {
        HV_LOG_INFO("Running in CI mode, session is always active");
        return true;
    }
    HV::Platform::SessionStateQuery query;
    {
        std::lock_guard<std::mutex> lock(g_sessionQueryMutex);
        // The query is copied under the lock so that it runs without holding the mutex; replacing
        // it meanwhile does not affect a call already in progress.
        query = g_sessionQuery;
    }
    std::string state;
    const int rc = query ? query(state) : HV::Platform::logindSessionState(state);
    // -ENODATA means this process is in no session, which counts as active.
    if (rc == -ENODATA)
        return true;
    if (rc < 0) {
        HV_LOG_ERROR("WTSQuerySessionInformation failed, error " << -rc);
        return false;
    }
    return state == "active";
}
