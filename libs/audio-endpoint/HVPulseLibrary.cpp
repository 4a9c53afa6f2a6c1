#include "HVPulseLibrary.h"

#include "HVSharedLibrary.h"
#include "HVSimpleLogger.h"

namespace HV {
namespace AudioEndpoint {
namespace Detail {

namespace {

// The soname of the ABI the headers describe.
constexpr const char* kSoname = "libpulse.so.0";

struct Loaded {
    PulseLibrary library;
    std::string error;
    bool ok = false;
};

Loaded loadOnce()
{
    Loaded loaded;
    // The handle stays open: the sound server's event threads run its code
    // until the program ends.
    if (void* const handle = openSharedLibrary(kSoname, loaded.error)) {
        PulseLibrary& pulse = loaded.library;
#define HV_PULSE_RESOLVE(name)                                                                                         \
    if (loaded.error.empty() && !resolveFunction(handle, "pa_" #name, pulse.name))                                     \
        loaded.error = std::string(kSoname) + " lacks pa_" #name;
        HV_PULSE_FUNCTIONS(HV_PULSE_RESOLVE)
#undef HV_PULSE_RESOLVE
        loaded.ok = loaded.error.empty();
    }
    if (!loaded.ok)
        HV_LOG_WARN("Unable to load the sound server's client library: " << loaded.error);
    return loaded;
}

} // namespace

const PulseLibrary* PulseLibrary::load(std::string& error)
{
    static const Loaded loaded = loadOnce();
    error = loaded.error;
    return loaded.ok ? &loaded.library : nullptr;
}

} // namespace Detail
} // namespace AudioEndpoint
} // namespace HV
