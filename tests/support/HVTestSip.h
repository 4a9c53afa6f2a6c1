#pragma once

#include "HVTestWait.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace HV::Test {

// The SIP domains of the test accounts; kamailio serves both.
inline constexpr const char* kTestSipDomain = "sip.halvo.test";
inline constexpr const char* kTestSipParentDomain = "halvo.test";

struct SipUser {
    std::string user = {};
    std::string password = {};
    std::string domain = kTestSipDomain;

    std::string aor() const { return "sip:" + user + "@" + domain; }
};

// A SIP response as received: status line, headers (names lower-case, compact
// forms expanded, repeated headers joined with ", "), body.
struct SipResponse {
    int status = 0;
    std::string reason;
    std::map<std::string, std::string> headers;
    std::string body;

    std::string header(const std::string& name) const;
};

// std::nullopt unless `text` is a well-formed SIP/2.0 response.
std::optional<SipResponse> parseSipResponse(const std::string& text);

// Sends `request` from a fresh socket on 127.0.0.1 to 127.0.0.1:port,
// repeating it every 500 ms like a SIP client, and returns the first
// datagram that comes back, or std::nullopt after `timeout` (scaled) or at
// `deadline`. "{LOCAL_PORT}" in the request is replaced with the sending
// socket's port.
std::optional<std::string> exchangeSipOverUdp(const std::string& request, std::uint16_t port,
                                              std::chrono::milliseconds timeout);
std::optional<std::string> exchangeSipOverUdp(const std::string& request, std::uint16_t port,
                                              Clock::time_point deadline);

// Sends bytes as one datagram from a fresh socket on 127.0.0.1 to
// 127.0.0.1:port; false when it could not be sent.
bool sendUdpDatagram(const std::string& bytes, std::uint16_t port);

// A minimal OPTIONS request for sip:127.0.0.1:port, ready for exchangeSipOverUdp.
std::string makeOptionsRequest(std::uint16_t port, const std::string& callId, const std::string& branch);

} // namespace HV::Test
