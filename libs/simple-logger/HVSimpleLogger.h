#pragma once

#include <memory>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <chrono>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <tuple>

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
    // The "global" logger (looked up once).
    static log4cplus::Logger& logger();
    // Stops the logging; every appender is closed, which leaves only gzip
    // files. Waits for the clean-up thread only when asked (a library that is
    // about to be unloaded must).
    static void shutdown(bool waitForCleanup = false);
    static bool isEnabled();
    // Writes out whatever the file appender holds. Records reach the file
    // within kFlushDelay of being logged without it, and at shutdown.
    static void flush();
    static constexpr std::chrono::milliseconds kFlushDelay{50};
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

// A trace entry's text, written straight into the stream it is sent to:
// "[this = <pointer>] -> (a = 1, b = x)" or "[] -> (...)" without an object.
template <typename... Args>
class TraceItems {
public:
    TraceItems(const void* self, std::string_view names, const Args&... args)
        : m_self(self)
        , m_names(names)
        , m_values(args...)
    {
    }

    friend std::ostream& operator<<(std::ostream& out, const TraceItems& items)
    {
        if (items.m_self)
            out << "[this = " << items.m_self << "] -> (";
        else
            out << "[] -> (";
        std::apply([&](const Args&... values) { writeTraceItems(out, items.m_names, 0, values...); },
                   items.m_values);
        return out << ")";
    }

private:
    const void* m_self;
    std::string_view m_names;
    std::tuple<const Args&...> m_values;
};

template <typename... Args>
TraceItems<Args...> traceItems(const void* self, std::string_view names, const Args&... args)
{
    return TraceItems<Args...>(self, names, args...);
}

template <typename... Args>
std::string traceText(const void* self, std::string_view names, const Args&... args)
{
    std::ostringstream out;
    out << traceItems(self, names, args...);
    return out.str();
}

// The text of one record, built in a buffer of the calling thread that is
// reused from record to record (a record logged while another one's text is
// built gets a buffer of its own), then handed to the logger.
class Record {
public:
    Record();
    ~Record();
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    std::ostream& stream();
    void log(const log4cplus::Logger& logger, log4cplus::LogLevel level, const char* file, int line,
             const char* function);

    struct Slot;

private:
    // Set when the thread's slots are already gone (a static destructor
    // logging at exit): the record then owns a slot of its own.
    std::unique_ptr<Slot> m_own;
    Slot& m_slot;
};

} // namespace Log
} // namespace HV

// One log statement; the message expression is evaluated only when the logger
// is set up and enabled for the level.
#define HV_LOG(level, message)                                                                      \
    do {                                                                                            \
        if (::HV::SimpleLogger::isEnabled()) {                                                      \
            const ::log4cplus::Logger& hvLogger_ = ::HV::SimpleLogger::logger();                    \
            if (hvLogger_.isEnabledFor(level)) {                                                    \
                ::HV::Log::Record hvRecord_;                                                        \
                hvRecord_.stream() << message;                                                      \
                hvRecord_.log(hvLogger_, level, __FILE__, __LINE__, __PRETTY_FUNCTION__);           \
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
    HV_LOG_TRACE(::HV::Log::traceItems(static_cast<const void*>(this), #__VA_ARGS__ __VA_OPT__(, ) __VA_ARGS__))
// Trace entry of a free function, static member or lambda: "[] -> (...)".
#define HV_TRACE_ENTRY_FREE(...) HV_LOG_TRACE(::HV::Log::traceItems(nullptr, #__VA_ARGS__ __VA_OPT__(, ) __VA_ARGS__))
