#include "HVWebSocketOrigin.h"

#include "HVSimpleLogger.h"

#include <boost/beast/http/rfc7230.hpp>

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

bool isAllowedUpgradeRequest(const UpgradeRequest& request)
{
    HV_TRACE_ENTRY_FREE(request.target());
    if (request.version() < 11 || !http::token_list(request[http::field::connection]).exists("upgrade"))
        return false;

    const auto origin = request.find(http::field::origin);
    const std::string value = origin == request.end() ? std::string() : std::string(origin->value());
    HV_LOG_INFO("Got HTTP request from \"" << value << "\"");
    return origin == request.end() || isAllowedOrigin(value);
}

} // namespace HV
