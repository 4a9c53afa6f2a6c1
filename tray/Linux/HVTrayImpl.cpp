/*
 * Shows the tray on Linux. A StatusNotifierItem on the session bus shows the icon, desktop
 * notifications show the error balloon and the collect-logs failure box, and a message-queue
 * window receives the menu command. All state sits in one TrayState that is never destroyed. The
 * set*Status functions build a Display, setIconData copies it into the item state and updateIcon
 * sends that state; updates only show once init has made the item.
 */
#include "HVTray.h"

#include "HVDesktopNotifications.h"
#include "HVIssueCollector.h"
#include "HVMessageQueue.h"
#include "HVSimpleLogger.h"
#include "HVStatusNotifierItem.h"
#include "Linux/HVTrayIcons.h"

#include <map>
#include <memory>

namespace HV {
namespace Tray {

namespace {

// The message the status icon's menu sends to the tray window; wParam holds
// the chosen command.
constexpr unsigned int WM_TRAY_CALLBACK = 0x0400 + 143;

// Holds everything init builds; item, balloon and messageBox all take the bus.
struct TrayState {
    MessageQueue::WindowId window = 0;
    std::unique_ptr<Desktop::SessionBus> bus;
    std::unique_ptr<Desktop::StatusNotifierItem> item;
    std::unique_ptr<Desktop::DesktopNotifications> balloon;
    std::unique_ptr<Desktop::DesktopNotifications> messageBox;
    std::map<IconId, std::vector<Desktop::Pixmap>> icons;
    // What the icon shows, handed over whole on every update.
    Desktop::ItemState iconData;
    std::string balloonText;
    // -1 until the first updateIcon, 0 after it, 1 after any later one.
    int iconAdded = -1;
};

TrayState& tray()
{
    // Allocated on the heap and never deleted, so it is not destroyed with the static objects.
    static TrayState* state = new TrayState();
    return *state;
}

void setIconData(const Display& display)
{
    HV_TRACE_ENTRY_FREE(display.icon, display.toolTip, display.balloon);
    TrayState& state = tray();
    // operator[] adds an empty picture list for an id init has not loaded, so before init the icon
    // has no pictures.
    state.iconData.icon = state.icons[display.icon];
    // Only an error display carries a balloon, and only it asks for attention.
    state.iconData.status = display.balloon.empty() ? "Active" : "NeedsAttention";
    const std::size_t lineBreak = display.toolTip.find('\n');
    state.iconData.toolTipTitle = display.toolTip.substr(0, lineBreak);
    // Splits at the first line break: "Title (v)\nWaiting" gives the title "Title (v)" and the
    // text "Waiting"; without a break the whole tip is the title and the text is empty.
    state.iconData.toolTipText = lineBreak == std::string::npos ? std::string() : display.toolTip.substr(lineBreak + 1);
    state.balloonText = display.balloon;
}

void updateIcon()
{
    HV_TRACE_ENTRY_FREE();
    TrayState& state = tray();
    state.iconAdded = state.iconAdded == -1 ? 0 : 1;
    // Before init or after destroy only the state is kept; the next update after init sends it.
    if (!state.item)
        return;
    state.item->show(state.iconData);
    // Every error update shows the balloon again; the other displays take a
    // balloon still shown away.
    if (state.balloonText.empty())
        state.balloon->close();
    else
        state.balloon->show(loadString(IDS_CONNECTION_ERROR), state.balloonText, "dialog-error", true);
}

void collectLogs()
{
    HV_TRACE_ENTRY_FREE();
    // An empty path means the report could not be made.
    const boost::filesystem::path archive = IssueCollector::prepareReport();
    TrayState& state = tray();
    if (!archive.empty()) {
        Desktop::showInFileManager(*state.bus, archive);
        return;
    }
    state.messageBox->show(loadString(IDS_PREPARE_LOGS_CAPTION), loadString(IDS_PREPARE_LOGS_TEXT), "dialog-warning",
                           false);
}

void windowProcedure(MessageQueue::Message& message)
{
    // Every other message and command is ignored.
    if (message.id == WM_TRAY_CALLBACK && message.wParam == static_cast<std::uintptr_t>(IDM_COLLECT_LOGS))
        collectLogs();
}

} // namespace

void init()
{
    HV_TRACE_ENTRY_FREE();
    TrayState& state = tray();
    MessageQueue::Queue& queue = MessageQueue::Queue::current();
    // Created first so that the menu callback below can capture the window's id.
    state.window = queue.createWindow(&windowProcedure);
    for (const IconId id : {IDI_STATUS_ERROR, IDI_STATUS_WAITING, IDI_STATUS_CONNECTED})
        state.icons[id] = loadIcon(id);
    // The bus comes before the notifications and the item, which all take it by reference.
    state.bus = std::make_unique<Desktop::SessionBus>(queue);
    state.balloon = std::make_unique<Desktop::DesktopNotifications>(*state.bus, loadString(IDS_TRAY_TITLE));
    state.messageBox = std::make_unique<Desktop::DesktopNotifications>(*state.bus, loadString(IDS_TRAY_TITLE));
    state.item = std::make_unique<Desktop::StatusNotifierItem>(
        *state.bus, "HalvoSoftphoneTray", loadString(IDS_TRAY_TITLE),
        std::vector<Desktop::MenuItem>{{IDM_COLLECT_LOGS, kCollectLogsLabel}});
    state.item->onMenuAboutToShow([]() {
        HV_LOG_INFO("showing PopupMenu, trackPopup=" << Desktop::StatusNotifierItem::kMenuPath);
    });
    // The command runs from the window's queue, after the menu's call has
    // been answered.
    state.item->onMenuItemClicked([window = state.window](int command) {
        MessageQueue::Message message;
        message.id = WM_TRAY_CALLBACK;
        message.wParam = static_cast<std::uintptr_t>(command);
        MessageQueue::post(window, std::move(message));
    });
}

void destroy()
{
    HV_TRACE_ENTRY_FREE();
    TrayState& state = tray();
    if (state.item)
        state.item->hide();
    if (state.balloon)
        state.balloon->close();
    if (state.bus)
        state.bus->flush();
    // Hide, close and flush go out first; then the users of the bus are reset before the bus
    // itself.
    state.item.reset();
    state.balloon.reset();
    state.messageBox.reset();
    state.bus.reset();
    if (state.window)
        MessageQueue::Queue::current().destroyWindow(state.window);
    state.window = 0;
}

void setWaitingStatus()
{
    HV_TRACE_ENTRY_FREE();
    // The dereference cannot fail, because displayFor gives a display for every Waiting and
    // Connected status.
    setIconData(*displayFor(ServiceStatus(ServiceStatus::ConnectionState::Waiting, ServiceStatus::ErrorCode::Success)));
    updateIcon();
}

void setErrorStatus(ServiceStatus::ErrorCode code)
{
    HV_TRACE_ENTRY_FREE(code);
    // Passing Success here would give the waiting display instead of an error.
    setIconData(*displayFor(ServiceStatus(ServiceStatus::ConnectionState::Waiting, code)));
    updateIcon();
}

void setConnectedStatus()
{
    HV_TRACE_ENTRY_FREE();
    setIconData(*displayFor(ServiceStatus(ServiceStatus::ConnectionState::Connected, ServiceStatus::ErrorCode::Success)));
    updateIcon();
}

} // namespace Tray
} // namespace HV
