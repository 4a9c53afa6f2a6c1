/*
 * Puts a status icon and its menu on the session bus. publish() adds the item and menu vtables and
 * a match on the watcher name's owner changes, requests the per-process bus name, then asks the
 * watcher to register that name. The static property getters and menu methods are sd-bus callbacks
 * that recover the object from the userdata pointer and answer from m_state and m_menu. show()
 * publishes on its first call and emits change signals afterwards. hide() and each reconnection
 * drop the slots, and a reconnection republishes if the item is shown. Menu events are answered
 * first, then passed to the owner's callbacks.
 */
#include "HVStatusNotifierItem.h"

#include "HVSimpleLogger.h"

#include <unistd.h>

#include <cstring>

namespace HV {
namespace Desktop {

namespace {

const char* const kItemInterface = "org.kde.StatusNotifierItem";
const char* const kMenuInterface = "com.canonical.dbusmenu";
// The same string is used as the watcher's bus name and as its interface when registering.
const char* const kWatcherName = "org.kde.StatusNotifierWatcher";
const char* const kWatcherPath = "/StatusNotifierWatcher";

// Returns the error from the enclosing function when the call reports one.
#define HV_BUS_CHECK(call)                                                                                        \
    do {                                                                                                          \
        const int hvBusRc = (call);                                                                               \
        if (hvBusRc < 0)                                                                                          \
            return hvBusRc;                                                                                       \
    } while (false)

// Writes an a(iiay) array, one (width, height, bytes) record per pixmap; an empty vector gives an
// empty array, as the overlay and tooltip use.
int appendPixmaps(sd_bus_message* reply, const std::vector<Pixmap>& pixmaps)
{
    HV_BUS_CHECK(sd_bus_message_open_container(reply, 'a', "(iiay)"));
    for (const Pixmap& pixmap : pixmaps) {
        HV_BUS_CHECK(sd_bus_message_open_container(reply, 'r', "iiay"));
        HV_BUS_CHECK(sd_bus_message_append(reply, "ii", pixmap.width, pixmap.height));
        // The bytes go out as stored, with no reordering; the size counts bytes, not pixels.
        HV_BUS_CHECK(sd_bus_message_append_array(reply, 'y', pixmap.argb.data(), pixmap.argb.size()));
        HV_BUS_CHECK(sd_bus_message_close_container(reply));
    }
    return sd_bus_message_close_container(reply);
}

// Writes one {sv} entry. Only type[0] is used, so type must be one basic type. value follows
// append_basic: for "s" it is the char pointer itself, for "b" it points to an int.
int appendEntry(sd_bus_message* reply, const char* key, const char* type, const void* value)
{
    HV_BUS_CHECK(sd_bus_message_open_container(reply, 'e', "sv"));
    HV_BUS_CHECK(sd_bus_message_append(reply, "s", key));
    HV_BUS_CHECK(sd_bus_message_open_container(reply, 'v', type));
    HV_BUS_CHECK(sd_bus_message_append_basic(reply, type[0], value));
    HV_BUS_CHECK(sd_bus_message_close_container(reply));
    return sd_bus_message_close_container(reply);
}

// Without types the reply has no body; with types one zero argument is appended, which for "ai" is
// an empty array.
int sendEmptyReply(sd_bus_message* call, const char* types = nullptr)
{
    if (!types)
        return sd_bus_reply_method_return(call, nullptr);
    return sd_bus_reply_method_return(call, types, 0);
}

} // namespace

// The bus name holds the process id, e.g. org.kde.StatusNotifierItem-4242-1 for pid 4242.
StatusNotifierItem::StatusNotifierItem(SessionBus& bus, std::string id, std::string title, std::vector<MenuItem> menu)
    : m_bus(bus)
    , m_id(std::move(id))
    , m_title(std::move(title))
    , m_menu(std::move(menu))
    , m_busName("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1")
{
    HV_TRACE_ENTRY(m_id);
    // Slots from a previous connection are freed before anything is added to the new one. Since
    // m_shown is still false here, the immediate call made while already connected only resets.
    m_bus.onConnected([this]() {
        m_itemSlot.reset();
        m_menuSlot.reset();
        m_watcherMatch.reset();
        if (m_shown)
            publish();
    });
}

StatusNotifierItem::~StatusNotifierItem()
{
    HV_TRACE_ENTRY(m_id);
    hide();
}

void StatusNotifierItem::show(ItemState state)
{
    HV_TRACE_ENTRY(state.status, state.toolTipText);
    // Taken before m_state is replaced. On the first show no signal is sent, since publish()
    // exposes the whole state.
    const bool statusChanged = !m_shown || state.status != m_state.status;
    m_state = std::move(state);
    if (!m_shown) {
        m_shown = true;
        publish();
    } else if (m_itemSlot) {
        // Both icon signals go out, since IconPixmap and AttentionIconPixmap serve the same
        // pixmaps.
        emitSignal("NewIcon");
        emitSignal("NewAttentionIcon");
        emitSignal("NewToolTip");
        if (statusChanged)
            emitSignal("NewStatus", &m_state.status);
    }
    // show() runs outside bus dispatch, so the queued signals and calls need this pump to leave.
    m_bus.pump();
}

void StatusNotifierItem::hide()
{
    HV_TRACE_ENTRY(m_shown);
    if (!m_shown)
        return;
    m_shown = false;
    // Read before the reset, since only a published item holds a name to release.
    const bool published = static_cast<bool>(m_itemSlot);
    m_itemSlot.reset();
    m_menuSlot.reset();
    m_watcherMatch.reset();
    // The flush waits for the release to be sent, because the destructor calls hide() and the
    // object may be gone right after.
    if (published && m_bus.get()) {
        // The watcher forgets an item whose name goes.
        sd_bus_release_name(m_bus.get(), m_busName.c_str());
        m_bus.flush();
    }
}

void StatusNotifierItem::publish()
{
    HV_TRACE_ENTRY(m_busName);
    // The tables are static and shared by every instance; each registration passes this as
    // userdata, and the callbacks cast it back.
    static const sd_bus_vtable itemVTable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Category", "s", &StatusNotifierItem::property, 0, 0),
        SD_BUS_PROPERTY("Id", "s", &StatusNotifierItem::property, 0, 0),
        SD_BUS_PROPERTY("Title", "s", &StatusNotifierItem::property, 0, 0),
        SD_BUS_PROPERTY("Status", "s", &StatusNotifierItem::property, 0, 0),
        SD_BUS_PROPERTY("WindowId", "i", &StatusNotifierItem::property, 0, 0),
        SD_BUS_PROPERTY("IconThemePath", "s", &StatusNotifierItem::property, 0, 0),
        SD_BUS_PROPERTY("IconName", "s", &StatusNotifierItem::property, 0, 0),
        SD_BUS_PROPERTY("IconPixmap", "a(iiay)", &StatusNotifierItem::property, 0, 0),
        SD_BUS_PROPERTY("OverlayIconName", "s", &StatusNotifierItem::property, 0, 0),
        SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", &StatusNotifierItem::property, 0, 0),
        SD_BUS_PROPERTY("AttentionIconName", "s", &StatusNotifierItem::property, 0, 0),
        SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", &StatusNotifierItem::property, 0, 0),
        SD_BUS_PROPERTY("AttentionMovieName", "s", &StatusNotifierItem::property, 0, 0),
        SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", &StatusNotifierItem::property, 0, 0),
        SD_BUS_PROPERTY("ItemIsMenu", "b", &StatusNotifierItem::property, 0, 0),
        SD_BUS_PROPERTY("Menu", "o", &StatusNotifierItem::property, 0, 0),
        SD_BUS_METHOD("ContextMenu", "ii", "", &StatusNotifierItem::ignoredCall, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Activate", "ii", "", &StatusNotifierItem::ignoredCall, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("SecondaryActivate", "ii", "", &StatusNotifierItem::ignoredCall, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Scroll", "is", "", &StatusNotifierItem::ignoredCall, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("NewTitle", "", 0),
        SD_BUS_SIGNAL("NewIcon", "", 0),
        SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
        SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
        SD_BUS_SIGNAL("NewToolTip", "", 0),
        SD_BUS_SIGNAL("NewStatus", "s", 0),
        SD_BUS_VTABLE_END,
    };
    static const sd_bus_vtable menuVTable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Version", "u", &StatusNotifierItem::menuProperty, 0, 0),
        SD_BUS_PROPERTY("TextDirection", "s", &StatusNotifierItem::menuProperty, 0, 0),
        SD_BUS_PROPERTY("Status", "s", &StatusNotifierItem::menuProperty, 0, 0),
        SD_BUS_PROPERTY("IconThemePath", "as", &StatusNotifierItem::menuProperty, 0, 0),
        SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", &StatusNotifierItem::getLayout, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", &StatusNotifierItem::getGroupProperties,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetProperty", "is", "v", &StatusNotifierItem::getProperty, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Event", "isvu", "", &StatusNotifierItem::event, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", &StatusNotifierItem::eventGroup, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("AboutToShow", "i", "b", &StatusNotifierItem::aboutToShow, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", &StatusNotifierItem::aboutToShowGroup,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
        SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
        SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
        SD_BUS_VTABLE_END,
    };

