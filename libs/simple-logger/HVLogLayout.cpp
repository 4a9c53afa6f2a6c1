#include "HVLogLayout.h"

#include <log4cplus/loglevel.h>
#include <log4cplus/spi/loggingevent.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string_view>

namespace HV {
namespace {

// The level name padded to five characters ("%-5p").
std::string_view levelText(log4cplus::LogLevel level, std::string& other)
{
    switch (level) {
    case log4cplus::TRACE_LOG_LEVEL: return "TRACE";
    case log4cplus::DEBUG_LOG_LEVEL: return "DEBUG";
    case log4cplus::INFO_LOG_LEVEL: return "INFO ";
    case log4cplus::WARN_LOG_LEVEL: return "WARN ";
    case log4cplus::ERROR_LOG_LEVEL: return "ERROR";
    case log4cplus::FATAL_LOG_LEVEL: return "FATAL";
    default: break;
    }
    other = log4cplus::getLogLevelManager().toString(level);
    if (other.size() < 5)
        other.append(5 - other.size(), ' ');
    return other;
}

char* put(char* at, std::string_view text)
{
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

char* putDigits(char* at, long value, int digits)
{
    for (int i = digits - 1; i >= 0; --i, value /= 10)
        at[i] = static_cast<char>('0' + value % 10);
    return at + digits;
}

} // namespace

LogLayout::LogLayout(Form form)
    : m_form(form)
{
}

void LogLayout::formatAndAppend(log4cplus::tostream& output, const log4cplus::spi::InternalLoggingEvent& event)
{
    m_text.clear();
    append(m_text, event);
    output.write(m_text.data(), static_cast<std::streamsize>(m_text.size()));
}

void LogLayout::append(std::string& text, const log4cplus::spi::InternalLoggingEvent& event)
{
    appendHead(text, event);
    text.append(event.getMessage());
    appendPlace(text, event.getFunction(), event.getFile(), event.getLine());
}

void LogLayout::append(std::string& text, const log4cplus::spi::InternalLoggingEvent& event, std::string_view place)
{
    appendHead(text, event);
    text.append(event.getMessage());
    text.append(place);
}

void LogLayout::appendPlace(std::string& text, std::string_view function, std::string_view file, int line)
{
    char lineText[16];
    const std::to_chars_result lineEnd =
        file.empty() ? std::to_chars_result{lineText, {}} : std::to_chars(lineText, lineText + sizeof(lineText), line);
    text.append("\n\t^^^ from: ");
    text.append(function);
    text.append(",\n\t^^^ at: ");
    text.append(file);
    text.push_back(':');
    text.append(lineText, static_cast<std::size_t>(lineEnd.ptr - lineText));
    text.push_back('\n');
}

void LogLayout::appendHead(std::string& text, const log4cplus::spi::InternalLoggingEvent& event)
{
    const auto sinceEpoch =
        std::chrono::duration_cast<std::chrono::microseconds>(event.getTimestamp().time_since_epoch()).count();
    std::time_t second = static_cast<std::time_t>(sinceEpoch / 1000000);
    long micros = static_cast<long>(sinceEpoch % 1000000);
    if (micros < 0) {
        micros += 1000000;
        --second;
    }
    if (second != m_second) {
        std::tm parts{};
        ::gmtime_r(&second, &parts);
        char buffer[64];
        const std::size_t length = std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S,", &parts);
        m_secondText.assign(buffer, length);
        m_second = second;
    }

    std::string otherLevel;
    const std::string_view level = levelText(event.getLogLevel(), otherLevel);
    const std::string_view thread = m_form == Form::Program ? std::string_view(event.getThread()) : "";
    if (m_form == Form::Engine) {
        text.append(event.getLoggerName());
        text.push_back(' ');
    }
    // Written in one piece: the parts are short but for a long level name
    // or thread name, which take their own pieces.
    char head[160];
    char* p = head;
    const auto flush = [&] {
        text.append(head, static_cast<std::size_t>(p - head));
        p = head;
    };
    *p++ = '[';
    if (level.size() > 16) {
        flush();
        text.append(level);
    } else {
        p = put(p, level);
    }
    p = put(p, "] ");
    p = put(p, m_secondText);
    p = putDigits(p, micros / 1000, 3);
    *p++ = '.';
    p = putDigits(p, micros % 1000, 3);
    if (m_form == Form::Program) {
        p = put(p, " [");
        if (thread.size() > 32) {
            flush();
            text.append(thread);
        } else {
            p = put(p, thread);
        }
        *p++ = ']';
    }
    p = put(p, " - ");
    flush();
}

} // namespace HV
