#pragma once

#include "HVStatusNotifierItem.h"
#include "HVTrayResources.h"

#include <vector>

namespace HV {
namespace Tray {

// The pictures of a status icon at 16, 20, 24, 32, 48 and 64 pixels: a round
// badge, red with a white bar (error), amber with a white ring (waiting),
// green with a white tick (connected).
std::vector<Desktop::Pixmap> loadIcon(IconId id);

} // namespace Tray
} // namespace HV
