#pragma once

#include <cstddef>
#include <ostream>
#include <string>

namespace HV {

// A message as a log record shows it: passwords and URL user information
// masked by hideSecretInfo, then at most the first limit bytes of the masked
// text (only as much of the message is masked as they need: see
// hideSecretInfoHead), followed by the size of the whole message when some
// of it is left out: "<head>... (<size> bytes in all)". Every record that
// shows a message a peer sent goes through it, so that no message, however
// large, makes a log line larger than the limit. An engine's "log" event
// keeps its record's head (logger, level and time) as it is: the masking
// starts after it.
//
// A message meant to be JSON (what a page or an engine sends) that is not
// JSON shows nothing but its size: no reader can tell where its values, and
// so its passwords, end.
class LogHead {
public:
    static constexpr std::size_t kLimit = 4096;

    // What a message is meant to be.
    enum class Kind { Text, Json };

    explicit LogHead(const std::string& message, std::size_t limit = kLimit);
    LogHead(const std::string& message, Kind kind, std::size_t limit = kLimit);
    LogHead(const char* data, std::size_t size, std::size_t limit = kLimit);

    // The masked head; empty for a message meant to be JSON that is not.
    const std::string& text() const { return m_text; }
    // The bytes of the whole message.
    std::size_t size() const { return m_size; }
    bool isCut() const { return m_isCut; }
    bool isWithheld() const { return m_isWithheld; }

    friend std::ostream& operator<<(std::ostream& out, const LogHead& head);

private:
    std::string m_text;
    std::size_t m_size = 0;
    bool m_isCut = false;
    bool m_isWithheld = false;
};

} // namespace HV
