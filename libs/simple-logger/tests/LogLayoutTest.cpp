/*
 * Tests that HV::LogLayout and HV::Log::Duration write exactly the text of the reference
 * formatters they stand in for. Each event is formatted once by a log4cplus::PatternLayout built
 * from the pattern for the layout's form, and once by the layout: into a stream, and appended to
 * an HV::TextBuffer that already holds text. Each duration's output is compared with Boost's own
 * stream output.
 */
#include "HVLogDuration.h"
#include "HVLogLayout.h"

#include <gtest/gtest.h>

#include <log4cplus/layout.h>
#include <log4cplus/spi/loggingevent.h>

#include <sstream>
#include <string>
#include <utility>

namespace {

const char* const kPattern = "[%-5p] %d{%Y-%m-%d %H:%M:%S,%Q} [%t] - %m%n\t^^^ from: %M,%n\t^^^ at: %l%n";
// Unlike kPattern, this form starts with the logger name (%c), has no thread, and ends its last
// line with a literal "\n" rather than %n.
const char* const kEnginePattern = "%c [%-5p] %d{%Y-%m-%d %H:%M:%S,%Q} - %m%n\t^^^ from: %M,%n\t^^^ at: %l\n";

// The layout writes exactly what the library's pattern layout writes, in both
// forms, for every level (one of its own too), time stamps on and across second
// boundaries, and a record without a source file; appended to a text too.
TEST(LogLayout, WritesWhatThePatternLayoutWrites)
{
    using log4cplus::helpers::Time;
    const Time base = log4cplus::helpers::from_time_t(1710066600);
    const struct {
        log4cplus::LogLevel level;
        std::chrono::microseconds offset;
        const char* file;
        int line;
    } cases[] = {
        {log4cplus::TRACE_LOG_LEVEL, std::chrono::microseconds(0), "a.cpp", 1},
        {log4cplus::DEBUG_LOG_LEVEL, std::chrono::microseconds(7), "dir/b.cpp", 22},
        {log4cplus::INFO_LOG_LEVEL, std::chrono::microseconds(45678), "c.cpp", 333},
        {log4cplus::WARN_LOG_LEVEL, std::chrono::microseconds(999999), "d.cpp", 4444},
        {log4cplus::ERROR_LOG_LEVEL, std::chrono::microseconds(1000000), "", 5},
        {log4cplus::FATAL_LOG_LEVEL, std::chrono::microseconds(86400000123), "f.cpp", 0},
        {log4cplus::INFO_LOG_LEVEL, std::chrono::microseconds(86400000123), "f.cpp", -1},
        {35000, std::chrono::microseconds(86400000124), "g.cpp", 2147483647},
    };
    const std::pair<HV::LogLayout::Form, const char*> forms[] = {{HV::LogLayout::Form::Program, kPattern},
                                                                 {HV::LogLayout::Form::Engine, kEnginePattern}};
    for (const auto& [form, text] : forms) {
        SCOPED_TRACE(text);
        log4cplus::PatternLayout pattern(text);
        HV::LogLayout layout(form);
        for (const auto& c : cases) {
            // The brackets and '%' in the message test that the message is written as it stands,
            // never read as pattern syntax.
            const log4cplus::spi::InternalLoggingEvent event("global", c.level, "", {}, "text [with] 100% of it",
                                                             "77", "77", base + c.offset, c.file, c.line,
                                                             "void f(int, char)");
            std::ostringstream expected;
            pattern.formatAndAppend(expected, event);
            std::ostringstream written;
            layout.formatAndAppend(written, event);
            EXPECT_EQ(written.str(), expected.str());
            // The buffer already holds text, so append must add after it and leave that text as it
            // was.
            HV::TextBuffer appended;
            appended.append("before\n");
            layout.append(appended, event);
            EXPECT_EQ(appended.text(), "before\n" + expected.str());
        }
    }
}

// A duration's text is Boost's own, also for negative, fractional, long and
// special durations.
TEST(LogDuration, WritesWhatBoostWrites)
{
    using namespace boost::posix_time;
    // The list covers zero, negative values, fractions, hours past 24, and the three special
    // values, whose text Boost writes in its own form.
    const time_duration cases[] = {minutes(5),
                                   seconds(0),
                                   hours(123) + seconds(7),
                                   -(hours(1) + minutes(2) + seconds(3) + milliseconds(250)),
                                   microseconds(1),
                                   -microseconds(999999),
                                   time_duration(not_a_date_time),
                                   time_duration(pos_infin),
                                   time_duration(neg_infin)};
    for (const time_duration& value : cases) {
        std::ostringstream expected;
        expected << value;
        std::ostringstream written;
        written << HV::Log::Duration{value};
        EXPECT_EQ(written.str(), expected.str());
    }
}

} // namespace
