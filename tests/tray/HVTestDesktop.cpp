/*
 * Plays the desktop side of a private session bus for the tray tests. start opens a client
 * connection, exports a status-notifier watcher, a notification server and a file manager, takes
 * their names, and only then starts a thread that runs the bus loop, so every handler runs on that
 * one thread. Handlers record each call under m_mutex and wake m_changed, while the test thread
 * reads copies through the accessors and waits with waitFor. Work that needs the bus after start
 * (taking the watcher's name, answering held Notify calls) is asked for through atomic flags that
 * the loop picks up, so all later bus calls stay on the desktop's thread.
 */
#include "HVTestDesktop.h"

#include <algorithm>
#include <cstring>

namespace HV::Test {


// Builds the connection step by step so that a failure after sd_bus_new can unref the half-made
// bus and return null. A non-null result belongs to the caller, who closes it with
// sd_bus_flush_close_unref, as the destructor and Host do.
sd_bus* openBus(const std::string& address)
{
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0)
        return nullptr;
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    return bus;
}

TestDesktop::~TestDesktop()
{
    // The loop sees m_stop within one 50 ms wait. The thread must be joined before the held
    // messages and the bus it uses are released. Notify calls still held at this point are dropped
    // without an answer.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    for (const auto& held : m_heldReplies)
        sd_bus_message_unref(held.first);
    if (m_bus)
        sd_bus_flush_close_unref(m_bus);
}

::testing::AssertionResult TestDesktop::start(const std::string& busAddress, bool watcher, bool fileManager)
{
    // These tables are static because the bus keeps pointers to them while the objects stay
    // registered. All three objects are always exported; watcher and fileManager decide only which
    // names are taken.
    static const sd_bus_vtable watcherVTable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", &TestDesktop::registerItem, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", &TestDesktop::watcherProperty, 0, 0),
        SD_BUS_PROPERTY("ProtocolVersion", "i", &TestDesktop::watcherProperty, 0, 0),
        SD_BUS_VTABLE_END,
    };
    static const sd_bus_vtable notificationsVTable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", &TestDesktop::notify, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("CloseNotification", "u", "", &TestDesktop::closeNotification, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetCapabilities", "", "as", &TestDesktop::capabilities, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetServerInformation", "", "ssss", &TestDesktop::serverInformation, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    static const sd_bus_vtable fileManagerVTable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("ShowItems", "ass", "", &TestDesktop::showItems, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    m_bus = openBus(busAddress);
    if (!m_bus)
        return ::testing::AssertionFailure() << "cannot connect to " << busAddress;
    int rc = sd_bus_add_object_vtable(m_bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      watcherVTable, this);
    if (rc >= 0)
        rc = sd_bus_add_object_vtable(m_bus, nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", notificationsVTable, this);
    if (rc >= 0)
        rc = sd_bus_add_object_vtable(m_bus, nullptr, "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                                      fileManagerVTable, this);
    // Names are asked for with no flags, so a name that another connection already owns makes the
    // set-up fail rather than wait in the queue. The bus is then left in m_bus for the destructor
    // to close, and no thread runs.
    if (rc >= 0)
        rc = sd_bus_request_name(m_bus, "org.freedesktop.Notifications", 0);
    if (rc >= 0 && fileManager)
        rc = sd_bus_request_name(m_bus, "org.freedesktop.FileManager1", 0);
    if (rc >= 0 && watcher)
        rc = sd_bus_request_name(m_bus, "org.kde.StatusNotifierWatcher", 0);
    if (rc < 0)
        return ::testing::AssertionFailure() << "desktop set-up failed: " << std::strerror(-rc);
    m_thread = std::thread([this]() { run(); });
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult TestDesktop::becomeWatcher()
{
    m_wantWatcher = true;
    // m_watcherResult stays 1 until the loop has tried for the name. Because it is never reset to
    // 1, a second call returns at once with the first result.
    if (auto done = waitFor([this]() { return m_watcherResult != 1; }, "the watcher's name"); !done)
        return done;
    if (m_watcherResult < 0)
        return ::testing::AssertionFailure() << "cannot own the watcher's name: " << std::strerror(-m_watcherResult);
    return ::testing::AssertionSuccess();
}

void TestDesktop::run()
{
    while (!m_stop) {
        // Each flag is taken with exchange, so a request is acted on once, on the thread that owns
        // the bus.
        if (m_wantWatcher.exchange(false)) {
            const int owned = sd_bus_request_name(m_bus, "org.kde.StatusNotifierWatcher", 0);
            m_watcherResult = owned < 0 ? owned : 0;
            m_changed.notify_all();
        }
        if (m_wantRelease.exchange(false)) {
            answerHeldReplies();
            m_changed.notify_all();
        }
        // sd_bus_process handles at most one message per pass. A positive result loops again at
        // once. A result of 0 waits up to 50000 µs (50 ms), which bounds how late m_stop and the
        // flags are seen. A negative result ends the thread, and every waitFor after that times
        // out.
        const int rc = sd_bus_process(m_bus, nullptr);
        if (rc < 0)
            return;
        if (rc == 0)
            sd_bus_wait(m_bus, 50000);
    }
}

::testing::AssertionResult TestDesktop::releaseReplies()
{
    m_wantRelease = true;
    // Returns once the loop has taken the flag, which the loop clears just before it answers the
    // held calls.
    return waitFor([this]() { return !m_wantRelease; }, "the held replies");
}

void TestDesktop::answerHeldReplies()
{
    // Cleared first, so Notify calls that the loop handles from here on are answered at once. The
    // list is walked from its end: held ids 101 then 102 are answered 102 first. Each unref drops
    // the reference that notify took.
    m_holdReplies = false;
    for (auto held = m_heldReplies.rbegin(); held != m_heldReplies.rend(); ++held) {
        sd_bus_reply_method_return(held->first, "u", held->second);
        sd_bus_message_unref(held->first);
    }
    m_heldReplies.clear();
}

::testing::AssertionResult TestDesktop::waitFor(const std::function<bool()>& pred, const std::string& what,
                                                std::chrono::milliseconds timeout)
{
    // pred takes the lock itself: check it between waits, never under the lock.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred())
            return ::testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() >= deadline)
            return ::testing::AssertionFailure() << "timed out waiting for " << what;
        std::unique_lock<std::mutex> lock(m_mutex);
        // Wakes on m_changed or after at most 50 ms. A notify that lands between the pred check
        // and the wait is therefore seen within 50 ms, and the deadline is never overshot.
        m_changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    }
}

