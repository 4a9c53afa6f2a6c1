#pragma once

// A port at the sound device's clock rate in front of the conference
// bridge's master port: audio is resampled both ways, and a missing capture
// frame reaches the bridge as a silent frame of the bridge's own size.

#include <pjmedia/port.h>

// Creates the port over `bridgePort` (which it never destroys) for a device
// running at `clockRate`; `options` are pjmedia's resample options.
pj_status_t hvsua_resample_port_create(pj_pool_t* pool, pjmedia_port* bridgePort, unsigned clockRate,
                                       unsigned options, pjmedia_port** port);
