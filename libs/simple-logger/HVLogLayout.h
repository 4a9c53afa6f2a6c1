#pragma once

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

    void formatAndAppend(log4cplus::tostream& output, const log4cplus::spi::InternalLoggingEvent& event) override;
    // The same text, appended to text.
    void append(std::string& text, const log4cplus::spi::InternalLoggingEvent& event);
    // The same, with the text that follows the message given: what
    // appendPlace() appends for the event, which every record from one place
    // shares.
    void append(std::string& text, const log4cplus::spi::InternalLoggingEvent& event, std::string_view place);
    // The text after the message: the function, the file and the line (none
    // without a file).
    static void appendPlace(std::string& text, std::string_view function, std::string_view file, int line);

private:
    // The text before the message.
    void appendHead(std::string& text, const log4cplus::spi::InternalLoggingEvent& event);

    const Form m_form;
    std::time_t m_second = -1;
    std::string m_secondText;
    std::string m_text;
};

} // namespace HV
