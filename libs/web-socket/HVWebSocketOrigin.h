#pragma once

// Which WebSocket upgrade requests the service answers.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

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

// Why request may not go on to the WebSocket handshake, or nothing when it
// may: it must be an HTTP/1.1 request whose Connection header lists
// "upgrade" (else Beast's bad_http_version or no_connection_upgrade), and
// whose first Origin value, when it has one, is allowed (else
// originNotAllowed()). A request without Origin passes (the system's own
// clients send none).
boost::system::error_code upgradeRequestRefusal(const UpgradeRequest& request);
bool isAllowedUpgradeRequest(const UpgradeRequest& request);

// The error of an upgrade request whose Origin is not allowed.
boost::system::error_code originNotAllowed();

} // namespace HV
