#pragma once

// The frames between the SDK stand-in and its SIP agent, over one stream
// socket: a 4-byte little-endian payload length, then the payload, a list of
// fields each written as a 4-byte little-endian length and its bytes.
//   request  "Q", sequence number, operation, arguments...
//   answer   "A", sequence number, "0" (done) or "1" (failed), values...
//   event    "E", event name, arguments...
// The agent runs its requests one at a time, in the order sent, and answers
// each, those whose answer nobody waits for included (AgentConnection).
// The events "registered" and "incoming" end with the transport address
// ("host:port") the registrar's answer or the offer came from.
// A "register" request's arguments after its ten fixed ones are the
// account's settings, each "name=value": user-agent (text), use-proxy (0/1),
// verify-certificate (0/1), keep-alive (seconds, 0 none), registration
// (seconds), retry-delay (seconds) and re-register (the comma-separated SIP
// codes of failed REGISTERs that are tried again after the delay).

#include <boost/filesystem/path.hpp>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace HV {
namespace Standin {
namespace Agent {

using Fields = std::vector<std::string>;

// The largest payload either side accepts.
constexpr std::uint32_t kMaxPayload = 1024 * 1024;

// The agent program's file name, looked for beside the running program.
extern const char* const kProgramName;

// An agent works in a folder of its own, "sip-agent-<pid>-XXXXXX" in the
// user's private runtime folder: the agent whose working folder `name` is,
// if it is one.
extern const char* const kWorkingFolderPrefix;
std::optional<pid_t> workingFolderAgent(const std::string& name);
// Removes the working folders in `runtime` of the agents `whose` picks.
void removeWorkingFolders(const boost::filesystem::path& runtime, const std::function<bool(pid_t)>& whose);

std::string encode(const Fields& fields);
// False for a payload that is not a whole list of fields.
bool decode(const std::string& payload, Fields& fields);

// Writes one frame whole (the caller keeps writers apart); false on error.
bool writeFrame(int fd, const Fields& fields);
// Reads one frame, blocking; false at end of stream, on error and on a frame
// that is too big or malformed (the stream is then out of step).
bool readFrame(int fd, Fields& fields);

// The decimal number of a text (at most 9 digits, nothing else), or none.
std::optional<unsigned> toNumber(const std::string& text);
// The fields' unsigned number at index, or fallback.
unsigned number(const Fields& fields, std::size_t index, unsigned fallback = 0);
std::string field(const Fields& fields, std::size_t index);

} // namespace Agent
} // namespace Standin
} // namespace HV
