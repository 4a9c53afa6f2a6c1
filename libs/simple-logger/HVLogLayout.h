#pragma once

#include "HVTextBuffer.h"

#include <log4cplus/helpers/timehelper.h>
#include <log4cplus/layout.h>

#include <ctime>
#include <string>
#include <string_view>

namespace HV {

// The record layout of the programs' logs, the same text as the pattern
// "[%-5p] %d{%Y-%m-%d %H:%M:%S,%Q} [%t] - %m%n\t^^^ from: %M,%n\t^^^ at: %l%n"
// (UTC time stamp with microseconds), or in the engine's form
// "%c [%-5p] %d{%Y-%m-%d %H:%M:%S,%Q} - %m%n\t^^^ from: %M,%n\t^^^ at: %l\n"
// (the logger's name first, no thread), written in one pass: the date and
// time are formatted once a second, not once a record. Not thread-safe: the
// appender calls it under its own lock.
class LogLayout : public log4cplus::Layout {
public:
    enum class Form { Program, Engine };

    explicit LogLayout(Form form = Form::Program);

    // What a record's text is made of, without an event: place is what
    // appendPlace() appends for the record's place, which every record from
    // that place shares.
    struct Record {
        log4cplus::LogLevel level;
        log4cplus::helpers::Time time;
        std::string_view logger;
        std::string_view thread;
        std::string_view message;
        std::string_view place;
    };

    void formatAndAppend(log4cplus::tostream& output, const log4cplus::spi::InternalLoggingEvent& event) override;
    // The same text, appended to text.
    void append(TextBuffer& text, const log4cplus::spi::InternalLoggingEvent& event);
    void append(TextBuffer& text, const Record& record);
    // The text after the message: the function, the file and the line (none
    // without a file).
    static void appendPlace(std::string& text, std::string_view function, std::string_view file, int line);
    static void appendPlace(TextBuffer& text, std::string_view function, std::string_view file, int line);

private:
    // Appends the text before the message, the message and place (the text
    // after it, or none); thread is written in the programs' form only.
    void appendHeadAndMessage(TextBuffer& text, log4cplus::LogLevel level, log4cplus::helpers::Time time,
                              std::string_view logger, std::string_view thread, std::string_view message,
                              std::string_view place);

    const Form m_form;
    std::time_t m_second = -1;
    // "%Y-%m-%d %H:%M:%S," of m_second.
    char m_secondText[32] = {};
    std::size_t m_secondLength = 0;
    TextBuffer m_text;
};

} // namespace HV
