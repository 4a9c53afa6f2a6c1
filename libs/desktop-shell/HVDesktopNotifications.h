#pragma once

#include "HVSessionBus.h"

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace HV {
namespace Desktop {

// Text made safe for a notification body, which servers read as markup:
// "&", "<", ">", "'" and '"' become entities, so the text shows as written.
std::string escapeMarkup(std::string_view text);

// Pop-up messages through the desktop's notification server
// (org.freedesktop.Notifications). Each one replaces the previous one of this
// object; without a bus or a server the message is logged and dropped.
//
// The server's id of a message comes with its reply, and only that id lets a
// later message replace it or close() take it away: while a message waits for
// its reply, the newest later request (a message or a close) waits too, and is
// sent with the id once the reply is in. So one message at a time is shown,
// however late the server answers.
class DesktopNotifications {
public:
    DesktopNotifications(SessionBus& bus, std::string appName);
    ~DesktopNotifications();
    DesktopNotifications(const DesktopNotifications&) = delete;
    DesktopNotifications& operator=(const DesktopNotifications&) = delete;

    // summary and body are plain text; iconName names an icon of the theme.
    void show(const std::string& summary, const std::string& body, const std::string& iconName, bool critical);
    // Takes the last message away if it is still shown.
    void close();

private:
    struct Message {
        std::string summary;
        std::string body;
        std::string iconName;
        bool critical = false;
    };

    static int shown(sd_bus_message* reply, void* self, sd_bus_error*);
    void send(const Message& message);
    void sendClose();
    // Whether a message sent on the current connection still waits for its reply.
    bool isAwaitingReply() const;

    SessionBus& m_bus;
    std::string m_appName;
    std::uint32_t m_lastId = 0;
    Slot m_pending;
    // What to do once the pending reply is in: show this message, or, when
    // empty and m_closeAfterReply is set, close.
    boost::optional<Message> m_nextMessage;
    bool m_closeAfterReply = false;
};

// Opens the file manager on the folder of path with path selected
// (org.freedesktop.FileManager1.ShowItems), else opens the folder with
// xdg-open. Nothing waits for either.
void showInFileManager(SessionBus& bus, const boost::filesystem::path& path);

// "file://" and the path with every byte outside the unreserved set and "/"
// percent-encoded.
std::string fileUri(const boost::filesystem::path& path);

} // namespace Desktop
} // namespace HV
