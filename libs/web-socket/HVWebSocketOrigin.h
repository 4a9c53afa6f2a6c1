#pragma once

// Which WebSocket upgrade requests the service answers.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>
#include <vector>

namespace HV {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The prefixes that an Origin header value must start with: the origin
// "chrome-extension://<id>" of every browser extension of this build (the
// build setting HV_CHROME_EXTENSION_IDS; an Origin value has no path), then "moz-extension://" and
// "safari-extension://".
const std::vector<std::string>& allowedOriginPrefixes();

// Byte-wise, case-sensitive prefix test against allowedOriginPrefixes().
bool isAllowedOrigin(const std::string& origin);

// Whether request may go on to the WebSocket handshake: an HTTP/1.1 request
// whose Connection header lists "upgrade", and whose first Origin value, when
// it has one, is allowed. A request without Origin passes (the system's own
// clients send none).
bool isAllowedUpgradeRequest(const UpgradeRequest& request);

} // namespace HV
