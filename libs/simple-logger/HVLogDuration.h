/*
 * Writes a Boost duration as [-]HH:MM:SS, with a fraction only when it is nonzero. It builds the
 * digits backwards from the end of a stack buffer and writes them in one call. Special values go
 * to Boost's own output.
 */
#pragma once

#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/date_time/posix_time/posix_time_io.hpp>

#include <cstdlib>
#include <ostream>

namespace HV::Log {

// A duration in a log record, the same text as Boost's own output
// ("00:05:00", "-01:02:03.250000", "123:00:00") without the locale facet that
// output builds and consults each time.
struct Duration {
    const boost::posix_time::time_duration& value;
};

inline std::ostream& operator<<(std::ostream& out, const Duration& duration)
{
    const boost::posix_time::time_duration& value = duration.value;
    if (value.is_special())
        return out << value;
    using Ticks = boost::posix_time::time_duration::tick_type;
    const Ticks perSecond = boost::posix_time::time_duration::ticks_per_second();
    const Ticks ticks = value.ticks();
    // The fields come from the magnitude, and the sign goes in front once: -3723.25 seconds gives
    // 01:02:03 and the fraction, then the minus.
    const Ticks magnitude = ticks < 0 ? -ticks : ticks;
    const Ticks seconds = magnitude / perSecond;
    const Ticks fraction = magnitude % perSecond;
    char text[64];
    char* at = text + sizeof text;
    // Writes at least digits digits, zero-padded, but never fewer than the number needs, so hours
    // past 99 stay whole.
    const auto put = [&at](Ticks number, int digits) {
        do {
            *--at = static_cast<char>('0' + number % 10);
            number /= 10;
        } while (--digits > 0 || number > 0);
    };
    if (fraction != 0) {
        put(fraction, boost::posix_time::time_duration::num_fractional_digits());
        *--at = '.';
    }
    put(seconds % 60, 2);
    *--at = ':';
    put(seconds / 60 % 60, 2);
    *--at = ':';
    put(seconds / 3600, 2);
    if (ticks < 0)
        *--at = '-';
    return out.write(at, text + sizeof text - at);
}

} // namespace HV::Log
