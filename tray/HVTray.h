#pragma once

#include "HVServiceStatus.h"
#include "HVTrayResources.h"

#include <boost/optional.hpp>

#include <string>

namespace HV {
namespace Tray {

// What the status icon shows for one status.
struct Display {
    IconId icon = IDI_STATUS_WAITING;
    std::string toolTip; // two lines: title and version, then the status
    std::string balloon; // the error message; empty: no balloon
};

// The display of a status; none for a connection state it does not know.
boost::optional<Display> displayFor(const ServiceStatus& status);
// The message of an error code; empty for Success.
std::string errorCodeToMessage(ServiceStatus::ErrorCode code);

// Window, icons, texts and menu; shows nothing yet.
void init();
// Menu, status icon and window go.
void destroy();
// Shows the display of the status (the first call adds the icon); an unknown
// connection state is logged and changes nothing.
void setStatus(const ServiceStatus& status);
void setWaitingStatus();
void setErrorStatus(ServiceStatus::ErrorCode code);
void setConnectedStatus();

} // namespace Tray
} // namespace HV
