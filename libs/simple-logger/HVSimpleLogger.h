#pragma once

#include "HVSipText.h"
#include "HVTextBuffer.h"

#include <array>
#include <cstddef>
#include <memory>

#include <log4cplus/helpers/timehelper.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <chrono>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace HV {

// Logging of one program: one log4cplus logger named "global", a folder of the
// program's own under the log folder, one file per start.
class SimpleLogger {
public:
    // When the clean-up thread of initialize() starts: at once, or with
    // startCleanup() (a program that is timed to its first answer).
    enum class Cleanup { Now, Later };

    // Once per process: the file logDir()/name/<UTC start>-<version>-<pid>
    // (rolling into per-day gzip files), the header line, and a clean-up
    // thread (LogCleanupThread) for files older than 4 days and the folder's
    // bound, which takes its turn with the other programs logging into the
    // same folder (the engines). The log folder is made, checked and opened by openUserFolder
    // and used through that descriptor; the program's own folder in it is
    // made with mode 0700, opened without following a link (a link is
    // refused), must be this user's and writable by no group or other user,
    // and is then reached through that descriptor only, by the file, its
    // roll-overs and compressions and the clean-up.
    // Throws std::runtime_error with the reason when a folder cannot be made
    // or is refused; without a log folder (no home folder) it says so on
    // stderr and logs nowhere. Later calls do nothing until shutdown().
    static void initialize(const std::string& name, Cleanup cleanup = Cleanup::Now);
    // Starts the clean-up thread that initialize(name, Cleanup::Later) left
    // out; does nothing when it runs already, or without a log.
    static void startCleanup();
    // The "global" logger (looked up once).
    static log4cplus::Logger& logger();
    // For a library that is unloaded while the process goes on, before it
    // logs: the logging library outlives it, so the "global" logger is then
    // of the logging library's own kind (records take its dispatch), and the
    // library's reference to it goes with the library.
    static void useFromUnloadableLibrary();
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

// The first top-level item of a trace entry's source text (the traced
// expressions, split at top-level commas), without surrounding spaces; names
// keeps what follows it.
constexpr std::string_view nextTraceItemName(std::string_view& names)
{
    int depth = 0;
    char quote = 0;
    std::size_t end = 0;
    for (; end < names.size(); ++end) {
        const char c = names[end];
        if (quote) {
            if (c == '\\')
                ++end;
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
        else if (c == ',' && depth == 0)
            break;
    }
    std::string_view name = names.substr(0, end < names.size() ? end : names.size());
    names.remove_prefix(end + 1 < names.size() ? end + 1 : names.size());
    while (!name.empty() && name.front() == ' ')
        name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ')
        name.remove_suffix(1);
    return name;
}

// The names of a trace entry's items, one per traced value.
template <std::size_t N>
using TraceNames = std::array<std::string_view, N>;

template <std::size_t N>
constexpr TraceNames<N> splitTraceNames(std::string_view names)
{
    TraceNames<N> split{};
    for (std::size_t i = 0; i < N; ++i)
        split[i] = nextTraceItemName(names);
    return split;
}

// One more than the number of its arguments, as the size of its result type
// (only for sizeof: a count of traced values that is a constant expression).
template <typename... Args>
char (&traceArity(const Args&...))[sizeof...(Args) + 1];

// Writes "[this = <self>] -> (", or "[] -> (" when self is null, as the
// stream writes the parts.
void writeTraceHead(std::ostream& out, const void* self);
// Writes "<name> = ", after ", " unless first, as the stream writes the parts.
void writeTraceName(std::ostream& out, std::string_view name, bool first);

// The stream a record's text is written to. Text, integers and void pointers
// written while the stream is plain (its settings the defaults, its state
// good; for numbers, the classic locale's number output) go straight into the
// text, as the stream would write them; everything else, and all after a
// setting changed, goes through std::ostream.
class RecordStream : public std::ostream {
public:
    RecordStream();

    std::string_view text() const { return m_text.text(); }
    // The settings and state of a new stream.
    void reset();
    // Empties the text; memory a long record took is given back.
    void clearText();
    bool plain() const { return flags() == kDefaultFlags && width() == 0 && rdstate() == goodbit && !tie(); }
    // The same, and integers and pointers written as in the classic locale.
    bool plainNumbers() const { return plain() && m_classicNumbers; }
    // Appends text as it stands (the caller knows the stream is plain).
    void add(std::string_view text) { m_text.append(text.data(), text.size()); }
    void addPointer(const void* pointer);
    void addInteger(long long value);
    void addInteger(unsigned long long value);

    // Types the stream writes straight while plain.
    template <typename T>
    static constexpr bool isDirect()
    {
        if constexpr (std::is_pointer_v<T>) {
            // Only void pointers: another pointer may have an output of its own.
            using Pointee = std::remove_pointer_t<T>;
            return std::is_void_v<Pointee> && !std::is_volatile_v<Pointee>;
        } else {
            return std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                   std::is_same_v<T, char> || std::is_same_v<T, bool> ||
                   (std::is_integral_v<T> && !std::is_same_v<T, signed char> && !std::is_same_v<T, unsigned char> &&
                    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>);
        }
    }

    // Only exact types match (no conversions), so every other type and every
    // type with a conversion still finds the overload it found before.
    template <typename T, std::enable_if_t<isDirect<T>(), int> = 0>
    friend RecordStream& operator<<(RecordStream& out, const T& value)
    {
        constexpr bool isString = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>;
        if (!(isString || std::is_same_v<T, char> ? out.plain() : out.plainNumbers()))
            static_cast<std::ostream&>(out) << value;
        else if constexpr (std::is_pointer_v<T>)
            out.addPointer(static_cast<const void*>(value));
        else if constexpr (isString)
            out.add(value);
        else if constexpr (std::is_same_v<T, char>)
            out.m_text.append(&value, 1);
        else if constexpr (std::is_same_v<T, bool>)
            out.m_text.append(value ? "1" : "0", 1);
        else if constexpr (std::is_signed_v<T>)
            out.addInteger(static_cast<long long>(value));
        else
            out.addInteger(static_cast<unsigned long long>(value));
        return out;
    }
    template <typename C, std::enable_if_t<std::is_same_v<C, char>, int> = 0>
    friend RecordStream& operator<<(RecordStream& out, const C* text)
    {
        // A null text fails the stream, as the library does.
        if (text && out.plain())
            out.add(text);
        else
            static_cast<std::ostream&>(out) << text;
        return out;
    }

private:
    static constexpr std::ios_base::fmtflags kDefaultFlags = std::ios_base::skipws | std::ios_base::dec;
    static bool classicNumbers(const std::locale& locale);
    static void settingsChanged(std::ios_base::event event, std::ios_base& stream, int);

    TextBuffer m_text;
    bool m_classicNumbers = true;
};

// A traced value, as `out << value` writes it, but a pointer to a class as
// the pointer and a shared pointer as the pointer it holds.
template <typename Stream, typename T>
void writeTraceValue(Stream& out, const T& value)
{
    if constexpr (std::is_pointer_v<T>) {
        using Pointee = std::remove_pointer_t<T>;
        if constexpr (std::is_class_v<std::remove_cv_t<Pointee>> && !std::is_volatile_v<Pointee>)
            out << static_cast<const void*>(value);
        else
            out << value;
    } else {
        out << value;
    }
}

// A traced text without its user information, as hideValueUserInfo reads a
// value: a text a page gave may hold a password there.
std::string tracedText(const std::string& value);

template <typename Stream>
void writeTraceValue(Stream& out, const std::string& value)
{
    if (!Sip::mayHoldUserInfo(value))
        out << value;
    else
        out << tracedText(value);
}

template <typename Stream, typename T>
void writeTraceValue(Stream& out, const std::shared_ptr<T>& value)
{
    if constexpr (std::is_class_v<T> && !std::is_volatile_v<T>)
        out << static_cast<const void*>(value.get());
    else
        static_cast<std::ostream&>(out) << value;
}

// Writes "name = value" pairs for a trace entry, separated by ", ".
template <typename Stream, typename... Args>
void writeTraceItems(Stream& out, [[maybe_unused]] const TraceNames<sizeof...(Args)>& names, const Args&... values)
{
    [[maybe_unused]] std::size_t index = 0;
    (
        [&](const auto& value) {
            writeTraceName(out, names[index], index == 0);
            ++index;
            writeTraceValue(out, value);
        }(values),
        ...);
}

void writeTraceHead(RecordStream& out, const void* self);
void writeTraceName(RecordStream& out, std::string_view name, bool first);

// A trace entry's text, written straight into the stream it is sent to:
// "[this = <pointer>] -> (a = 1, b = x)" or "[] -> (...)" without an object.
template <typename... Args>
class TraceItems {
public:
    TraceItems(const void* self, std::string_view names, const Args&... args)
        : m_self(self)
        , m_names(splitTraceNames<sizeof...(Args)>(names))
        , m_values(args...)
    {
    }
    TraceItems(const void* self, const TraceNames<sizeof...(Args)>& names, const Args&... args)
        : m_self(self)
        , m_names(names)
        , m_values(args...)
    {
    }

    friend std::ostream& operator<<(std::ostream& out, const TraceItems& items) { return items.write(out); }
    friend RecordStream& operator<<(RecordStream& out, const TraceItems& items) { return items.write(out); }

private:
    template <typename Stream>
    Stream& write(Stream& out) const
    {
        writeTraceHead(out, m_self);
        std::apply([&](const Args&... values) { writeTraceItems(out, m_names, values...); }, m_values);
        out << ")";
        return out;
    }

    const void* m_self;
    TraceNames<sizeof...(Args)> m_names;
    std::tuple<const Args&...> m_values;
};

template <typename... Args>
TraceItems<Args...> traceItems(const void* self, std::string_view names, const Args&... args)
{
    return TraceItems<Args...>(self, names, args...);
}

template <typename... Args>
TraceItems<Args...> traceItems(const void* self, const TraceNames<sizeof...(Args)>& names, const Args&... args)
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

// The text of one record, built in a stream of the calling thread that is
// reused from record to record (a record logged while another one's text is
// built gets a stream of its own), then handed to the logger.
class Record {
public:
    // file and function are texts that never change (literals): a record
    // from a place the thread logged recently does not copy them again.
    Record(const char* file, const char* function);
    ~Record();
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    RecordStream& stream();
    // Logs the record.
    void log(const log4cplus::Logger& logger, log4cplus::LogLevel level, int line);

    struct Slot;

private:
    void write(const log4cplus::Logger& logger, log4cplus::LogLevel level, int line, log4cplus::helpers::Time time);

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
                ::HV::Log::Record hvRecord_(__FILE__, __PRETTY_FUNCTION__);                         \
                hvRecord_.stream() << message;                                                      \
                hvRecord_.log(hvLogger_, level, __LINE__);                                          \
            }                                                                                       \
        }                                                                                           \
    } while (false)

