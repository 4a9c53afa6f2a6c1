/*
 * SIP helpers for tests over UDP on 127.0.0.1. parseSipResponse strictly checks a received
 * datagram and turns it into a SipResponse. exchangeSipOverUdp sends a request from a fresh socket
 * and waits for the first reply, sendUdpDatagram fires one datagram without waiting, and
 * makeOptionsRequest builds a probe whose {LOCAL_PORT} markers exchangeSipOverUdp fills in. Header
 * names are lower-cased and compact forms expanded when parsed, so "Call-ID", "call-id" and "i" in
 * a response all land in one entry.
 */
#include "HVTestSip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <thread>

namespace HV::Test {
namespace {

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string trim(const std::string& text)
{
    auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    // The end skips a trailing \r as well as blanks. Because a non-blank first character was
    // found, a last one exists too.
    auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::string expandCompactName(const std::string& name)
{
    // Names arrive already lower-cased, so "I" maps to "call-id" as well.
    static const std::map<std::string, std::string> compact = {
        {"i", "call-id"}, {"v", "via"},     {"f", "from"},         {"t", "to"},
        {"m", "contact"}, {"l", "content-length"}, {"c", "content-type"}, {"k", "supported"}};
    auto found = compact.find(name);
    return found == compact.end() ? name : found->second;
}

} // namespace

std::string SipResponse::header(const std::string& name) const
{
    // Only the asked name is lower-cased; compact forms are not expanded here, so header("i")
    // finds nothing.
    auto found = headers.find(lower(name));
    return found == headers.end() ? std::string() : found->second;
}

std::optional<SipResponse> parseSipResponse(const std::string& text)
{
    auto headEnd = text.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return std::nullopt;
    // The head's last \r\n is kept so that every header line, the final one included, still ends
    // in \r once getline drops the \n.
    std::istringstream head(text.substr(0, headEnd + 2));
    std::string line;
    if (!std::getline(head, line) || line.empty() || line.back() != '\r')
        return std::nullopt;
    line.pop_back();

    SipResponse response;
    const std::string version = "SIP/2.0 ";
    // The line must hold "SIP/2.0 " and at least three more characters, as in "SIP/2.0 200 OK".
    if (line.compare(0, version.size(), version) != 0 || line.size() < version.size() + 3)
        return std::nullopt;
    std::string code = line.substr(version.size(), 3);
    // Exactly three digits are required, so stoi cannot throw; "2x0" is refused.
    if (!std::all_of(code.begin(), code.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    response.status = std::stoi(code);
    if (response.status < 100 || response.status > 699)
        return std::nullopt;
    // "SIP/2.0 200" alone leaves the reason empty. Anything after the code must follow a single
    // space.
    if (line.size() > version.size() + 3) {
        if (line[version.size() + 3] != ' ')
            return std::nullopt;
        response.reason = line.substr(version.size() + 4);
    }

    while (std::getline(head, line)) {
        if (line.empty() || line.back() != '\r')
            return std::nullopt;
        line.pop_back();
        auto colon = line.find(':');
        // A line with no colon, or with nothing before it, makes the whole response invalid.
        if (colon == std::string::npos || colon == 0)
            return std::nullopt;
        std::string name = expandCompactName(lower(trim(line.substr(0, colon))));
        std::string value = trim(line.substr(colon + 1));
        auto& slot = response.headers[name];
        // Repeated headers are joined, so two Via lines give "v1, v2". If the first value was
        // empty, the next one replaces it instead of being joined.
        slot = slot.empty() ? value : slot + ", " + value;
    }
    response.body = text.substr(headEnd + 4);
    std::string length = response.header("content-length");
    // Content-Length is compared as text with the body's size: "0" with a 5-byte body fails, and
    // so does "05" with 5 bytes. An absent header accepts any body.
    if (!length.empty() && length != std::to_string(response.body.size()))
        return std::nullopt;
    return response;
}

bool sendUdpDatagram(const std::string& bytes, std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    remote.sin_port = htons(port);
    const ssize_t sent =
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    ::close(fd);
    // A partial send counts as failure.
    return sent == static_cast<ssize_t>(bytes.size());
}

std::optional<std::string> exchangeSipOverUdp(const std::string& request, std::uint16_t port,
                                              std::chrono::milliseconds timeout)
{
    // The timeout becomes a deadline through deadlineAfter, which is where the scaling the header
    // mentions comes in.
    return exchangeSipOverUdp(request, port, deadlineAfter(timeout));
}

std::optional<std::string> exchangeSipOverUdp(const std::string& request, std::uint16_t port,
                                              Clock::time_point deadline)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    // Closer closes fd on every return below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    // Port 0 in local lets the kernel pick a port; getsockname reads it back for {LOCAL_PORT}.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return std::nullopt;

    std::string payload = request;
    const std::string marker = "{LOCAL_PORT}";
    // Searching resumes at the inserted digits, which hold no marker, so each marker is replaced
    // exactly once.
    for (auto at = payload.find(marker); at != std::string::npos; at = payload.find(marker, at))
        payload.replace(at, marker.size(), std::to_string(ntohs(local.sin_port)));

    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    remote.sin_port = htons(port);

    // Each pass resends the request, as a SIP client retransmits over UDP, then waits up to 500 ms
    // or until the deadline.
    while (Clock::now() < deadline) {
        if (::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&remote), sizeof remote) < 0)
            return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd wait{fd, POLLIN, 0};
        // With 1200 ms left, the waits are 500, 500, then 200.
        int ready = ::poll(&wait, 1, static_cast<int>(std::clamp<long long>(left, 0, 500)));
        if (ready > 0) {
            std::string buffer(65536, '\0');
            // 65536 bytes holds any UDP datagram, so no reply is cut.
            ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n >= 0) {
                buffer.resize(static_cast<std::size_t>(n));
                return buffer;
            }
            // ICMP port unreachable surfaces as ECONNREFUSED: nobody listens yet, try again.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    return std::nullopt;
}

std::string makeOptionsRequest(std::uint16_t port, const std::string& callId, const std::string& branch)
{
    std::ostringstream out;
    // rport asks the server to answer the port the request came from. The From tag is derived from
    // callId, so "abc" gives "abc-tag".
    out << "OPTIONS sip:127.0.0.1:" << port << " SIP/2.0\r\n"
        << "Via: SIP/2.0/UDP 127.0.0.1:{LOCAL_PORT};branch=" << branch << ";rport\r\n"
        << "Max-Forwards: 70\r\n"
        << "From: <sip:probe@127.0.0.1:{LOCAL_PORT}>;tag=" << callId << "-tag\r\n"
        << "To: <sip:127.0.0.1:" << port << ">\r\n"
        << "Call-ID: " << callId << "\r\n"
        << "CSeq: 1 OPTIONS\r\n"
        << "Accept: application/sdp\r\n"
        << "Content-Length: 0\r\n\r\n";
    return out.str();
}

} // namespace HV::Test