    sd_bus* bus = m_bus.get();
    // Without a bus nothing is published; m_shown stays set, so the onConnected handler publishes
    // once a bus appears.
    if (!bus)
        return;
    sd_bus_slot* item = nullptr;
    sd_bus_slot* menu = nullptr;
    sd_bus_slot* match = nullptr;
    // Each step runs only if the earlier ones succeeded, so rc holds the first failure.
    int rc = sd_bus_add_object_vtable(bus, &item, kItemPath, kItemInterface, itemVTable, this);
    if (rc >= 0)
        rc = sd_bus_add_object_vtable(bus, &menu, kMenuPath, kMenuInterface, menuVTable, this);
    if (rc >= 0) {
        const std::string rule = std::string("type='signal',sender='org.freedesktop.DBus',"
                                             "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                                 kWatcherName + "'";
        // watcherChanged runs on every owner change of the watcher name, including when the
        // watcher leaves.
        rc = sd_bus_add_match(bus, &match, rule.c_str(), &StatusNotifierItem::watcherChanged, this);
    }
    if (rc >= 0)
        rc = sd_bus_request_name(bus, m_busName.c_str(), 0);
    // The slots are adopted whatever rc is. On failure the resets below free any that were made;
    // on success they keep the objects and match alive.
    m_itemSlot.reset(item);
    m_menuSlot.reset(menu);
    m_watcherMatch.reset(match);
    if (rc < 0) {
        HV_LOG_ERROR("Unable to put the status icon on the session bus: " << std::strerror(-rc));
        m_itemSlot.reset();
        m_menuSlot.reset();
        m_watcherMatch.reset();
        return;
    }
    registerWithWatcher();
}

void StatusNotifierItem::registerWithWatcher()
{
    HV_TRACE_ENTRY(m_busName);
    if (!m_bus.get())
        return;
    // The call is sent asynchronously, and its reply reaches registered() with this object as
    // userdata. No slot is kept, so the pending call stays tied to the bus.
    const int rc = sd_bus_call_method_async(m_bus.get(), nullptr, kWatcherName, kWatcherPath, kWatcherName,
                                            "RegisterStatusNotifierItem", &StatusNotifierItem::registered, this, "s",
                                            m_busName.c_str());
    if (rc < 0)
        HV_LOG_ERROR("Unable to register the status icon: " << std::strerror(-rc));
    m_bus.pump();
}

// A normal reply clears the flag. An error reply, e.g. no watcher or a timeout, is logged only
// while the flag is clear, so repeated failures log once until a success.
int StatusNotifierItem::registered(sd_bus_message* reply, void* self, sd_bus_error*)
{
    auto* item = static_cast<StatusNotifierItem*>(self);
    if (!sd_bus_message_is_method_error(reply, nullptr)) {
        HV_LOG_INFO("Status icon registered with the status-notifier watcher");
        item->m_noWatcherLogged = false;
        return 0;
    }
    if (!item->m_noWatcherLogged) {
        const sd_bus_error* error = sd_bus_message_get_error(reply);
        HV_LOG_WARN("No status-notifier watcher on the session bus ("
                    << (error && error->name ? error->name : "unknown error")
                    << "); the status icon appears when one starts");
    }
    item->m_noWatcherLogged = true;
    return 0;
}

// The signal carries the name, the old owner and the new owner. An empty new owner means the
// watcher left, which is ignored.
int StatusNotifierItem::watcherChanged(sd_bus_message* signal, void* self, sd_bus_error*)
{
    auto* item = static_cast<StatusNotifierItem*>(self);
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(signal, "sss", &name, &oldOwner, &newOwner) < 0 || !newOwner || !*newOwner)
        return 0;
    HV_LOG_INFO("A status-notifier watcher appeared");
    // Re-registers only an item that is shown and published.
    if (item->m_shown && item->m_itemSlot)
        item->registerWithWatcher();
    return 0;
}

// An argument is given only for NewStatus, whose signature is "s"; other signals carry no body.
void StatusNotifierItem::emitSignal(const char* member, const std::string* argument)
{
    if (!m_bus.get())
        return;
    const int rc = argument ? sd_bus_emit_signal(m_bus.get(), kItemPath, kItemInterface, member, "s", argument->c_str())
                            : sd_bus_emit_signal(m_bus.get(), kItemPath, kItemInterface, member, nullptr);
    if (rc < 0)
        HV_LOG_WARN("Unable to signal " << member << ": " << std::strerror(-rc));
}

// One getter serves every item property, chosen by name; the leftover names fall through to an
// empty string at the end.
int StatusNotifierItem::property(sd_bus*, const char*, const char*, const char* name, sd_bus_message* reply,
                                 void* self, sd_bus_error*)
{
    const auto* item = static_cast<const StatusNotifierItem*>(self);
    const std::string property(name);
    if (property == "Category")
        return sd_bus_message_append(reply, "s", "ApplicationStatus");
    if (property == "Id")
        return sd_bus_message_append(reply, "s", item->m_id.c_str());
    if (property == "Title")
        return sd_bus_message_append(reply, "s", item->m_title.c_str());
    if (property == "Status")
        return sd_bus_message_append(reply, "s", item->m_state.status.c_str());
    if (property == "WindowId")
        return sd_bus_message_append(reply, "i", 0);
    if (property == "ItemIsMenu")
        return sd_bus_message_append(reply, "b", 0);
    if (property == "Menu")
        return sd_bus_message_append(reply, "o", kMenuPath);
    // Both properties return the state's icon, so the attention icon always matches the normal
    // one.
    if (property == "IconPixmap" || property == "AttentionIconPixmap")
        return appendPixmaps(reply, item->m_state.icon);
    if (property == "OverlayIconPixmap")
        return appendPixmaps(reply, {});
    if (property == "ToolTip") {
        // The tooltip struct is an empty icon name, an empty pixmap array, then title and text.
        HV_BUS_CHECK(sd_bus_message_open_container(reply, 'r', "sa(iiay)ss"));
        HV_BUS_CHECK(sd_bus_message_append(reply, "s", ""));
        HV_BUS_CHECK(appendPixmaps(reply, {}));
        HV_BUS_CHECK(sd_bus_message_append(reply, "ss", item->m_state.toolTipTitle.c_str(),
                                           item->m_state.toolTipText.c_str()));
        return sd_bus_message_close_container(reply);
    }
    // The names of icons, overlays and movies: the pictures are our own.
    return sd_bus_message_append(reply, "s", "");
}

// Answers with an empty body so the caller gets a return; nothing else happens.
int StatusNotifierItem::ignoredCall(sd_bus_message* call, void*, sd_bus_error*)
{
    return sendEmptyReply(call);
}

// Linear search that returns the first match. Callers treat id 0 as the root themselves.
const MenuItem* StatusNotifierItem::findMenuItem(int id) const
{
    for (const MenuItem& item : m_menu) {
        if (item.id == id)
            return &item;
    }
    return nullptr;
}

// The root (id 0) gets only children-display=submenu. A known item gets type, label, enabled and
// visible. An unknown id gets an empty dictionary.
int StatusNotifierItem::appendMenuProperties(sd_bus_message* reply, int id) const
{
    HV_BUS_CHECK(sd_bus_message_open_container(reply, 'a', "{sv}"));
    if (id == 0) {
        HV_BUS_CHECK(appendEntry(reply, "children-display", "s", "submenu"));
    } else if (const MenuItem* item = findMenuItem(id)) {
        // sd-bus takes a boolean as an int, and this one value serves both enabled and visible.
        const int enabled = 1;
        HV_BUS_CHECK(appendEntry(reply, "type", "s", "standard"));
        HV_BUS_CHECK(appendEntry(reply, "label", "s", item->label.c_str()));
        HV_BUS_CHECK(appendEntry(reply, "enabled", "b", &enabled));
        HV_BUS_CHECK(appendEntry(reply, "visible", "b", &enabled));
    }
    return sd_bus_message_close_container(reply);
}

// Writes an (id, properties, children) record. Only the root with withChildren lists children,
// each in a variant and written without children, so the tree is one level deep. With items 1 and
// 2, the root gets two child variants, each with an empty child array.
int StatusNotifierItem::appendMenuItem(sd_bus_message* reply, int id, bool withChildren) const
{
    HV_BUS_CHECK(sd_bus_message_open_container(reply, 'r', "ia{sv}av"));
    HV_BUS_CHECK(sd_bus_message_append(reply, "i", id));
    HV_BUS_CHECK(appendMenuProperties(reply, id));
    HV_BUS_CHECK(sd_bus_message_open_container(reply, 'a', "v"));
    if (id == 0 && withChildren) {
        for (const MenuItem& item : m_menu) {
            HV_BUS_CHECK(sd_bus_message_open_container(reply, 'v', "(ia{sv}av)"));
            HV_BUS_CHECK(appendMenuItem(reply, item.id, false));
            HV_BUS_CHECK(sd_bus_message_close_container(reply));
        }
    }
    HV_BUS_CHECK(sd_bus_message_close_container(reply));
    return sd_bus_message_close_container(reply);
}

// parent must be 0 or a known item. A depth of 0 gives no children; any other depth, including -1,
// lists them. The reply is the menu revision followed by the item record.
int StatusNotifierItem::getLayout(sd_bus_message* call, void* self, sd_bus_error* error)
{
    const auto* item = static_cast<const StatusNotifierItem*>(self);
    int parent = 0;
    int depth = 0;
    HV_BUS_CHECK(sd_bus_message_read(call, "ii", &parent, &depth));
    // sd_bus_error_set returns a negative code, and with the error filled in sd-bus replies to the
    // caller with it.
    if (parent != 0 && !item->findMenuItem(parent))
        return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such menu item");
    sd_bus_message* reply = nullptr;
    HV_BUS_CHECK(sd_bus_message_new_method_return(call, &reply));
    int rc = sd_bus_message_append(reply, "u", item->m_menuRevision);
    if (rc >= 0)
        rc = item->appendMenuItem(reply, parent, depth != 0);
    if (rc >= 0)
        rc = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return rc;
}

int StatusNotifierItem::getGroupProperties(sd_bus_message* call, void* self, sd_bus_error*)
{
    const auto* item = static_cast<const StatusNotifierItem*>(self);
    const void* ids = nullptr;
    size_t size = 0;
    HV_BUS_CHECK(sd_bus_message_read_array(call, 'i', &ids, &size));
    // The array comes back as raw bytes with size in bytes, so 12 bytes give 3 ids. The requested
    // property names are not read; every property is returned.
    std::vector<int> wanted(static_cast<const int*>(ids), static_cast<const int*>(ids) + size / sizeof(int));
    sd_bus_message* reply = nullptr;
    HV_BUS_CHECK(sd_bus_message_new_method_return(call, &reply));
    int rc = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    for (const int id : wanted) {
        // Unknown ids are left out. After a failure the remaining ids are skipped, and the failing
        // rc is returned without a reply.
        if (rc < 0 || (id != 0 && !item->findMenuItem(id)))
            continue;
        rc = sd_bus_message_open_container(reply, 'r', "ia{sv}");
        if (rc >= 0)
            rc = sd_bus_message_append(reply, "i", id);
        if (rc >= 0)
            rc = item->appendMenuProperties(reply, id);
        if (rc >= 0)
            rc = sd_bus_message_close_container(reply);
    }
    if (rc >= 0)
        rc = sd_bus_message_close_container(reply);
    if (rc >= 0)
        rc = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return rc;
}

// Answers label, enabled, visible and type for known items, and children-display for the root. Any
// other pair gets an InvalidArgs error.
int StatusNotifierItem::getProperty(sd_bus_message* call, void* self, sd_bus_error* error)
{
    const auto* item = static_cast<const StatusNotifierItem*>(self);
    int id = 0;
    const char* name = nullptr;
    HV_BUS_CHECK(sd_bus_message_read(call, "is", &id, &name));
    const MenuItem* entry = item->findMenuItem(id);
    if (entry && std::strcmp(name, "label") == 0)
        return sd_bus_reply_method_return(call, "v", "s", entry->label.c_str());
    if (entry && (std::strcmp(name, "enabled") == 0 || std::strcmp(name, "visible") == 0))
        return sd_bus_reply_method_return(call, "v", "b", 1);
    if (entry && std::strcmp(name, "type") == 0)
        return sd_bus_reply_method_return(call, "v", "s", "standard");
    if (id == 0 && std::strcmp(name, "children-display") == 0)
        return sd_bus_reply_method_return(call, "v", "s", "submenu");
    return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such menu property");
}

// Only a "clicked" event on a known item reaches the owner; every other event is ignored.
void StatusNotifierItem::handleEvent(int id, const std::string& eventId)
{
    HV_TRACE_ENTRY(id, eventId);
    if (eventId == "clicked" && findMenuItem(id) && m_onClicked)
        m_onClicked(id);
}

int StatusNotifierItem::event(sd_bus_message* call, void* self, sd_bus_error*)
{
    int id = 0;
    const char* eventId = nullptr;
    HV_BUS_CHECK(sd_bus_message_read(call, "is", &id, &eventId));
    // A missing event id becomes an empty string, which handleEvent then ignores.
    const std::string name(eventId ? eventId : "");
    // The reply goes out before the owner's callback runs. The positive return tells sd-bus the
    // call was answered.
    HV_BUS_CHECK(sendEmptyReply(call));
    static_cast<StatusNotifierItem*>(self)->handleEvent(id, name);
    return 1;
}

int StatusNotifierItem::eventGroup(sd_bus_message* call, void* self, sd_bus_error*)
{
    // All entries are read before anything is dispatched, so a malformed entry returns an error
    // before any callback runs.
    std::vector<std::pair<int, std::string>> events;
    HV_BUS_CHECK(sd_bus_message_enter_container(call, 'a', "(isvu)"));
    int rc = 0;
    // Entering returns 0 at the end of the array, which ends the loop.
    while ((rc = sd_bus_message_enter_container(call, 'r', "isvu")) > 0) {
        int id = 0;
        const char* eventId = nullptr;
        HV_BUS_CHECK(sd_bus_message_read(call, "is", &id, &eventId));
        events.emplace_back(id, eventId ? eventId : "");
        // The event data and timestamp are not used.
        HV_BUS_CHECK(sd_bus_message_skip(call, "vu"));
        HV_BUS_CHECK(sd_bus_message_exit_container(call));
    }
    HV_BUS_CHECK(rc);
    // Replies with an empty array of ids with errors, then dispatches the events in their order.
    HV_BUS_CHECK(sendEmptyReply(call, "ai"));
    for (const auto& entry : events)
        static_cast<StatusNotifierItem*>(self)->handleEvent(entry.first, entry.second);
    return 1;
}

int StatusNotifierItem::aboutToShow(sd_bus_message* call, void* self, sd_bus_error*)
{
    int id = 0;
    HV_BUS_CHECK(sd_bus_message_read(call, "i", &id));
    // Replies false, so no new layout is requested. Only the root's request runs the owner's
    // callback.
    HV_BUS_CHECK(sd_bus_reply_method_return(call, "b", 0));
    auto* item = static_cast<StatusNotifierItem*>(self);
    if (id == 0 && item->m_onAboutToShow)
        item->m_onAboutToShow();
    return 1;
}

int StatusNotifierItem::aboutToShowGroup(sd_bus_message* call, void*, sd_bus_error*)
{
    // Two empty arrays: no items to update and no ids with errors.
    return sd_bus_reply_method_return(call, "aiai", 0, 0);
}

int StatusNotifierItem::menuProperty(sd_bus*, const char*, const char*, const char* name, sd_bus_message* reply,
                                     void*, sd_bus_error*)
{
    const std::string property(name);
    if (property == "Version")
        return sd_bus_message_append(reply, "u", 3u);
    if (property == "TextDirection")
        return sd_bus_message_append(reply, "s", "ltr");
    if (property == "Status")
        return sd_bus_message_append(reply, "s", "normal");
    // The remaining name, IconThemePath, gets an empty string array.
    return sd_bus_message_append(reply, "as", 0);
}

} // namespace Desktop
} // namespace HV
