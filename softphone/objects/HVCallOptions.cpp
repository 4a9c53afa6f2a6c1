/*
 * Builds the options a call is made from and writes them in log form. Caller, callee and registrar
 * pass through hideValueUserInfo first.
 */
#include "HVCallOptions.h"

#include "HVPlatform.h"
#include "HVSimpleLogger.h"

#include <ostream>

namespace HV {
namespace Options {

Call::Call(Direction direction) : m_direction(direction) { HV_TRACE_ENTRY(direction); }

// An empty std::function means no duration source, so this gives 0 instead of calling it.
unsigned int Call::duration() const { return m_duration ? m_duration() : 0; }

std::ostream& operator<<(std::ostream& out, const Call& options) { return printCallOptions(out, options); }

} // namespace Options
} // namespace HV

std::ostream& printCallOptions(std::ostream& out, const HV::Options::Call& options)
{
    out << (options.m_direction == HV::Options::Call::Incoming ? "incoming" : "outgoing");
    out << ", from=" << hideValueUserInfo(options.m_caller) << ", to=" << hideValueUserInfo(options.m_callee);
    // An empty registrar is left out of the log line entirely.
    if (!options.m_registrar_address.empty())
        out << ", registrar=" << hideValueUserInfo(options.m_registrar_address);
    return out;
}
