#pragma once

#include "CPCAPI2Types.h"

namespace CPCAPI2 {

struct PhoneErrorEvent {
    cpc::string errorText;
};

// Events of the phone itself; called only inside processEvents.
class PhoneHandler {
public:
    virtual ~PhoneHandler() = default;
    virtual int onError(const cpc::string& module, const PhoneErrorEvent& event) = 0;
};

// Receives the SDK's log lines: level 1 error, 2 warning, 3 info, 4 debug.
class PhoneLogger {
public:
    virtual ~PhoneLogger() = default;
    virtual bool logMessage(int level, const char* source, const char* category, const char* file, int line,
                            const char* function, const char* message) = 0;
};

// The SDK's root object: create() gives none when the SDK has no network to
// reach.
class Phone {
public:
    static Phone* create();
    static void release(Phone* phone);
    static cpc::string getVersion();

    virtual int enableLogging(PhoneLogger* logger, bool on) = 0;
    virtual int start(PhoneHandler* handler, bool useDefaultTransports) = 0;
    // Delivers the queued events of the phone and its interfaces to their
    // handlers on the calling thread.
    virtual int processEvents(int timeoutMs) = 0;

protected:
    virtual ~Phone() = default;
};

} // namespace CPCAPI2
