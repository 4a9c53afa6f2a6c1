/*
 * Formats a log4cplus event, or a prepared Record, into one line with a single reservation of
 * room: level, UTC time to the microsecond, thread or logger, message and place text. The date
 * text of a second is cached in the layout and formatted again only when a record's second differs
 * from the last one. Digit triples come from a table built at compile time, so a record needs no
 * number formatting of its own.
 */
#include "HVLogLayout.h"

#include "HVPlatform.h"

#include <log4cplus/loglevel.h>
#include <log4cplus/spi/loggingevent.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string_view>

namespace HV {
namespace {

// The name of one of the library's levels, padded to five characters ("%-5p"),
// or null for another level.
const char* knownLevel(log4cplus::LogLevel level)
{
    switch (level) {
    case log4cplus::TRACE_LOG_LEVEL: return "TRACE";
    case log4cplus::DEBUG_LOG_LEVEL: return "DEBUG";
    case log4cplus::INFO_LOG_LEVEL: return "INFO ";
    case log4cplus::WARN_LOG_LEVEL: return "WARN ";
    case log4cplus::ERROR_LOG_LEVEL: return "ERROR";
    case log4cplus::FATAL_LOG_LEVEL: return "FATAL";
    default: return nullptr;
    }
}

// Returns the position after the copied text, so the calls chain through p.
char* put(char* at, std::string_view text)
{
    // An empty text may come without memory (memcpy must not see null).
    if (!text.empty())
        std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

// "000" to "999", four bytes apart.
struct Triples {
    // Each entry is padded to four bytes so putTriple can copy it with one fixed-size memcpy; the
    // fourth byte is overwritten by what is written next.
    char digits[1000][4];
    constexpr Triples()
        : digits()
    {
        for (int i = 0; i < 1000; ++i) {
            digits[i][0] = static_cast<char>('0' + i / 100);
            digits[i][1] = static_cast<char>('0' + i / 10 % 10);
            digits[i][2] = static_cast<char>('0' + i % 10);
        }
    }
};
constexpr Triples kTriples;

// Writes three digits of value (0 to 999).
char* putTriple(char* at, long value)
{
    // value indexes the table directly, so it must be 0 to 999.
    std::memcpy(at, kTriples.digits[value], 4);
    return at + 3;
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

void LogLayout::append(TextBuffer& text, const log4cplus::spi::InternalLoggingEvent& event)
{
    appendHeadAndMessage(text, event.getLogLevel(), event.getTimestamp(), event.getLoggerName(),
                         m_form == Form::Program ? std::string_view(event.getThread()) : std::string_view(),
                         event.getMessage(), {});
    appendPlace(text, event.getFunction(), event.getFile(), event.getLine());
}

void LogLayout::append(TextBuffer& text, const Record& record)
{
    appendHeadAndMessage(text, record.level, record.time, record.logger, record.thread, record.message,
                         record.place);
}

namespace {

template <typename Text>
void appendPlaceTo(Text& text, std::string_view function, std::string_view file, int line)
{
    char lineText[16];
    const std::to_chars_result lineEnd =
        file.empty() ? std::to_chars_result{lineText, {}} : std::to_chars(lineText, lineText + sizeof(lineText), line);
    constexpr std::string_view from = "\n\t^^^ from: ";
    constexpr std::string_view at = ",\n\t^^^ at: ";
    text.append(from.data(), from.size());
    text.append(function.data(), function.size());
    text.append(at.data(), at.size());
    text.append(file.data(), file.size());
    text.append(":", 1);
    text.append(lineText, static_cast<std::size_t>(lineEnd.ptr - lineText));
    text.append("\n", 1);
}

} // namespace

void LogLayout::appendPlace(std::string& text, std::string_view function, std::string_view file, int line)
{
    appendPlaceTo(text, function, file, line);
}

void LogLayout::appendPlace(TextBuffer& text, std::string_view function, std::string_view file, int line)
{
    appendPlaceTo(text, function, file, line);
}

void LogLayout::appendHeadAndMessage(TextBuffer& text, log4cplus::LogLevel level, log4cplus::helpers::Time time,
                                     std::string_view logger, std::string_view thread, std::string_view message,
                                     std::string_view place)
{
    const auto sinceEpoch =
        std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    // Division truncates toward zero: -1.5 s (-1500000 µs) gives second -1 and micros -500000,
    // which the next step turns into second -2 and micros 500000.
    std::time_t second = static_cast<std::time_t>(sinceEpoch / 1000000);
    long micros = static_cast<long>(sinceEpoch % 1000000);
    if (micros < 0) {
        micros += 1000000;
        --second;
    }
    // Only a change of second calls gmtime_r and strftime; records within one second reuse
    // m_secondText.
    if (second != m_second) {
        std::tm parts{};
        ::gmtime_r(&second, &parts);
        m_secondLength = std::strftime(m_secondText, sizeof(m_secondText), "%Y-%m-%d %H:%M:%S,", &parts);
        m_second = second;
    }
    std::string otherLevel;
    const char* const known = knownLevel(level);
    if (!known) {
        // A level outside the six known ones is named by the level manager and padded to five, as
        // %-5p does; a longer name is kept whole.
        otherLevel = log4cplus::getLogLevelManager().toString(level);
        if (otherLevel.size() < 5)
            otherLevel.append(5 - otherLevel.size(), ' ');
    }
    if (m_form == Form::Engine)
        thread = {};
    // One piece of room for all: the fixed parts take at most kFixed bytes
    // (the time's second copied with the whole room it has).
    constexpr std::size_t kFixed = 64;
    // kFixed covers the punctuation, a known level, the whole 32-byte copy of m_secondText and the
    // two four-byte triples; everything variable, an unknown level's name included, is added to
    // it.
    char* p = text.room(kFixed + logger.size() + otherLevel.size() + thread.size() + message.size() + place.size());
    if (m_form == Form::Engine) {
        p = put(p, logger);
        *p++ = ' ';
    }
    *p++ = '[';
    if (known) {
        std::memcpy(p, known, 5);
        p += 5;
    } else {
        p = put(p, otherLevel);
    }
    p = put(p, "] ");
    // All 32 bytes are copied, but p moves by the formatted length only, so a fixed-size copy
    // replaces a variable one; the bytes beyond are overwritten next.
    std::memcpy(p, m_secondText, sizeof(m_secondText));
    p += m_secondLength;
    // micros 123456 gives 123, '.', 456: the stamp ends ",123.456".
    p = putTriple(p, micros / 1000);
    *p++ = '.';
    p = putTriple(p, micros % 1000);
    if (m_form == Form::Program) {
        p = put(p, " [");
        p = put(p, thread);
        *p++ = ']';
    }
    p = put(p, " - ");
    p = put(p, message);
    p = put(p, place);
    // grew() takes the end actually written, which lies within the room reserved above.
    text.grew(p);
}

} // namespace HV