#define HV_LOG_TRACE(message) HV_LOG(::log4cplus::TRACE_LOG_LEVEL, message)
#define HV_LOG_DEBUG(message) HV_LOG(::log4cplus::DEBUG_LOG_LEVEL, message)
#define HV_LOG_INFO(message) HV_LOG(::log4cplus::INFO_LOG_LEVEL, message)
#define HV_LOG_WARN(message) HV_LOG(::log4cplus::WARN_LOG_LEVEL, message)
#define HV_LOG_ERROR(message) HV_LOG(::log4cplus::ERROR_LOG_LEVEL, message)
#define HV_LOG_FATAL(message) HV_LOG(::log4cplus::FATAL_LOG_LEVEL, message)

// A trace entry; names (the traced expressions' text) is split at compile time.
#define HV_TRACE_ENTRY_OF_(self, names, ...)                                                        \
    do {                                                                                            \
        static constexpr ::HV::Log::TraceNames<sizeof(::HV::Log::traceArity(__VA_ARGS__)) - 1>     \
            hvTraceNames_ = ::HV::Log::splitTraceNames<sizeof(::HV::Log::traceArity(__VA_ARGS__)) - 1>(names); \
        HV_LOG_TRACE(::HV::Log::traceItems(self, hvTraceNames_ __VA_OPT__(, ) __VA_ARGS__));         \
    } while (false)

// Trace entry of a member function: "[this = <pointer>] -> (a = 1, b = x)".
#define HV_TRACE_ENTRY(...)                                                                         \
    HV_TRACE_ENTRY_OF_(static_cast<const void*>(this), #__VA_ARGS__ __VA_OPT__(, ) __VA_ARGS__)
// Trace entry of a free function, static member or lambda: "[] -> (...)".
#define HV_TRACE_ENTRY_FREE(...) HV_TRACE_ENTRY_OF_(nullptr, #__VA_ARGS__ __VA_OPT__(, ) __VA_ARGS__)
