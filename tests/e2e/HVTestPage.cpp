/*
 * Speaks for a page to the service over a RawClient: each request is written as the channel name,
 * a bar and a JSON body with a fresh numeric id, and is answered by the message that carries that
 * id back. While a call waits for its answer, event or log, receive sorts every other message of
 * the channel into buffers: events in m_events, engine logs in m_logs, answers in m_answers, and
 * the last raw lines for describe(). open must come before any request. A reported communication
 * error stops all later reads.
 */
#include "HVTestPage.h"

#include "HVTestWait.h"

#include <boost/property_tree/json_parser.hpp>

#include <algorithm>
#include <sstream>

namespace HV::Test {

namespace {

// Only the last 40 raw messages are kept, for describe().
const std::size_t kRecentKept = 40;
// Logs past 200 drop the oldest first.
const std::size_t kLogsKept = 200;

// A failed result becomes a test failure and a "<failed: ...>" text, so a comparison against the
// expected string fails too; on success it is the node's own value, which for an object or list is
// empty.
std::string leafOrFailure(const ::testing::AssertionResult& result, const TestPage::Tree& value)
{
    if (!result) {
        ADD_FAILURE() << result.message();
        return std::string("<failed: ") + result.message() + ">";
    }
    return value.data();
}

} // namespace

TestPage::TestPage(std::string channel, std::chrono::milliseconds readTimeout)
    : m_channel(std::move(channel))
    , m_readTimeout(readTimeout)
{
}

::testing::AssertionResult TestPage::open(unsigned short port)
{
    ClientOptions options;
    options.port = port;
    options.origin = testExtensionOrigin();
    // A new client replaces any earlier one.
    m_client = std::make_unique<RawClient>(options, m_readTimeout);
    return m_client->open();
}

void TestPage::close()
{
    // Can be called on a page that was never opened.
    if (m_client)
        m_client->close();
    m_client.reset();
}

::testing::AssertionResult TestPage::get(const std::string& objectId, const std::string& name, Tree& value)
{
    return request(objectId, name, "get", std::nullopt, value);
}

::testing::AssertionResult TestPage::post(const std::string& objectId, const std::string& name,
                                          const std::string& args, Tree& value)
{
    return request(objectId, name, "post", args, value);
}

std::string TestPage::get(const std::string& objectId, const std::string& name)
{
    Tree value;
    const auto result = get(objectId, name, value);
    return leafOrFailure(result, value);
}

std::string TestPage::post(const std::string& objectId, const std::string& name, const std::string& args)
{
    Tree value;
    const auto result = post(objectId, name, args, value);
    return leafOrFailure(result, value);
}

// Reads m_nextId without raising it, so the length matches the body of the next post; the
// "channel|" prefix is not counted.
std::size_t TestPage::postSize(const std::string& objectId, const std::string& name, const std::string& args) const
{
    return body(std::to_string(m_nextId), objectId, name, "post", args).size();
}

// objectId, name and verb go in between quotes as they are, so they must hold no quotes or
// backslashes; args must already be JSON. For example id "3", get of phone-1.state gives
// {"id":"3","hostId":"h1","request":{"objectId":"phone-1","attrName":"state","verb":"get"}}.
std::string TestPage::body(const std::string& id, const std::string& objectId, const std::string& name,
                           const std::string& verb, const std::optional<std::string>& args)
{
    std::string text = R"({"id":")" + id + R"(","hostId":"h1","request":{"objectId":")" + objectId +
                       R"(","attrName":")" + name + R"(","verb":")" + verb + "\"";
    // A get has no args; a post of "35" adds ,"args":35.
    if (args)
        text += R"(,"args":)" + *args;
    return text + "}}";
}

::testing::AssertionResult TestPage::request(const std::string& objectId, const std::string& name,
                                             const std::string& verb, const std::optional<std::string>& args,
                                             Tree& value)
{
    if (!m_client)
        return ::testing::AssertionFailure() << "the page is not open";
    // The id is taken before the increment, so no two requests of a page share one.
    const std::string id = std::to_string(m_nextId++);
    if (auto written = m_client->write(m_channel + "|" + body(id, objectId, name, verb, args)); !written)
        return written;

    const auto deadline = HV::Test::deadlineAfter(m_readTimeout);
    for (;;) {
        // The answer may already have come in while an earlier wait was reading, so the buffer is
        // checked before every read.
        if (const auto found = m_answers.find(id); found != m_answers.end()) {
            const Tree answer = found->second;
            m_answers.erase(found);
            // The failure shows the error's "what", or the error's own value when it has none.
            if (const auto error = answer.get_child_optional("error"))
                return ::testing::AssertionFailure()
                       << verb << " " << objectId << "." << name << " answered with an error: "
                       << error->get<std::string>("what", error->data());
            // An answer without "response" gives an empty tree, so the string get returns "".
            value = answer.get_child("response", Tree());
            return ::testing::AssertionSuccess();
        }
        // Each read may buffer an event, a log or another answer; the loop then looks again.
        if (auto read = receive(deadline); !read)
            return read << " (waiting for the answer to " << verb << " " << objectId << "." << name << ")";
    }
}

