/*
 * Keeps a run of local ports from a first port and a count, cut so it never wraps past 65535, and
 * builds one from the "port" and "range" entries of an option map.
 */
#include "HVPortRange.h"

#include "HVSimpleLogger.h"

namespace HV {
namespace Options {

PortRange::PortRange(std::uint16_t port, std::uint16_t range) : m_port(port), m_range(range)
{
    // A wrap shows as a last port below the first. For example, port 65530 with range 10 ends at 3
    // in 16 bits, so the range becomes 6.
    if (lastPort() < m_port)
        m_range = static_cast<std::uint16_t>(65536 - m_port);
}

std::uint16_t PortRange::lastPort() const
{
    return static_cast<std::uint16_t>(m_port + m_range - 1);
}

} // namespace Options
} // namespace HV

boost::optional<HV::Options::PortRange> readPortRange(const boost::optional<HV::VariantMap>& options)
{
    HV_TRACE_ENTRY_FREE(!!options);
    if (!options)
        return boost::none;
    // Without a readable "port" there is no range at all.
    const boost::optional<unsigned short> port = variantMapValue<unsigned short>(*options, "port");
    if (!port)
        return boost::none;
    const boost::optional<unsigned short> range = variantMapValue<unsigned short>(*options, "range");
    // An absent "range" means the single port given.
    return HV::Options::PortRange(*port, range ? *range : 1);
}
