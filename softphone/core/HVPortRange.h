#pragma once

#include "HVVariant.h"

#include <boost/optional.hpp>

#include <cstdint>

namespace HV {
namespace Options {

// Local ports port .. port + range - 1. A range that would pass 65535 (or a
// range of 0 above port 0) is cut to end at 65535.
class PortRange {
public:
    PortRange(std::uint16_t port, std::uint16_t range);

    std::uint16_t port() const { return m_port; }
    std::uint16_t range() const { return m_range; }
    // port + range - 1, in 16 bits.
    std::uint16_t lastPort() const;

private:
    std::uint16_t m_port;
    std::uint16_t m_range;
};

} // namespace Options
} // namespace HV

// The "port" and "range" of an option map ("sip", "rtp"); none without a
// "port" readable as a 16-bit number; range 1 when "range" is absent.
boost::optional<HV::Options::PortRange> readPortRange(const boost::optional<HV::VariantMap>& options);
