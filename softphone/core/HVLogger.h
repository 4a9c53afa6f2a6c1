#pragma once

#include <log4cplus/appender.h>
#include <log4cplus/loglevel.h>

#include <string>

namespace HV {

// Turns every record at or above its threshold into a "log" event of the
// object "softphone", queued to the main event loop from whichever thread
// logged it and fired there as work of its own, after the work in progress:
// never within the logging call, whose locks the firing's own records would
// need while other threads that hold them wait for this appender. A record
// that arises on the loop thread while a "log" event is being fired is
// dropped, so that a failing write of an event never feeds itself.
class LogEventAppender : public log4cplus::Appender {
public:
    LogEventAppender();
    ~LogEventAppender() override;

    void close() override;

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override;
};

// The engine's logging on top of the shared set-up: the file appender
// "FILE-APPENDER" with the engine layout, the loggers "PJSIP" and "CP" on the
// same file, and the "log" events.
namespace Logger {

// Once, at start-up. The clean-up of old log files is left to
// SimpleLogger::startCleanup(). Without a log file (its folder cannot be
// made) the engine logs into the "log" events alone: the result then says
// why; it is empty when the file is there.
std::string init();

// While one lives, the records of its thread reach the file but no "log"
// event: for start-up work that runs after "ready" yet used to run before the
// root object existed.
class FileOnly {
public:
    FileOnly();
    ~FileOnly();
    FileOnly(const FileOnly&) = delete;
    FileOnly& operator=(const FileOnly&) = delete;

private:
    const bool m_before;
};

// Thresholds by level name: "trace", "debug", "info", "warn", "error",
// "fatal" or "none" (nothing passes), matched exactly. An unknown name changes
// nothing and gives false.
bool setFileLogLevel(const std::string& level);
bool setEventLogLevel(const std::string& level);

// The log output of pjproject: level 0 fatal, 1 error, 2 warning, 3 info,
// 4 debug, any other trace; written on "PJSIP" when it is enabled for it.
// Both stacks' lines lose the secrets the program holds and the user
// information of their URIs (hideLineSecrets): a proxy may be given as
// "user:pw@host". cutShort: pjproject cut the record at its buffer's size
// and ended it with its line feed: no piece of a secret the cut split shows.
void pjLog(int level, const char* data, int length, bool cutShort = false);
// The log sink of the SIP SDK, with the SDK's own source place; written on
// "CP".
void cpLog(int level, const char* function, const char* file, int line, const char* message);
// A line of the pjsua and pjmedia extensions, written on the program's logger
// after prefix (its source place) when it is enabled for level; masked as
// pjLog masks, once.
void extensionLog(log4cplus::LogLevel level, const std::string& prefix, const char* message, bool cutShort);

// The level of a SIP stack's record: 0 fatal, 1 error, 2 warning, 3 info,
// 4 debug, any other trace.
log4cplus::LogLevel stackLevel(int level);

// The shared file appender, named and laid out for the engine on the first
// call.
log4cplus::SharedAppenderPtr fileAppender();
// The one LogEventAppender, threshold WARN at first.
log4cplus::SharedAppenderPtr eventAppender();

// "%c [%-5p] %d{%Y-%m-%d %H:%M:%S,%Q} - %m%n\t^^^ from: %M,%n\t^^^ at: %l\n"
extern const char* const kLayout;

} // namespace Logger
} // namespace HV
