/*
 * Runs the engine's request loop: mainloop brings the core up, then receives one request at a time
 * and hands it to serve. serve looks up the named object in APIStorage, calls a method for a POST
 * or reads a property for any other verb, and sends the result as a Response. The end of input or
 * a stream failure breaks the loop, and the core is then taken down. Any other exception is
 * answered with an Error and the loop goes on. runEngine wraps all of this and turns an exception
 * that escapes into exit code 1.
 */
#include "HVRequestLoop.h"

#include "HVAPIStorage.h"
#include "HVBaseAPI.h"
#include "HVChannel.h"
#include "HVCore.h"
#include "HVError.h"
#include "HVPlatform.h"
#include "HVProductVersion.h"
#include "HVRequest.h"
#include "HVResponse.h"
#include "HVSimpleLogger.h"
#include "HVStartupImpl.h"
#include "HVUtil.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <exception>
#include <ios>
#include <stdexcept>

namespace {

// Answers one received request from the object it names.
void serve(const HV::Request& request)
{
    const boost::shared_ptr<HV::BaseAPI> object = HV::APIStorage::instance()->getObject(request.objectId());
    // An unknown object id gets an Error reply and nothing is called; the log shows the id only
    // through hideValueUserInfo.
    if (!object) {
        HV_LOG_ERROR("Object (" << hideValueUserInfo(request.objectId()) << ") is not found");
        HV::Error(request.messageId(), request.hostId(), "Unknown objectId").send();
        return;
    }
    HV::Variant result;
    if (request.verb() == HV::Request::POST)
        result = object->callMethod(request.attrName(), request.args());
    else
        result = object->getProperty(request.attrName());
    HV::Response(request.messageId(), request.hostId(), result).send();
}

} // namespace

void mainloop()
{
    HV::Core::init();
    // The working folder is made here, before any other thread asks for it.
    softphoneIdentifierDir();
    HV_LOG_DEBUG("Bin dir " << productBinDir());
    HV_LOG_DEBUG("Application started, version: " << HV::kProductVersion);
    HV_LOG_DEBUG("Session directory " << softphoneIdentifierDirLogText());

    for (;;) {
        HV::Request request;
        // Stays false when receive itself throws, so the timing below is logged only for requests
        // that were actually read.
        bool received = false;
        boost::posix_time::ptime start;
        try {
            request.receive();
            start = request.time();
            received = true;
            HV_LOG_DEBUG("Received new request: " << request);
            serve(request);
        } catch (const HV::InputEnded& e) {
            HV_LOG_INFO("Caught IO exception " << e.what());
            break;
        } catch (const std::ios_base::failure& e) {
            HV_LOG_ERROR("Caught IO exception " << e.what());
            break;
        } catch (const std::runtime_error& e) {
            // Its text may quote the page's ("Unexpected verb: ...").
            HV_LOG_ERROR("Caught exception: " << hideValueUserInfo(e.what()));
            // The reply carries whatever ids the request holds, which are those of a default
            // Request when receive itself threw.
            HV::Error(request.messageId(), request.hostId(), e.what()).send();
        } catch (...) {
            HV_LOG_ERROR("Caught unknown exception");
            HV::Error(request.messageId(), request.hostId(), std::string()).send();
        }
        if (received) {
            // Measured from the request's own receive time, so the time spent in receive is not
            // counted.
            const boost::posix_time::time_duration elapsed = boost::posix_time::microsec_clock::local_time() - start;
            HV_LOG_DEBUG("PERF: " << request << " request is processed for " << elapsed.total_milliseconds()
                                  << " ms");
        }
    }

    // Reached only through a break; an exception thrown here or by init goes to runEngine.
    HV::Core::destroy();
}

int runEngine()
{
    showDebugPid();
    bindParentPipes();
    try {
        mainloop();
    } catch (const std::exception& e) {
        HV_LOG_FATAL("Engine stopped: " << e.what());
        // Core::destroy may not have run on this path, so the logging is shut down here before
        // exit code 1.
        HV::SimpleLogger::shutdown();
        return 1;
    } catch (...) {
        HV_LOG_FATAL("Engine stopped by an unknown exception");
        HV::SimpleLogger::shutdown();
        return 1;
    }
    return 0;
}
