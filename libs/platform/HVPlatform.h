#pragma once

// Product folders and environment, processes and sessions, password masking.
namespace HV {
namespace Platform {
} // namespace Platform
} // namespace HV
