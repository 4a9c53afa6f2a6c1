#include "HVLogLayout.h"

#include <log4cplus/loglevel.h>
#include <log4cplus/spi/loggingevent.h>

#include <chrono>
#include <ostream>

namespace HV {
namespace {

// The level name padded to five characters ("%-5p").
void appendLevel(std::string& text, log4cplus::LogLevel level)
{
    switch (level) {
    case log4cplus::TRACE_LOG_LEVEL: text += "TRACE"; return;
    case log4cplus::DEBUG_LOG_LEVEL: text += "DEBUG"; return;
    case log4cplus::INFO_LOG_LEVEL: text += "INFO "; return;
    case log4cplus::WARN_LOG_LEVEL: text += "WARN "; return;
    case log4cplus::ERROR_LOG_LEVEL: text += "ERROR"; return;
    case log4cplus::FATAL_LOG_LEVEL: text += "FATAL"; return;
    default: break;
    }
    const log4cplus::tstring& name = log4cplus::getLogLevelManager().toString(level);
    text += name;
    if (name.size() < 5)
        text.append(5 - name.size(), ' ');
}

void appendDigits(std::string& text, long value, int digits)
{
    char buffer[8];
    for (int i = digits - 1; i >= 0; --i, value /= 10)
        buffer[i] = static_cast<char>('0' + value % 10);
    text.append(buffer, static_cast<std::size_t>(digits));
}

} // namespace

LogLayout::LogLayout(Form form)
    : m_form(form)
{
}

void LogLayout::formatAndAppend(log4cplus::tostream& output, const log4cplus::spi::InternalLoggingEvent& event)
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

    std::string& text = m_text;
    text.clear();
    if (m_form == Form::Engine) {
        text += event.getLoggerName();
        text += ' ';
    }
    text += '[';
    appendLevel(text, event.getLogLevel());
    text += "] ";
    text += m_secondText;
    appendDigits(text, micros / 1000, 3);
    text += '.';
    appendDigits(text, micros % 1000, 3);
    if (m_form == Form::Program) {
        text += " [";
        text += event.getThread();
        text += ']';
    }
    text += " - ";
    text += event.getMessage();
    text += "\n\t^^^ from: ";
    text += event.getFunction();
    text += ",\n\t^^^ at: ";
    const log4cplus::tstring& file = event.getFile();
    if (!file.empty()) {
        text += file;
        text += ':';
        text += std::to_string(event.getLine());
    } else {
        text += ':';
    }
    text += '\n';
    output.write(text.data(), static_cast<std::streamsize>(text.size()));
}

} // namespace HV