std::vector<std::string> TestDesktop::registrations() const
{
    // Each accessor returns a copy made under m_mutex, so the test thread can read while handlers
    // go on recording.
    return locked([this]() { return m_registrations; });
}

std::vector<TestDesktop::Notification> TestDesktop::notifications() const
{
    return locked([this]() { return m_notifications; });
}

std::vector<std::uint32_t> TestDesktop::closedNotifications() const
{
    return locked([this]() { return m_closed; });
}

std::vector<std::string> TestDesktop::shownItems() const
{
    return locked([this]() { return m_shown; });
}

std::set<std::uint32_t> TestDesktop::openNotifications() const
{
    return locked([this]() { return m_open; });
}

std::size_t TestDesktop::mostOpenNotifications() const
{
    return locked([this]() { return m_mostOpen; });
}

int TestDesktop::registerItem(sd_bus_message* call, void* self, sd_bus_error*)
{
    auto* desktop = static_cast<TestDesktop*>(self);
    const char* service = nullptr;
    const int rc = sd_bus_message_read(call, "s", &service);
    if (rc < 0)
        return rc;
    {
        std::lock_guard<std::mutex> lock(desktop->m_mutex);
        desktop->m_registrations.emplace_back(service);
    }
    desktop->m_changed.notify_all();
    return sd_bus_reply_method_return(call, nullptr);
}