::testing::AssertionResult TestPage::waitForEvent(const std::string& objectId, const std::string& name,
                                                  const std::optional<std::string>& first,
                                                  std::chrono::milliseconds timeout, Event* taken)
{
    const auto deadline = HV::Test::deadlineAfter(timeout);
    for (;;) {
        if (const auto at = findEvent(objectId, name, first)) {
            if (taken)
                *taken = m_events[*at];
            // The taken event goes, with every earlier one of the same object and name; later ones
            // stay. With A.x "1", A.x "2", A.x "3" queued, waiting for "2" leaves A.x "3".
            std::deque<Event> kept;
            for (std::size_t i = 0; i < m_events.size(); ++i) {
                const Event& event = m_events[i];
                if (i > *at || event.objectId != objectId || event.name != name)
                    kept.push_back(event);
            }
            m_events.swap(kept);
            return ::testing::AssertionSuccess();
        }
        if (auto read = receive(deadline); !read)
            return read << " (waiting for " << objectId << " " << name << (first ? " " + *first : std::string())
                        << ")\n"
                        << describe();
    }
}

::testing::AssertionResult TestPage::waitForLog(const std::string& part, std::chrono::milliseconds timeout)
{
    const auto deadline = HV::Test::deadlineAfter(timeout);
    for (;;) {
        const auto found = std::find_if(m_logs.begin(), m_logs.end(),
                                        [&part](const std::string& text) { return text.find(part) != std::string::npos; });
        if (found != m_logs.end()) {
            // The matching log and every log before it are consumed, so a second wait needs a
            // newer one.
            m_logs.erase(m_logs.begin(), found + 1);
            return ::testing::AssertionSuccess();
        }
        if (auto read = receive(deadline); !read)
            return read << " (waiting for a log holding " << part << ")\n" << describe();
    }
}

bool TestPage::hasEvent(const std::string& objectId, const std::string& name,
                        const std::optional<std::string>& first) const
{
    return findEvent(objectId, name, first).has_value();
}

std::optional<std::size_t> TestPage::findEvent(const std::string& objectId, const std::string& name,
                                               const std::optional<std::string>& first) const
{
    for (std::size_t i = 0; i < m_events.size(); ++i) {
        const Event& event = m_events[i];
        if (event.objectId != objectId || event.name != name)
            continue;
        // Only the first data element is compared; when first is given, an event without data
        // never matches.
        if (!first || (!event.data.empty() && event.data.front() == *first))
            return i;
    }
    return std::nullopt;
}

::testing::AssertionResult TestPage::receive(std::chrono::steady_clock::time_point deadline)
{
    // Once the service reports a communication error, every later read fails with it.
    if (m_communicationError)
        return ::testing::AssertionFailure() << "the service reported " << *m_communicationError;
    // The deadline is checked only before a read, so a read begun in time may end after it.
    if (std::chrono::steady_clock::now() > deadline)
        return ::testing::AssertionFailure() << "timed out";
    std::string text;
    if (auto read = m_client->read(text); !read)
        return read;
    // Recorded before the channel check, so describe() also shows other channels' messages.
    m_recent.push_back(text);
    if (m_recent.size() > kRecentKept)
        m_recent.pop_front();

    const std::size_t bar = text.find('|');
    // A message for another channel, or without a bar, counts as a successful read that the
    // caller's loop passes over.
    if (bar == std::string::npos || text.compare(0, bar, m_channel) != 0)
        return ::testing::AssertionSuccess();
    const std::string body = text.substr(bar + 1);
    Tree json;
    try {
        std::istringstream in(body);
        boost::property_tree::read_json(in, json);
    } catch (const boost::property_tree::json_parser_error&) {
        return ::testing::AssertionFailure() << "not JSON: " << body;
    }
    if (json.get_child_optional("communicationError")) {
        m_communicationError = body;
        return ::testing::AssertionFailure() << "the service reported " << body;
    }
    if (const auto event = json.get_child_optional("event")) {
        Event received;
        received.objectId = event->get<std::string>("objectId", "");
        received.name = event->get<std::string>("name", "");
        if (const auto data = event->get_child_optional("data")) {
            for (const auto& element : *data)
                received.data.push_back(element.second.data());
        }
        received.text = body;
        // The engine's warnings are for people: only waitForLog and
        // takeLogEvents look at them.
        if (received.objectId == "softphone" && received.name == "log") {
            if (!received.data.empty())
                m_logs.push_back(received.data.front());
            if (m_logs.size() > kLogsKept)
                m_logs.pop_front();
            m_logEvents += body + "\n";
        } else {
            m_events.push_back(std::move(received));
        }
        return ::testing::AssertionSuccess();
    }
    // Anything else with an id is an answer; a later one with the same id replaces it. A message
    // with neither is dropped.
    if (const auto id = json.get_optional<std::string>("id"))
        m_answers[*id] = json;
    return ::testing::AssertionSuccess();
}

std::string TestPage::describe() const
{
    std::ostringstream out;
    out << "last messages received on " << m_channel << ":";
    for (const std::string& text : m_recent)
        out << "\n  " << text.substr(0, 400);
    return out.str();
}

} // namespace HV::Test
