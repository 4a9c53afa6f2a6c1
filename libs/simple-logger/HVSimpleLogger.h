#pragma once

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <sstream>
#include <string>
#include <string_view>

namespace HV {

// Logging of one program: one log4cplus logger named "global", a folder of the
// program's own under the log folder, one file per start.
class SimpleLogger {
public:
    // Once per process: the file logDir()/name/<UTC start>-<version>-<pid>
    // (rolling into per-day gzip files), the header line, and a clean-up
    // thread for files older than 4 days. Throws the file-system error when
    // the folder cannot be made. Later calls do nothing until shutdown().
    static void initialize(const std::string& name);
    static log4cplus::Logger logger();
    // Stops the logging; every appender is closed, which leaves only gzip
    // files. Waits for the clean-up thread only when asked (a library that is
    // about to be unloaded must).
    static void shutdown(bool waitForCleanup = false);
    static bool isEnabled();
};

namespace Log {

// Writes "name = value" pairs for a trace entry; names is the source text of
// the traced expressions, split at top-level commas.
void writeTraceItems(std::ostream& out, std::string_view names, std::size_t index);

template <typename T, typename... Rest>
void writeTraceItems(std::ostream& out, std::string_view names, std::size_t index, const T& value,
                     const Rest&... rest);

std::string_view traceItemName(std::string_view names, std::size_t index);

template <typename T, typename... Rest>
void writeTraceItems(std::ostream& out, std::string_view names, std::size_t index, const T& value,
                     const Rest&... rest)
{
    if (index > 0)
        out << ", ";
    out << traceItemName(names, index) << " = " << value;
    writeTraceItems(out, names, index + 1, rest...);
}

template <typename... Args>
std::string traceText(const void* self, std::string_view names, const Args&... args)
{
    std::ostringstream out;
    if (self)
        out << "[this = " << self << "] -> (";
    else
        out << "[] -> (";
    writeTraceItems(out, names, 0, args...);
    out << ")";
    return out.str();
}

} // namespace Log
} // namespace HV

// One log statement; the message expression is evaluated only when the logger
// is set up and enabled for the level.
#define HV_LOG(level, message)                                                                      \
    do {                                                                                            \
        if (::HV::SimpleLogger::isEnabled()) {                                                      \
            ::log4cplus::Logger hvLogger_ = ::HV::SimpleLogger::logger();                           \
            if (hvLogger_.isEnabledFor(level)) {                                                    \
                std::ostringstream hvMessage_;                                                      \
                hvMessage_ << message;                                                              \
                ::log4cplus::detail::macro_forced_log(hvLogger_, level, hvMessage_.str(), __FILE__, \
                                                      __LINE__, __PRETTY_FUNCTION__);               \
            }                                                                                       \
        }                                                                                           \
    } while (false)

#define HV_LOG_TRACE(message) HV_LOG(::log4cplus::TRACE_LOG_LEVEL, message)
#define HV_LOG_DEBUG(message) HV_LOG(::log4cplus::DEBUG_LOG_LEVEL, message)
#define HV_LOG_INFO(message) HV_LOG(::log4cplus::INFO_LOG_LEVEL, message)
#define HV_LOG_WARN(message) HV_LOG(::log4cplus::WARN_LOG_LEVEL, message)
#define HV_LOG_ERROR(message) HV_LOG(::log4cplus::ERROR_LOG_LEVEL, message)
#define HV_LOG_FATAL(message) HV_LOG(::log4cplus::FATAL_LOG_LEVEL, message)

// Trace entry of a member function: "[this = <pointer>] -> (a = 1, b = x)".
#define HV_TRACE_ENTRY(...)                                                                         \
    HV_LOG_TRACE(::HV::Log::traceText(static_cast<const void*>(this), #__VA_ARGS__ __VA_OPT__(, ) __VA_ARGS__))
// Trace entry of a free function, static member or lambda: "[] -> (...)".
#define HV_TRACE_ENTRY_FREE(...) HV_LOG_TRACE(::HV::Log::traceText(nullptr, #__VA_ARGS__ __VA_OPT__(, ) __VA_ARGS__))
