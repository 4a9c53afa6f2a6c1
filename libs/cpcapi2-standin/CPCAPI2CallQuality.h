/*
 * Declares call quality reporting. A manager reached from a Phone hands out reporters as plain
 * unsigned handles, then configures, starts and destroys them by handle. The manager's destructor
 * is protected, so callers never delete it.
 */
#pragma once

#include "CPCAPI2Phone.h"
#include "CPCAPI2Types.h"

namespace CPCAPI2 {
namespace CallQuality {

using CallQualityReporterHandle = unsigned int;

// Defaults: a 20-second interval, account 0, an empty service URI, and failures not ignored.
struct CallQualityReporterConfig {
    unsigned int accountId = 0;
    cpc::string reportingServiceSipUri;
    unsigned int reportingIntervalSeconds = 20;
    bool ignoreFailures = false;
};

// Int results: 0 on success.
class CallQualityReportManager {
public:
    static CallQualityReportManager* getInterface(Phone* phone);

    virtual CallQualityReporterHandle createReporter() = 0;
    virtual int configureReporter(CallQualityReporterHandle reporter, const CallQualityReporterConfig& config) = 0;
    virtual int startReporter(CallQualityReporterHandle reporter) = 0;
    virtual int destroyReporter(CallQualityReporterHandle reporter) = 0;

protected:
    virtual ~CallQualityReportManager() = default;
};

} // namespace CallQuality
} // namespace CPCAPI2
