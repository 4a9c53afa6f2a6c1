#pragma once

#include "HVVariant.h"

#include <boost/property_tree/json_parser/error.hpp>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace HV {
namespace Fuzz {

// One input for jsonToVariantMap: it either reads or throws the parse error,
// and whatever it reads is written and read back to the same text.
inline void checkJsonInput(const std::uint8_t* data, std::size_t size)
{
    const std::string json(reinterpret_cast<const char*>(data), size);
    VariantMap read;
    try {
        read = jsonToVariantMap(json);
    } catch (const boost::property_tree::json_parser::json_parser_error&) {
        return;
    }
    const std::string written = variantMapToJson(read);
    const std::string rewritten = variantMapToJson(jsonToVariantMap(written));
    if (rewritten != written)
        throw std::logic_error("round trip changed " + written + " into " + rewritten);
}

} // namespace Fuzz
} // namespace HV
