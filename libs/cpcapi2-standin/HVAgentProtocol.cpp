/*
 * Turns lists of text fields into the length-prefixed frames exchanged with the SIP agent and
 * back, and reads or writes whole frames on a descriptor. Every length, of a frame and of each
 * field, is four bytes, least significant first. It also parses the small unsigned numbers that
 * fields carry, and finds agents' working folders by their names so that those of chosen agents
 * can be removed.
 */
#include "HVAgentProtocol.h"

#include "Linux/HVDescriptor.h"

#include <boost/filesystem/operations.hpp>

#include <unistd.h>

#include <cerrno>

namespace HV {
namespace Standin {
namespace Agent {

const char* const kProgramName = "HalvoSoftphoneSipAgent";
const char* const kWorkingFolderPrefix = "sip-agent-";

namespace {

void putLength(std::string& out, std::uint32_t length)
{
    // Least significant byte first: 300 (0x12C) goes out as 0x2C, 0x01, 0x00, 0x00.
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((length >> shift) & 0xff));
}

std::uint32_t getLength(const unsigned char* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

bool readExactly(int fd, void* data, std::size_t size)
{
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = ::read(fd, bytes, size);
        // A read cut short by a signal is tried again; end of stream (0) before size bytes arrive
        // fails like any other error.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

} // namespace

std::string encode(const Fields& fields)
{
    std::string payload;
    // There are no separators; each field's length prefix tells where it ends, so empty fields and
    // fields holding any byte come through unchanged.
    for (const std::string& field : fields) {
        putLength(payload, static_cast<std::uint32_t>(field.size()));
        payload += field;
    }
    return payload;
}

bool decode(const std::string& payload, Fields& fields)
{
    fields.clear();
    std::size_t at = 0;
    while (at < payload.size()) {
        // An empty payload gives an empty list; a length prefix or a field that runs past the end
        // makes the whole payload malformed.
        if (payload.size() - at < 4)
            return false;
        const std::uint32_t length = getLength(reinterpret_cast<const unsigned char*>(payload.data() + at));
        at += 4;
        if (payload.size() - at < length)
            return false;
        fields.push_back(payload.substr(at, length));
        at += length;
    }
    return true;
}

bool writeFrame(int fd, const Fields& fields)
{
    const std::string payload = encode(fields);
    if (payload.size() > kMaxPayload)
        return false;
    std::string frame;
    putLength(frame, static_cast<std::uint32_t>(payload.size()));
    frame += payload;
    return writeAll(fd, frame.data(), frame.size());
}

bool readFrame(int fd, Fields& fields)
{
    unsigned char header[4];
    if (!readExactly(fd, header, sizeof header))
        return false;
    const std::uint32_t length = getLength(header);
    // Checked before the buffer is allocated, so a bad header cannot make it allocate up to 4 GiB.
    if (length > kMaxPayload)
        return false;
    std::string payload(length, '\0');
    return readExactly(fd, payload.data(), length) && decode(payload, fields);
}

std::optional<unsigned> toNumber(const std::string& text)
{
    // At most nine digits keep the value below 10^9, inside a 32-bit unsigned, so stoul cannot
    // overflow; signs and spaces are refused.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return static_cast<unsigned>(std::stoul(text));
}

unsigned number(const Fields& fields, std::size_t index, unsigned fallback)
{
    return index < fields.size() ? toNumber(fields[index]).value_or(fallback) : fallback;
}

std::string field(const Fields& fields, std::size_t index)
{
    return index < fields.size() ? fields[index] : std::string();
}

std::optional<pid_t> workingFolderAgent(const std::string& name)
{
    const std::string prefix = kWorkingFolderPrefix;
    const std::size_t dash = name.rfind('-');
    // For "sip-agent-1234-Ab12Cd" the last dash falls after 1234, which is then parsed; at least
    // one character must lie between the prefix and that dash.
    if (name.rfind(prefix, 0) != 0 || dash == std::string::npos || dash <= prefix.size())
        return std::nullopt;
    const std::optional<unsigned> pid = toNumber(name.substr(prefix.size(), dash - prefix.size()));
    if (!pid || *pid == 0)
        return std::nullopt;
    return static_cast<pid_t>(*pid);
}

void removeWorkingFolders(const boost::filesystem::path& runtime, const std::function<bool(pid_t)>& whose)
{
    boost::system::error_code error;
    // A listing error, at the start or between entries, ends the walk quietly; removal errors are
    // ignored, so one folder that cannot be removed does not stop the rest.
    for (boost::filesystem::directory_iterator entry(runtime, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::optional<pid_t> agent = workingFolderAgent(entry->path().filename().string());
        if (agent && whose(*agent)) {
            boost::system::error_code ignored;
            boost::filesystem::remove_all(entry->path(), ignored);
        }
    }
}

} // namespace Agent
} // namespace Standin
} // namespace HV
