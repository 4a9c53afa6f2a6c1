#include "HVLogger.h"

#include "HVAPIStorage.h"
#include "HVBaseAPI.h"
#include "HVBaseEventLoop.h"
#include "HVLogLayout.h"
#include "HVPlatform.h"
#include "HVSimpleLogger.h"

#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <log4cplus/spi/loggingevent.h>

#include <map>
#include <memory>

namespace HV {
namespace {

// Main event loop thread only.
bool s_firingLogEvent = false;

// Set by Logger::FileOnly.
thread_local bool t_fileOnly = false;

log4cplus::Logger pjsipLogger()
{
    static const log4cplus::Logger logger = log4cplus::Logger::getInstance("PJSIP");
    return logger;
}

log4cplus::Logger cpLogger()
{
    static const log4cplus::Logger logger = log4cplus::Logger::getInstance("CP");
    return logger;
}

bool setThreshold(const log4cplus::SharedAppenderPtr& appender, const std::string& name)
{
    static const std::map<std::string, log4cplus::LogLevel> levels{
        {"trace", log4cplus::TRACE_LOG_LEVEL}, {"debug", log4cplus::DEBUG_LOG_LEVEL},
        {"info", log4cplus::INFO_LOG_LEVEL},   {"warn", log4cplus::WARN_LOG_LEVEL},
        {"error", log4cplus::ERROR_LOG_LEVEL}, {"fatal", log4cplus::FATAL_LOG_LEVEL},
        {"none", log4cplus::OFF_LOG_LEVEL}};
    const auto found = levels.find(name);
    if (found == levels.end())
        return false;
    // Without a log file a known level changes nothing and is no failure.
    if (appender)
        appender->setThreshold(found->second);
    return true;
}

void fireLogEvent(const std::string& text)
{
    struct Firing {
        Firing() { s_firingLogEvent = true; }
        ~Firing() { s_firingLogEvent = false; }
    } firing;
    if (const boost::shared_ptr<BaseAPI> softphone = APIStorage::sharedInstance()->getObject("softphone"))
        softphone->fireEvent("log", VariantList{Variant(text)});
}

} // namespace

LogEventAppender::LogEventAppender() = default;

LogEventAppender::~LogEventAppender()
{
    destructorImpl();
}

void LogEventAppender::close() {}

void LogEventAppender::append(const log4cplus::spi::InternalLoggingEvent& event)
{
    // A record that arises while this thread hands one over (the main loop's
    // own start on first use) is not sent.
    thread_local bool handingOver = false;
    if (handingOver || t_fileOnly)
        return;
    handingOver = true;
    try {
        const auto loop = BaseEventLoop<__MainEventLoop>::instance();
        // Never fired here: the logging library holds the logger's appender
        // list and this appender while it appends, and the firing logs on
        // other loggers and writes the output pipe. A record of the loop thread
        // while a "log" event is being fired is dropped, so that a failing
        // write never feeds itself.
        // The record's message was masked where it was made; its head stays whole.
        if (!(loop->isLoopThread() && s_firingLogEvent))
            loop->defer([text = formatEvent(event)] { fireLogEvent(text); });
    } catch (...) {
        handingOver = false;
        throw;
    }
    handingOver = false;
}

namespace Logger {

log4cplus::LogLevel stackLevel(int level)
{
    switch (level) {
    case 0: return log4cplus::FATAL_LOG_LEVEL;
    case 1: return log4cplus::ERROR_LOG_LEVEL;
    case 2: return log4cplus::WARN_LOG_LEVEL;
    case 3: return log4cplus::INFO_LOG_LEVEL;
    case 4: return log4cplus::DEBUG_LOG_LEVEL;
    default: return log4cplus::TRACE_LOG_LEVEL;
    }
}

const char* const kLayout = "%c [%-5p] %d{%Y-%m-%d %H:%M:%S,%Q} - %m%n\t^^^ from: %M,%n\t^^^ at: %l\n";

std::string init()
{
    std::string noFile;
    try {
        // The old files' clean-up starts once the engine is up (startCleanup()).
        SimpleLogger::initialize("HalvoSoftphone", SimpleLogger::Cleanup::Later);
    } catch (const std::exception& e) {
        noFile = e.what();
    }
    log4cplus::Logger global = SimpleLogger::logger();
    log4cplus::Logger pjsip = pjsipLogger();
    log4cplus::Logger cp = cpLogger();
    if (const log4cplus::SharedAppenderPtr file = fileAppender()) {
        pjsip.addAppender(file);
        cp.addAppender(file);
    } else if (noFile.empty()) {
        noFile = "no log folder";
    }
    const log4cplus::SharedAppenderPtr events = eventAppender();
    global.addAppender(events);
    pjsip.addAppender(events);
    cp.addAppender(events);
    global.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    pjsip.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    cp.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    return noFile;
}

FileOnly::FileOnly() : m_before(t_fileOnly)
{
    t_fileOnly = true;
}

FileOnly::~FileOnly()
{
    t_fileOnly = m_before;
}

log4cplus::SharedAppenderPtr fileAppender()
{
    static const log4cplus::SharedAppenderPtr appender = [] {
        const log4cplus::SharedAppenderPtrList appenders = SimpleLogger::logger().getAllAppenders();
        if (appenders.empty())
            return log4cplus::SharedAppenderPtr();
        log4cplus::SharedAppenderPtr file = appenders.front();
        file->setName("FILE-APPENDER");
        // kLayout's text, written without the pattern machinery.
        file->setLayout(std::make_unique<LogLayout>(LogLayout::Form::Engine));
        file->setThreshold(log4cplus::TRACE_LOG_LEVEL);
        return file;
    }();
    return appender;
}

log4cplus::SharedAppenderPtr eventAppender()
{
    static const log4cplus::SharedAppenderPtr appender = [] {
        log4cplus::SharedAppenderPtr events(new LogEventAppender());
        events->setLayout(std::make_unique<LogLayout>(LogLayout::Form::Engine));
        events->setThreshold(log4cplus::WARN_LOG_LEVEL);
        return events;
    }();
    return appender;
}

bool setFileLogLevel(const std::string& level)
{
    HV_TRACE_ENTRY_FREE(level);
    return setThreshold(fileAppender(), level);
}

bool setEventLogLevel(const std::string& level)
{
    HV_TRACE_ENTRY_FREE(level);
    return setThreshold(eventAppender(), level);
}

void pjLog(int level, const char* data, int length, bool cutShort)
{
    const log4cplus::LogLevel logLevel = stackLevel(level);
    const log4cplus::Logger logger = pjsipLogger();
    if (!logger.isEnabledFor(logLevel))
        return;
    std::string text = data == nullptr || length < 1 ? std::string() : std::string(data);
    // pj_log's line feed stands where the cut fell.
    const bool feed = cutShort && !text.empty() && text.back() == '\n';
    if (feed)
        text.pop_back();
    // A message's URIs may carry a password: "sip:user:pw@proxy" in a Route header.
    text = hideLineSecrets(std::move(text), cutShort);
    if (feed)
        text += '\n';
    log4cplus::detail::macro_forced_log(logger, logLevel, text, __FILE__, __LINE__, __PRETTY_FUNCTION__);
}

void extensionLog(log4cplus::LogLevel level, const std::string& prefix, const char* message, bool cutShort)
{
    if (!SimpleLogger::isEnabled())
        return;
    const log4cplus::Logger& logger = SimpleLogger::logger();
    if (!logger.isEnabledFor(level))
        return;
    // Masked here alone: the appenders take the record as it is.
    const log4cplus::spi::InternalLoggingEvent event(logger.getName(), level,
                                                     prefix + hideLineSecrets(message, cutShort), __FILE__,
                                                     __LINE__, __PRETTY_FUNCTION__);
    logger.callAppenders(event);
}

void cpLog(int level, const char* function, const char* file, int line, const char* message)
{
    log4cplus::detail::macro_forced_log(cpLogger(), stackLevel(level), hideLineSecrets(message ? message : ""),
                                        file ? file : "", line, function ? function : "");
}

} // namespace Logger
} // namespace HV