int TestDesktop::notify(sd_bus_message* call, void* self, sd_bus_error*)
{
    auto* desktop = static_cast<TestDesktop*>(self);
    Notification n;
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    // Reads the first five arguments of susssasa{sv}i. The actions array is skipped and the
    // closing timeout is left unread.
    int rc = sd_bus_message_read(call, "susss", &app, &n.replacesId, &icon, &summary, &body);
    if (rc < 0)
        return rc;
    n.appName = app;
    n.icon = icon;
    n.summary = summary;
    n.body = body;
    if ((rc = sd_bus_message_skip(call, "as")) < 0 || (rc = sd_bus_message_enter_container(call, 'a', "{sv}")) < 0)
        return rc;
    // Walks the hints dictionary until enter_container returns 0 at its end. Only urgency is read,
    // as a byte inside its variant; a call without it keeps -1.
    while ((rc = sd_bus_message_enter_container(call, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((rc = sd_bus_message_read(call, "s", &key)) < 0)
            return rc;
        if (std::strcmp(key, "urgency") == 0) {
            std::uint8_t urgency = 0;
            if ((rc = sd_bus_message_read(call, "v", "y", &urgency)) < 0)
                return rc;
            n.urgency = urgency;
        } else if ((rc = sd_bus_message_skip(call, "v")) < 0) {
            return rc;
        }
        if ((rc = sd_bus_message_exit_container(call)) < 0)
            return rc;
    }
    std::uint32_t id = 0;
    bool hold = false;
    {
        std::lock_guard<std::mutex> lock(desktop->m_mutex);
        // Decided as the call is recorded: a test that sees it and then holds
        // replies holds only later calls.
        hold = desktop->m_holdReplies;
        desktop->m_notifications.push_back(n);
        // A replacing call keeps its own id. A new call gets 100 plus the number of recorded
        // calls, itself included, so the first new call gets 101 and a new third call gets 103.
        // m_open is a set, so a replacement does not grow it, and m_mostOpen follows its peak.
        id = n.replacesId ? n.replacesId : static_cast<std::uint32_t>(100 + desktop->m_notifications.size());
        desktop->m_open.insert(id);
        desktop->m_mostOpen = std::max(desktop->m_mostOpen, desktop->m_open.size());
    }
    desktop->m_changed.notify_all();
    if (hold) {
        // The extra reference lets the call outlive this handler. Returning 1 without a reply
        // leaves the answer to answerHeldReplies, on this same thread.
        desktop->m_heldReplies.emplace_back(sd_bus_message_ref(call), id);
        return 1;
    }
    return sd_bus_reply_method_return(call, "u", id);
}

int TestDesktop::closeNotification(sd_bus_message* call, void* self, sd_bus_error*)
{
    auto* desktop = static_cast<TestDesktop*>(self);
    std::uint32_t id = 0;
    const int rc = sd_bus_message_read(call, "u", &id);
    if (rc < 0)
        return rc;
    {
        std::lock_guard<std::mutex> lock(desktop->m_mutex);
        // Any id is recorded, even one never handed out; erasing an unknown id leaves m_open as it
        // was.
        desktop->m_closed.push_back(id);
        desktop->m_open.erase(id);
    }
    desktop->m_changed.notify_all();
    return sd_bus_reply_method_return(call, nullptr);
}

int TestDesktop::capabilities(sd_bus_message* call, void*, sd_bus_error*)
{
    return sd_bus_reply_method_return(call, "as", 1, "body");
}

int TestDesktop::serverInformation(sd_bus_message* call, void*, sd_bus_error*)
{
    return sd_bus_reply_method_return(call, "ssss", "test-desktop", "halvo", "1", "1.2");
}

int TestDesktop::showItems(sd_bus_message* call, void* self, sd_bus_error*)
{
    auto* desktop = static_cast<TestDesktop*>(self);
    char** uris = nullptr;
    // Only the URI array is read; the second argument of ShowItems is not. read_strv hands over
    // each string and the array itself, hence the frees.
    int rc = sd_bus_message_read_strv(call, &uris);
    if (rc < 0)
        return rc;
    {
        std::lock_guard<std::mutex> lock(desktop->m_mutex);
        for (char** uri = uris; uri && *uri; ++uri) {
            desktop->m_shown.emplace_back(*uri);
            free(*uri);
        }
    }
    free(uris);
    desktop->m_changed.notify_all();
    return sd_bus_reply_method_return(call, nullptr);
}

int TestDesktop::watcherProperty(sd_bus*, const char*, const char*, const char* name, sd_bus_message* reply, void*,
                                 sd_bus_error*)
{
    // Only two properties are registered. ProtocolVersion answers 0 and
    // IsStatusNotifierHostRegistered answers true, so the tray sees a host present.
    if (std::strcmp(name, "ProtocolVersion") == 0)
        return sd_bus_message_append(reply, "i", 0);
    return sd_bus_message_append(reply, "b", 1);
}

} // namespace HV::Test
