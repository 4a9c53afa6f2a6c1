#pragma once

// The media settings pjsua starts with in the engine: bridge at 8000 Hz,
// sound device at 16000 Hz, 20 ms frames, pjmedia's simple echo canceller.
// A unit of its own, so that the tests of the pjsua extensions start pjsua
// the same way without the engine.

#include <pjsua-lib/pjsua.h>

namespace HV {
namespace PJSIPSettings {

void fillMediaConfig(pjsua_media_config& config);

} // namespace PJSIPSettings
} // namespace HV
