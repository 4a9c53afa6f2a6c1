#pragma once

#include "HVSessionBus.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace HV {
namespace Desktop {

// One square picture of an icon: ARGB32 pixels, row by row, each pixel in
// network byte order (alpha first).
struct Pixmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;
};

// What the item shows.
struct ItemState {
    std::string status = "Active"; // "Passive", "Active" or "NeedsAttention"
    std::vector<Pixmap> icon;
    std::string toolTipTitle;
    std::string toolTipText;
};

struct MenuItem {
    int id = 0;
    std::string label;
};

// An icon in the desktop's status area: a StatusNotifierItem with its menu
// (com.canonical.dbusmenu) on the session bus. The item exists from the first
// show() until hide(); it is registered with the status-notifier watcher
// whenever the bus connects and whenever a watcher appears. Without a watcher
// it says so once in the log and waits for one.
class StatusNotifierItem {
public:
    StatusNotifierItem(SessionBus& bus, std::string id, std::string title, std::vector<MenuItem> menu);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    // A menu item chosen ("clicked"); called from the bus's dispatch.
    void onMenuItemClicked(std::function<void(int id)> callback) { m_onClicked = std::move(callback); }
    // The host is about to show the menu.
    void onMenuAboutToShow(std::function<void()> callback) { m_onAboutToShow = std::move(callback); }

    // Shows the item in this state, or changes what it shows.
    void show(ItemState state);
    // Takes the item off the bus.
    void hide();

    const std::string& busName() const { return m_busName; }

    static constexpr const char* kItemPath = "/StatusNotifierItem";
    static constexpr const char* kMenuPath = "/MenuBar";

private:
    void publish();
    void registerWithWatcher();
    void emitSignal(const char* member, const std::string* argument = nullptr);
    const MenuItem* findMenuItem(int id) const;

    static int property(sd_bus*, const char*, const char*, const char* name, sd_bus_message* reply, void* self,
                        sd_bus_error*);
    static int ignoredCall(sd_bus_message* call, void*, sd_bus_error*);
    static int getLayout(sd_bus_message* call, void* self, sd_bus_error* error);
    static int getGroupProperties(sd_bus_message* call, void* self, sd_bus_error* error);
    static int getProperty(sd_bus_message* call, void* self, sd_bus_error* error);
    static int event(sd_bus_message* call, void* self, sd_bus_error* error);
    static int eventGroup(sd_bus_message* call, void* self, sd_bus_error* error);
    static int aboutToShow(sd_bus_message* call, void* self, sd_bus_error* error);
    static int aboutToShowGroup(sd_bus_message* call, void* self, sd_bus_error* error);
    static int menuProperty(sd_bus*, const char*, const char*, const char* name, sd_bus_message* reply, void* self,
                            sd_bus_error*);
    static int watcherChanged(sd_bus_message* signal, void* self, sd_bus_error*);
    static int registered(sd_bus_message* reply, void* self, sd_bus_error*);

    int appendMenuItem(sd_bus_message* reply, int id, bool withChildren) const;
    int appendMenuProperties(sd_bus_message* reply, int id) const;
    void handleEvent(int id, const std::string& eventId);

    SessionBus& m_bus;
    std::string m_id;
    std::string m_title;
    std::vector<MenuItem> m_menu;
    std::string m_busName;
    ItemState m_state;
    bool m_shown = false;
    bool m_noWatcherLogged = false;
    std::uint32_t m_menuRevision = 1;
    std::function<void(int)> m_onClicked;
    std::function<void()> m_onAboutToShow;
    Slot m_itemSlot;
    Slot m_menuSlot;
    Slot m_watcherMatch;
};

} // namespace Desktop
} // namespace HV
