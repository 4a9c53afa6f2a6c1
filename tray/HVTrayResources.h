#pragma once

// The tray program's texts, icon and menu identifiers.

#include <cstddef>

namespace HV {
namespace Tray {

enum StringId {
    IDS_STATUS_ERROR = 201,
    IDS_STATUS_WAITING = 202,
    IDS_STATUS_CONNECTED = 203,
    IDS_CONNECTION_ERROR = 204,
    IDS_PORT_BUSY = 205,
    IDS_INVALID_CLIENT_CONNECTION = 206,
    IDS_UNKNOWN_HOST = 207,
    IDS_INTERNAL_ERROR = 208,
    IDS_PREPARE_LOGS_CAPTION = 220,
    IDS_PREPARE_LOGS_TEXT = 221,
    IDS_TRAY_TITLE = 250,
};

enum IconId {
    IDI_STATUS_ERROR = 101,
    IDI_STATUS_WAITING = 102,
    IDI_STATUS_CONNECTED = 103,
};

// The one command of the menu.
constexpr int IDM_COLLECT_LOGS = 11;
constexpr const char* kCollectLogsLabel = "Collect logs into a ZIP file";

// Texts are cut to this many characters.
constexpr std::size_t kTextLimit = 63;

// The text of a string id; empty for an unknown id.
const char* loadString(StringId id);

} // namespace Tray
} // namespace HV
