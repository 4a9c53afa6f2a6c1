/*
 * Turns a service status into what the status icon shows: a Display with an icon, a two-line tool
 * tip and an error balloon text, each cut to kTextLimit characters. setStatus checks the status
 * through displayFor, then hands over to one of the three platform setters, chosen by the icon,
 * and each setter builds its own display from the status again. Texts come from the fixed table in
 * loadString.
 */
#include "HVTray.h"

#include "HVProductVersion.h"
#include "HVSimpleLogger.h"

namespace HV {
namespace Tray {

namespace {

// Keeps the first kTextLimit bytes: a 70-byte text comes back as 63 bytes, and a shorter one comes
// back unchanged.
std::string cut(std::string text)
{
    if (text.size() > kTextLimit)
        text.resize(kTextLimit);
    return text;
}

std::string toolTip(StringId statusText)
{
    // Title, then the version in brackets, a line break, then the status text; setIconData later
    // splits the tool tip at this line break.
    return cut(std::string(loadString(IDS_TRAY_TITLE)) + " (" + kProductVersion + ")\n" + loadString(statusText));
}

} // namespace

const char* loadString(StringId id)
{
    switch (id) {
    case IDS_STATUS_ERROR:
        return "Error";
    case IDS_STATUS_WAITING:
        return "Waiting";
    case IDS_STATUS_CONNECTED:
        return "Connected";
    case IDS_CONNECTION_ERROR:
        return "Connection Error";
    case IDS_PORT_BUSY:
        return "Port busy";
    case IDS_INVALID_CLIENT_CONNECTION:
        return "Invalid client connection";
    case IDS_UNKNOWN_HOST:
        return "Unknown host";
    case IDS_INTERNAL_ERROR:
        return "Internal error";
    case IDS_PREPARE_LOGS_CAPTION:
        return "Error while preparing logs";
    case IDS_PREPARE_LOGS_TEXT:
        return "Unable to prepare Halvo softphone logs";
    case IDS_TRAY_TITLE:
        return "Halvo Softphone";
    }
    // Reached for any value outside the listed ids.
    return "";
}

std::string errorCodeToMessage(ServiceStatus::ErrorCode code)
{
    switch (code.value()) {
    case ServiceStatus::ErrorCode::Success:
        return {};
    case ServiceStatus::ErrorCode::Socket:
        return cut(loadString(IDS_PORT_BUSY));
    case ServiceStatus::ErrorCode::Validation:
        return cut(loadString(IDS_INVALID_CLIENT_CONNECTION));
    case ServiceStatus::ErrorCode::NoVDISession:
        return cut(loadString(IDS_UNKNOWN_HOST));
    // Unknown, and every other code not listed, falls to the internal-error text.
    default:
        return cut(loadString(IDS_INTERNAL_ERROR));
    }
}

boost::optional<Display> displayFor(const ServiceStatus& status)
{
    Display display;
    switch (status.connectionState().value()) {
    case ServiceStatus::ConnectionState::Waiting:
        // A waiting state with an error code shows as an error, while a connected state ignores
        // the code, so Connected with Socket shows plain Connected.
        if (status.error() == ServiceStatus::ErrorCode::Success) {
            display.icon = IDI_STATUS_WAITING;
            display.toolTip = toolTip(IDS_STATUS_WAITING);
        } else {
            display.icon = IDI_STATUS_ERROR;
            display.balloon = errorCodeToMessage(status.error());
            // Cut a second time because the error text is added after the first cut; when the
            // message is long, its end is lost.
            display.toolTip = cut(toolTip(IDS_STATUS_ERROR) + ": " + display.balloon);
        }
        return display;
    case ServiceStatus::ConnectionState::Connected:
        display.icon = IDI_STATUS_CONNECTED;
        display.toolTip = toolTip(IDS_STATUS_CONNECTED);
        return display;
    default:
        return boost::none;
    }
}

void setStatus(const ServiceStatus& status)
{
    HV_TRACE_ENTRY_FREE(status.connectionState(), status.error());
    const boost::optional<Display> display = displayFor(status);
    if (!display) {
        HV_LOG_WARN("Unexpected status; ignored");
        return;
    }
    // Only the icon chooses the setter; the display computed here serves as the check, and the
    // setter builds its own display from the status again.
    switch (display->icon) {
    case IDI_STATUS_WAITING:
        setWaitingStatus();
        break;
    case IDI_STATUS_ERROR:
        setErrorStatus(status.error());
        break;
    case IDI_STATUS_CONNECTED:
        setConnectedStatus();
        break;
    }
}

} // namespace Tray
} // namespace HV
