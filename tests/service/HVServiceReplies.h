#pragma once

// A page's replies on one channel, read through the WebSocket client. Apart
// from the other helpers: the client brings TLS with it, which the programs
// that only start services (the benchmarks' spawn floor among them) do not load.

#include "HVWebSocketTestSupport.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace HV::Test {

// What a page read on one channel: the ids of the version answers, in order,
// the busy errors, and everything else.
struct ChannelReplies {
    std::vector<int> answered;
    int busy = 0;
    std::vector<std::string> others;
};
// Reads messages into replies until done(replies) holds; a failed read
// (the page's time-out) fails it.
::testing::AssertionResult readReplies(RawClient& page, const std::string& channel, ChannelReplies& replies,
                                       const std::function<bool(const ChannelReplies&)>& done);

// Reads messages until one for which found holds (1000 at the most), kept in
// matched; the others go to skipped.
::testing::AssertionResult readUntilFound(RawClient& page, const std::function<bool(const std::string&)>& found,
                                          std::string& matched, std::vector<std::string>* skipped = nullptr);

// ---- Passwords in what a page sends ------------------------------------------

// A text as a JSON string's content.
std::string jsonText(const std::string& text);

// Random passwords, each a run of two letters that logs hardly hold and one
// odd byte (a blank, a quote, a backslash, '@', ':', '/', '#', '?', '%' and
// more) after another: every piece of 4 bytes holds two such letters.
std::vector<std::string> randomPasswords(std::size_t count, unsigned seed);

// The "log" events among the lines a page received.
std::string logEventsOf(const std::string& received);

// A page's requests on one connection, each read up to its answer; every
// text the page received, events included, is kept.
class PageRequests {
public:
    explicit PageRequests(RawClient& page) : m_page(page) {}

    // The answer to a request whose text is `before`, the request, `after`.
    std::string ask(const std::string& objectId, const std::string& attrName, const std::string& args,
                    const std::string& before = "{", const std::string& after = "}");
    // The answer to a request that reads the property attrName.
    std::string get(const std::string& objectId, const std::string& attrName);

    const std::string& received() const { return m_received; }

private:
    std::string answer(const std::string& request, const std::string& number, const std::string& attrName);

    RawClient& m_page;
    std::string m_received;
    int m_id = 1;
};

// The string an answer's response holds when it begins with prefix; empty
// otherwise.
std::string responseOf(const std::string& answer, const std::string& prefix);

// Each piece of 4 bytes of the first `used` passwords, as it is and as
// spell() writes it, is in neither the logs nor the events.
void expectNoPieceIn(const std::string& logs, const std::string& events, const std::vector<std::string>& passwords,
                     std::size_t used, const std::function<std::string(const std::string&)>& spell);

// A page's message that never arrives whole, each on a connection of its own
// made with options: cut by the end of the TCP connection after each of
// `offsets` bytes (a text frame, every other one binary), cut by a close
// frame after a first frame of that many bytes, sent whole as a binary
// message, and over the bound of a page's message (a first frame of it
// whole, then one past the bound). How many connections were made, each of
// which the service logs as one failed read.
std::size_t sendUnfinished(const ClientOptions& options, const std::string& message,
                           const std::vector<std::size_t>& offsets);

} // namespace HV::Test
