/*
 * Checks which WebSocket upgrade requests the service lets through. A helper builds a GET upgrade
 * request with a chosen Origin, HTTP version and Connection header. One table of origins shows
 * that the check is an exact, case-sensitive prefix match, and a bare scheme prefix passes. Other
 * cases refuse non-upgrades and show that the first Origin field decides. The last test derives
 * the allowed extension id from the key in the test manifest and checks the order of the prefix
 * list.
 */
#include "HVWebSocketOrigin.h"

#include "HVTestFiles.h"
#include "HVWebSocketTestSupport.h"

#include <boost/beast/http/field.hpp>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace http = boost::beast::http;

// A null origin leaves the Origin field out, which is how the no-origin case is built; version
// uses Beast's encoding, so 11 is HTTP/1.1 and 10 is HTTP/1.0.
HV::UpgradeRequest upgradeRequest(const char* origin, unsigned version = 11, const char* connection = "Upgrade")
{
    HV::UpgradeRequest request(http::verb::get, "/", version);
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::connection, connection);
    request.set(http::field::upgrade, "websocket");
    if (origin)
        request.set(http::field::origin, origin);
    return request;
}

TEST(WebSocketOrigin, AcceptsExtensionOriginsAndRequestsWithoutOne)
{
    struct Case {
        const char* origin;
        bool allowed;
    };
    const std::string extension = HV::Test::testExtensionOrigin();
    const std::vector<Case> cases = {
        {nullptr, true},
        {extension.c_str(), true},
        {"moz-extension://4a1b-77", true},
        {"safari-extension://com.halvo.ext-123", true},
        {"moz-extension://", true},
        {"https://example.com", false},
        {"http://127.0.0.1", false},
        {"", false},
        {"MOZ-EXTENSION://4a1b", false},
        {"Safari-extension://x", false},
        {"moz-extension:/", false},
        {"chrome-extension://bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HV::isAllowedUpgradeRequest(upgradeRequest(c.origin)), c.allowed)
            << "Origin " << (c.origin ? c.origin : "(none)");
    }
}

TEST(WebSocketOrigin, RefusesWhatIsNoUpgradeRequest)
{
    // HTTP/1.0 is refused even though every upgrade header is present.
    EXPECT_FALSE(HV::isAllowedUpgradeRequest(upgradeRequest(nullptr, 10)));
    EXPECT_FALSE(HV::isAllowedUpgradeRequest(upgradeRequest(nullptr, 11, "keep-alive")));
    // The Connection header is matched as a case-insensitive token in a comma-separated list.
    EXPECT_TRUE(HV::isAllowedUpgradeRequest(upgradeRequest(nullptr, 11, "keep-alive, UPGRADE")));

    // The first Origin value decides.
    auto request = upgradeRequest("https://example.com");
    // insert adds a second Origin field after the first rather than replacing it.
    request.insert(http::field::origin, "moz-extension://x");
    EXPECT_FALSE(HV::isAllowedUpgradeRequest(request));
}

// The allowed chrome extension is the test extension whose public key stands
// in tests/extension/manifest.json: its id is the first 32 hex digits of the
// key's SHA-256, written with the letters a to p.
TEST(WebSocketOrigin, ChromeExtensionIdFollowsFromTheTestExtensionKey)
{
    std::string manifest;
    ASSERT_TRUE(HV::Test::readTextFile(HV::Test::testsSourceDir() + "/extension/manifest.json", manifest));
    std::smatch key;
    ASSERT_TRUE(std::regex_search(manifest, key, std::regex("\"key\"\\s*:\\s*\"([A-Za-z0-9+/=]+)\"")));

    const std::string encoded = key[1];
    std::vector<unsigned char> der(encoded.size());
    // EVP_DecodeBlock counts padding as output bytes, so the length is corrected below by the
    // number of '=' in the last two characters; a key ending "==" loses 2 bytes.
    int size = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(encoded.data()),
                               static_cast<int>(encoded.size()));
    ASSERT_GT(size, 0);
    size -= static_cast<int>(std::count(encoded.end() - 2, encoded.end(), '='));

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    ASSERT_EQ(EVP_Digest(der.data(), static_cast<std::size_t>(size), digest, &digestSize, EVP_sha256(), nullptr), 1);
    std::string id;
    // Each of the first 16 digest bytes gives two nibbles mapped 0..15 to 'a'..'p'; byte 0x3f
    // becomes "dp".
    for (unsigned i = 0; i < 16; ++i) {
        id += static_cast<char>('a' + (digest[i] >> 4));
        id += static_cast<char>('a' + (digest[i] & 0x0f));
    }

    const auto& prefixes = HV::allowedOriginPrefixes();
    EXPECT_NE(std::find(prefixes.begin(), prefixes.end(), "chrome-extension://" + id), prefixes.end()) << id;
    // The last two prefixes must be the two schemes that carry no fixed id.
    ASSERT_GE(prefixes.size(), 2u);
    EXPECT_EQ(prefixes[prefixes.size() - 2], "moz-extension://");
    EXPECT_EQ(prefixes.back(), "safari-extension://");
}

} // namespace
