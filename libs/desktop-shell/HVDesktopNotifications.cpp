/*
 * Shows desktop notifications and asks the file manager to show files, using sd-bus asynchronous
 * calls on the session bus, and opens folders with xdg-open when no bus or file manager answers.
 * DesktopNotifications keeps at most one Notify call in flight in m_pending. A show or close made
 * while that call waits is parked in m_nextMessage or m_closeAfterReply, and the shown callback
 * stores the server's id before sending whatever was parked. showInFileManager gives the bus slot
 * a heap ShowRequest so that itemsShown can fall back on an error reply. openFolder reaps its
 * child through a pidfd watched on the bus's message queue.
 */
#include "HVDesktopNotifications.h"

#include "HVSimpleLogger.h"
#include "Linux/HVPlatformImpl.h"

#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace HV {
namespace Desktop {

namespace {

const char* const kNotificationsName = "org.freedesktop.Notifications";
const char* const kNotificationsPath = "/org/freedesktop/Notifications";
const char* const kFileManagerName = "org.freedesktop.FileManager1";
const char* const kFileManagerPath = "/org/freedesktop/FileManager1";

// Runs xdg-open on folder, without a terminal, and reaps it from the message
// queue when it ends.
void openFolder(MessageQueue::Queue& queue, const boost::filesystem::path& folder)
{
    HV_TRACE_ENTRY_FREE(folder);
    pid_t pid = 0;
    const boost::filesystem::path program = findProgramOnPath("xdg-open");
    // A missing xdg-open is reported as ENOENT, so it takes the same log-and-return path as a
    // failed spawn.
    const int rc = program.empty() ? ENOENT
                                   : Platform::spawnHidden(program.string(), {"xdg-open", folder.string()}, -1, {}, pid,
                                                           Platform::ProcessGroup::NewSession);
    if (rc != 0) {
        HV_LOG_ERROR("Unable to run xdg-open, error: " << rc);
        return;
    }
    // A pidfd becomes readable once the child exits, so the waitpid in the watch callback returns
    // without blocking.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // Without a handle on it the child is waited for at once.
        ::waitpid(pid, nullptr, 0);
        return;
    }
    // The callback has to unwatch itself, but its id is only known after watch() returns, so the
    // id lives in a shared_ptr that the lambda captures; queue is captured by reference and must
    // outlive the watch.
    auto watch = std::make_shared<MessageQueue::WatchId>(0);
    *watch = queue.watch(pidfd, EPOLLIN, [&queue, pid, pidfd, watch](std::uint32_t) {
        ::waitpid(pid, nullptr, 0);
        queue.unwatch(*watch);
        ::close(pidfd);
    });
    // A zero id is taken as a failed watch, so the child is waited for here, blocking until it
    // exits, and the pidfd is closed.
    if (*watch == 0) {
        ::waitpid(pid, nullptr, 0);
        ::close(pidfd);
    }
}

struct ShowRequest {
    SessionBus* bus;
    boost::filesystem::path path;
};

// Success replies are ignored, and only an error reply opens the folder; the ShowRequest is freed
// by the slot's destroy callback, not here.
int itemsShown(sd_bus_message* reply, void* userdata, sd_bus_error*)
{
    const auto* request = static_cast<const ShowRequest*>(userdata);
    if (!sd_bus_message_is_method_error(reply, nullptr))
        return 0;
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    HV_LOG_INFO("No file manager on the session bus (" << (error && error->name ? error->name : "unknown error")
                                                       << "); opening the folder");
    openFolder(request->bus->queue(), request->path.parent_path());
    return 0;
}

} // namespace

// Example: "a<b & c" becomes "a&lt;b &amp; c"; reserve is only a lower bound, since each entity is
// longer than its character.
std::string escapeMarkup(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '\'':
            escaped += "&apos;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

std::string fileUri(const boost::filesystem::path& path)
{
    static const char* const hex = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const unsigned char c : path.string()) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '/') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    return uri;
}

DesktopNotifications::DesktopNotifications(SessionBus& bus, std::string appName)
    : m_bus(bus)
    , m_appName(std::move(appName))
{
}

DesktopNotifications::~DesktopNotifications() = default;

void DesktopNotifications::show(const std::string& summary, const std::string& body, const std::string& iconName,
                                bool critical)
{
    HV_TRACE_ENTRY(summary, body);
    Message message{summary, body, iconName, critical};
    // Only the newest request is kept: this replaces any parked message and cancels a parked
    // close.
    if (isAwaitingReply()) {
        m_nextMessage = std::move(message);
        m_closeAfterReply = false;
        return;
    }
    send(message);
}

