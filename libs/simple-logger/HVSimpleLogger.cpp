#include "HVSimpleLogger.h"

#include "HVDailyRollingFileAppender.h"
#include "HVLogCleanup.h"
#include "HVPlatform.h"
#include "HVProductVersion.h"

#include <boost/filesystem/operations.hpp>

#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <memory>

namespace HV {
namespace {

const char* const kLayout =
    "[%-5p] %d{%Y-%m-%d %H:%M:%S,%Q} [%t] - %m%n\t^^^ from: %M,%n\t^^^ at: %l%n";

std::atomic<bool> g_initialized{false};
// Only initialize and shutdown touch it, both on the main thread.
std::unique_ptr<LogCleanupThread> g_cleanup;

std::string formatTime(std::time_t time, const char* format, bool local)
{
    std::tm parts{};
    if (local)
        ::localtime_r(&time, &parts);
    else
        ::gmtime_r(&time, &parts);
    char text[128];
    const std::size_t length = std::strftime(text, sizeof(text), format, &parts);
    return std::string(text, length);
}

void writeHeader(const std::string& name)
{
    if (!SimpleLogger::isEnabled())
        return;
    const log4cplus::Logger global = SimpleLogger::logger();
    if (!global.isEnabledFor(log4cplus::INFO_LOG_LEVEL))
        return;
    const std::string localTime = formatTime(std::time(nullptr), "%Y-%m-%d %H:%M:%S %Z (%z)", true);
    // An event of its own: the header is written from inside an append, and the
    // per-thread event buffer still holds the record that the remaining
    // appenders of the logger are about to receive.
    const log4cplus::spi::InternalLoggingEvent event(
        global.getName(), log4cplus::INFO_LOG_LEVEL,
        name + ", version " + kProductVersion + ", local time " + localTime, __FILE__, __LINE__,
        __PRETTY_FUNCTION__);
    global.forcedLog(event);
}

} // namespace

void SimpleLogger::initialize(const std::string& name)
{
    if (g_initialized.exchange(true))
        return;
    log4cplus::Logger global = logger();
    const std::time_t now = std::time(nullptr);

    const boost::filesystem::path folder = logDir() / name;
    boost::filesystem::create_directories(folder);
    g_cleanup = std::make_unique<LogCleanupThread>(folder);

    const boost::filesystem::path file =
        folder / (formatTime(now, "%Y-%m-%d_%H%M%S_UTC", false) + "-" + kProductVersion + "-" +
                  std::to_string(::getpid()));
    log4cplus::SharedAppenderPtr appender(
        new DailyRollingFileAppender(file.string(), [name] { writeHeader(name); }));
    appender->setLayout(std::make_unique<log4cplus::PatternLayout>(kLayout));
    global.addAppender(appender);
    global.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
}

log4cplus::Logger SimpleLogger::logger()
{
    return log4cplus::Logger::getInstance("global");
}

void SimpleLogger::shutdown(bool waitForCleanup)
{
    if (!g_initialized.exchange(false))
        return;
    if (g_cleanup) {
        g_cleanup->stop(waitForCleanup);
        g_cleanup.reset();
    }
    // Closes every appender: the file appender rolls over one last time.
    log4cplus::Logger::shutdown();
}

bool SimpleLogger::isEnabled()
{
    return g_initialized.load();
}

namespace Log {

std::string_view traceItemName(std::string_view names, std::size_t index)
{
    int depth = 0;
    char quote = 0;
    std::size_t item = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= names.size(); ++i) {
        const char c = i < names.size() ? names[i] : ',';
        if (quote) {
            if (c == '\\')
                ++i;
            else if (c == quote)
                quote = 0;
            continue;
        }
        if (c == '"' || c == '\'')
            quote = c;
        else if (c == '(' || c == '[' || c == '{' || c == '<')
            ++depth;
        else if ((c == ')' || c == ']' || c == '}' || c == '>') && depth > 0)
            --depth;
        else if (c == ',' && depth == 0) {
            if (item == index) {
                std::string_view name = names.substr(start, i - start);
                while (!name.empty() && name.front() == ' ')
                    name.remove_prefix(1);
                while (!name.empty() && name.back() == ' ')
                    name.remove_suffix(1);
                return name;
            }
            ++item;
            start = i + 1;
        }
    }
    return {};
}

void writeTraceItems(std::ostream&, std::string_view, std::size_t) {}

} // namespace Log
} // namespace HV
