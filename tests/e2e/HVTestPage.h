#pragma once

// The page's side of the service's WebSocket in the end-to-end tests: engine
// requests on one channel with running ids, answers waited for by id, and
// events kept in arrival order until a wait takes them. Used from the test's
// thread only; every wait is bounded.

#include "HVWebSocketTestSupport.h"

#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace HV::Test {

class TestPage {
public:
    using Tree = boost::property_tree::ptree;

    struct Event {
        std::string objectId;
        std::string name;
        std::vector<std::string> data; // the data list's elements as texts
        std::string text;              // the body as received
    };

    explicit TestPage(std::string channel, std::chrono::milliseconds readTimeout = std::chrono::seconds(30));

    // Connects to the service on 127.0.0.1:port with the test extension's origin.
    ::testing::AssertionResult open(unsigned short port = 8083);
    // Ends the connection with a close frame.
    void close();

    // Sends an engine request and waits for its answer; `value` gets the
    // answer's "response" (a leaf's text is its data: "phone-1", "true",
    // "null"). An "error" answer or a communication error fails.
    ::testing::AssertionResult get(const std::string& objectId, const std::string& name, Tree& value);
    ::testing::AssertionResult post(const std::string& objectId, const std::string& name, const std::string& args,
                                    Tree& value);
    // The same for a leaf answer: its text; a failure is reported to
    // GoogleTest and gives "<failed: ...>".
    std::string get(const std::string& objectId, const std::string& name);
    std::string post(const std::string& objectId, const std::string& name, const std::string& args = "{}");
    // The bytes of the body that the next post with these arguments sends.
    std::size_t postSize(const std::string& objectId, const std::string& name, const std::string& args) const;

    // Waits for the event `name` of `objectId` whose first data element is
    // `first` (any data when first is none) and takes it, together with the
    // earlier events of that object and name.
    ::testing::AssertionResult waitForEvent(const std::string& objectId, const std::string& name,
                                            const std::optional<std::string>& first = std::nullopt,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(15),
                                            Event* taken = nullptr);
    // Waits for a "log" event of the engine whose text holds `part` and takes
    // it, together with the earlier ones. Other waits leave "log" events aside.
    ::testing::AssertionResult waitForLog(const std::string& part,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Whether such an event has arrived and not been taken (make a request
    // first to receive what the engine sent before its answer).
    bool hasEvent(const std::string& objectId, const std::string& name,
                  const std::optional<std::string>& first = std::nullopt) const;

    // Drops the events not taken so far.
    void forgetEvents()
    {
        m_events.clear();
        m_logEvents.clear();
    }

    // The bodies of the "log" events received since the last call, one a
    // line: the engine's warnings, which no wait takes.
    std::string takeLogEvents() { return std::exchange(m_logEvents, std::string()); }

    // The last messages received, for failure messages.
    std::string describe() const;

private:
    // The body of a request with the given id.
    static std::string body(const std::string& id, const std::string& objectId, const std::string& name,
                            const std::string& verb, const std::optional<std::string>& args);
    ::testing::AssertionResult request(const std::string& objectId, const std::string& name, const std::string& verb,
                                       const std::optional<std::string>& args, Tree& value);
    // Reads one message and files it as an answer or an event.
    ::testing::AssertionResult receive(std::chrono::steady_clock::time_point deadline);
    std::optional<std::size_t> findEvent(const std::string& objectId, const std::string& name,
                                         const std::optional<std::string>& first) const;

    std::string m_channel;
    std::chrono::milliseconds m_readTimeout;
    std::string m_logEvents;
    std::unique_ptr<RawClient> m_client;
    unsigned m_nextId = 1;
    std::map<std::string, Tree> m_answers;
    std::deque<Event> m_events;
    std::deque<std::string> m_logs; // the last "log" events' texts, not taken
    std::deque<std::string> m_recent;
    std::optional<std::string> m_communicationError;
};

} // namespace HV::Test
