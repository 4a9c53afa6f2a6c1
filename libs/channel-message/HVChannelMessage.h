#pragma once

#include <cstddef>
#include <list>
#include <string>

namespace HV {

// A text body and the channel it travels on. The body is opaque to this
// library; the channel is a list of parts, the last of which a transport may
// use as a marker of the peer the message came from.
class ChannelMessage {
public:
    // The largest channel a reader accepts: its text (the names and the dashes
    // between them) and its number of names. A page uses a few short names.
    static constexpr std::size_t kChannelTextLimit = 1024;
    static constexpr std::size_t kChannelNameLimit = 16;

    ChannelMessage(const std::list<std::string>& channel, std::string message);
    ChannelMessage(std::list<std::string>&& channel, std::string message);

    const std::list<std::string>& channel() const { return m_channel; }
    const std::string& message() const { return m_message; }

    // Appends marker as the last part; the broadcast channel stays as it is.
    void pushMarker(const std::string& marker);
    // Removes the last part; the empty and the broadcast channel stay as they are.
    void popMarker();

private:
    std::list<std::string> m_channel;
    std::string m_message;
};

// The channel of messages meant for every connected page: the one part "Broadcast".
extern const std::list<std::string> broadcastChannel;

} // namespace HV
