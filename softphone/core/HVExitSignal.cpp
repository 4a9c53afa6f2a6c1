/*
 * Writes the restart version as one frame on descriptor 2, which the constructor takes over.
 */
#include "HVExitSignal.h"

#include "HVSimpleLogger.h"

namespace HV {

ExitSignal::ExitSignal()
    : m_stream(Sync::AppStream::detachToNull(2))
{
    HV_TRACE_ENTRY();
}

void ExitSignal::send(const std::string& data)
{
    HV_TRACE_ENTRY(data);
    m_stream.writeMessage(data);
}

} // namespace HV
