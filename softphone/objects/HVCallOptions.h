#pragma once

#include <functional>
#include <iosfwd>
#include <string>

namespace HV {
namespace Options {

// What a call entity is built from; the texts and the duration come from the
// engine's call information.
struct Call {
    enum Direction { Incoming = 0, Outgoing = 1 };

    explicit Call(Direction direction);

    // Whole seconds as the engine counts them; 0 without a duration function.
    unsigned int duration() const;

    Direction m_direction;
    std::string m_caller;
    std::string m_callee;
    std::string m_registrar_address; // may be empty
    std::function<unsigned int()> m_duration;
};

// The log form; see printCallOptions.
std::ostream& operator<<(std::ostream& out, const Call& options);

} // namespace Options
} // namespace HV

// incoming|outgoing, from=<caller>, to=<callee>[, registrar=<address>]
std::ostream& printCallOptions(std::ostream& out, const HV::Options::Call& options);
