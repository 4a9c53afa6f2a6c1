#pragma once

// What the call benchmarks start with: a condition that ends the run with
// its reason, the process set up for a run of real peers, and the private
// PulseAudio daemon their phones hear.

#include "HVBenchNetwork.h"
#include "HVBenchWords.h"
#include "HVPulseAudioFixture.h"
#include "HVServiceTestSupport.h"
#include "HVTestChildProcess.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace HV::Bench {

// Ends the run unless condition holds; a failure that is the service's
// answer that no engine could start carries the service's words.
inline void require(bool condition, const std::string& what)
{
    if (!condition)
        throw Failure(withServiceWords(what));
}

inline void require(const ::testing::AssertionResult& result, const std::string& what)
{
    if (!result)
        throw Failure(withServiceWords(what + ": " + result.message()));
}

// Sets the process up for a run (port 8083 its own, else it ends at once,
// having made nothing) and gives the number of calls asked for on the
// command line, 20 without one.
inline int startCallRun(int argc, char** argv)
{
    if (!ownServicePort())
        std::exit(1);
    ::signal(SIGPIPE, SIG_IGN);
    const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    return calls;
}

// PulseAudio with a speakers sink and a 1 kHz microphone as the defaults.
inline std::unique_ptr<HV::Test::PulseAudioDaemon> startCallSound()
{
    auto pulse = HV::Test::PulseAudioDaemon::start(
        {"load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers",
         "load-module module-sine-source source_name=mic frequency=1000 rate=16000", "set-default-sink speakers",
         "set-default-source mic"});
    require(static_cast<bool>(pulse), "PulseAudio: " + pulse.error);
    return std::move(pulse.daemon);
}

} // namespace HV::Bench
