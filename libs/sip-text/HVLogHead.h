#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace HV {

// A message as a log record shows it: masked, then at most the first limit
// bytes of the masked text, followed by the size of the whole message when
// some of it is left out: "<head>... (<size> bytes in all)". Every record
// that shows a message a peer sent goes through it, so that no message,
// however large, makes a log line larger than the limit.
//
// How a message is masked follows from where it came from, never from its
// shape. A message meant to be JSON (what a page or an engine sends) is
// masked as the JSON it is (maskedJson), read once; one that is not JSON
// shows nothing but its size: no reader can tell where its values, and so
// its passwords, end. An engine's "log" event carries a record that the
// engine masked as the line it is: the service masks that record as a line
// again (hideRecordSecrets), so that a relayed SIP message keeps its request
// line and headers. Any other text is masked as hideSecretInfo masks a text
// of no known grammar, only as much of it as the head needs.
class LogHead {
public:
    static constexpr std::size_t kLimit = 4096;

    // Where a message came from.
    enum class Kind {
        Text,    // none below: a value its caller has read by its own grammar
                 // already (a page's Origin), a pipe frame's length bytes
        Page,    // what a page sends, also where a tunnel's far end reads it
        Engine,  // what an engine sends, also as a remote service relays it
        Program, // what a program of the suite says of itself to another (the
                 // service's status, to the tray and the supervisor): a text
                 // of no known grammar
    };

    explicit LogHead(std::string_view message, std::size_t limit = kLimit);
    LogHead(std::string_view message, Kind kind, std::size_t limit = kLimit);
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