void DesktopNotifications::send(const Message& message)
{
    // Whatever waited is superseded, also after a lost connection.
    m_nextMessage.reset();
    m_closeAfterReply = false;
    if (!m_bus.get()) {
        HV_LOG_WARN("No session bus for the message: " << message.summary << ": " << message.body);
        return;
    }
    sd_bus_message* call = nullptr;
    // Notify takes app name, replaces_id (m_lastId; 0 asks for a new notification), icon, summary,
    // body, empty actions, hints with urgency 1 normal or 2 critical, and expire timeout -1 for
    // the server default.
    int rc = sd_bus_message_new_method_call(m_bus.get(), &call, kNotificationsName, kNotificationsPath,
                                            kNotificationsName, "Notify");
    const std::string escaped = escapeMarkup(message.body);
    if (rc >= 0)
        rc = sd_bus_message_append(call, "susss", m_appName.c_str(), m_lastId, message.iconName.c_str(),
                                   message.summary.c_str(), escaped.c_str());
    if (rc >= 0)
        rc = sd_bus_message_append(call, "as", 0);
    if (rc >= 0)
        rc = sd_bus_message_append(call, "a{sv}", 1, "urgency", "y",
                                   static_cast<std::uint8_t>(message.critical ? 2 : 1));
    if (rc >= 0)
        rc = sd_bus_message_append(call, "i", -1);
    sd_bus_slot* slot = nullptr;
    if (rc >= 0)
        rc = sd_bus_call_async(m_bus.get(), &slot, call, &DesktopNotifications::shown, this, 0);
    // The local reference is dropped on every path, success or failure.
    sd_bus_message_unref(call);
    if (rc < 0) {
        HV_LOG_WARN("Unable to show the message " << message.summary << ": " << std::strerror(-rc));
        return;
    }
    // Holding the slot is what makes isAwaitingReply true until shown runs.
    m_pending.reset(slot);
    m_bus.pump();
}

int DesktopNotifications::shown(sd_bus_message* reply, void* self, sd_bus_error*)
{
    auto* notifications = static_cast<DesktopNotifications*>(self);
    std::uint32_t id = 0;
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        const sd_bus_error* error = sd_bus_message_get_error(reply);
        HV_LOG_WARN("No notification shown: " << (error && error->name ? error->name : "unknown error"));
    } else if (sd_bus_message_read(reply, "u", &id) >= 0) {
        notifications->m_lastId = id;
    }
    // sd-bus holds the slot until this callback returns.
    notifications->m_pending.reset();
    if (notifications->m_nextMessage) {
        // The message is moved out first because send resets m_nextMessage, which would destroy
        // the message it is reading.
        const Message next = std::move(*notifications->m_nextMessage);
        notifications->send(next);
    } else if (notifications->m_closeAfterReply) {
        notifications->sendClose();
    }
    return 0;
}

void DesktopNotifications::close()
{
    HV_TRACE_ENTRY(m_lastId);
    if (isAwaitingReply()) {
        m_nextMessage.reset();
        m_closeAfterReply = true;
        return;
    }
    sendClose();
}

void DesktopNotifications::sendClose()
{
    m_nextMessage.reset();
    m_closeAfterReply = false;
    // Without a known id there is nothing to close. The call takes no reply callback, and clearing
    // m_lastId makes the next Notify create a new notification.
    if (m_lastId == 0 || !m_bus.get())
        return;
    sd_bus_call_method_async(m_bus.get(), nullptr, kNotificationsName, kNotificationsPath, kNotificationsName,
                             "CloseNotification", nullptr, nullptr, "u", m_lastId);
    m_lastId = 0;
    m_bus.pump();
}

bool DesktopNotifications::isAwaitingReply() const
{
    // A connection that went away took its pending call, and its reply, along.
    return m_pending && m_bus.get() && sd_bus_slot_get_bus(m_pending.get()) == m_bus.get();
}

void showInFileManager(SessionBus& bus, const boost::filesystem::path& path)
{
    HV_TRACE_ENTRY_FREE(path);
    if (!bus.get()) {
        openFolder(bus.queue(), path.parent_path());
        return;
    }
    auto request = std::make_unique<ShowRequest>(ShowRequest{&bus, path});
    const std::string uri = fileUri(path);
    sd_bus_slot* slot = nullptr;
    const int rc = sd_bus_call_method_async(bus.get(), &slot, kFileManagerName, kFileManagerPath, kFileManagerName,
                                            "ShowItems", &itemsShown, request.get(), "ass", 1, uri.c_str(), "");
    if (rc < 0) {
        openFolder(bus.queue(), path.parent_path());
        return;
    }
    // The request lives as long as the call: freed with its slot, after the
    // reply or with the bus.
    sd_bus_slot_set_destroy_callback(slot, [](void* userdata) { delete static_cast<ShowRequest*>(userdata); });
    request.release();
    // A floating slot is owned by the bus, so dropping this reference neither cancels the call nor
    // frees the request early.
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
    bus.pump();
}

} // namespace Desktop
} // namespace HV
