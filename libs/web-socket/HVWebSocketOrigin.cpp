/*
 * Decides which WebSocket upgrade requests pass. It keeps an allow-list of Origin prefixes built
 * once from the build setting, a byte-wise prefix test against it, and an error category for a
 * refused Origin. upgradeRequestRefusal() runs the checks in order and returns the first one that
 * fails.
 */
#include "HVWebSocketOrigin.h"

#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/error.hpp>

#include <algorithm>
#include <sstream>

#ifndef HV_CHROME_EXTENSION_IDS
#error "HV_CHROME_EXTENSION_IDS must name the allowed browser extensions"
#endif

namespace HV {

namespace http = boost::beast::http;

const std::vector<std::string>& allowedOriginPrefixes()
{
    static const std::vector<std::string> prefixes = [] {
        std::vector<std::string> list;
        std::istringstream ids(HV_CHROME_EXTENSION_IDS);
        for (std::string id; std::getline(ids, id, ',');) {
            if (!id.empty())
                list.push_back("chrome-extension://" + id);
        }
        list.push_back("moz-extension://");
        list.push_back("safari-extension://");
        return list;
    }();
    return prefixes;
}

bool isAllowedOrigin(const std::string& origin)
{
    const auto& prefixes = allowedOriginPrefixes();
    return std::any_of(prefixes.begin(), prefixes.end(), [&origin](const std::string& prefix) {
        return origin.size() >= prefix.size() && origin.compare(0, prefix.size(), prefix) == 0;
    });
}

namespace {

class OriginCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "origin"; }
    std::string message(int) const override { return "origin not allowed"; }
};

} // namespace

boost::system::error_code originNotAllowed()
{
    // The category is static so it outlives every error_code that points to it; the nonzero value
    // makes the code test as an error.
    static const OriginCategory category;
    return boost::system::error_code(1, category);
}

boost::system::error_code upgradeRequestRefusal(const UpgradeRequest& request)
{
    namespace websocket = boost::beast::websocket;
    // Version 11 is HTTP/1.1. Because the checks run in order, an HTTP/1.0 request with a bad
    // Origin reports bad_http_version.
    if (request.version() < 11)
        return websocket::error::bad_http_version;
    if (!http::token_list(request[http::field::connection]).exists("upgrade"))
        return websocket::error::no_connection_upgrade;
    const auto origin = request.find(http::field::origin);
    if (origin != request.end() && !isAllowedOrigin(std::string(origin->value())))
        return originNotAllowed();
    return {};
}

bool isAllowedUpgradeRequest(const UpgradeRequest& request)
{
    return !upgradeRequestRefusal(request);
}

} // namespace HV
