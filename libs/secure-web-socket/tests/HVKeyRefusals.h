#pragma once

// The refusals of the installation's key and certificates, as the
// constructors of a new connection throw them.

#include "HVSecureWebSocket.h"

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace HV::Test {

// What each constructor of a new connection (client, server) threw, in that
// order; empty when both sides were made.
inline std::vector<std::string> refusalsOfANewConnection(boost::asio::io_context& context)
{
    std::vector<std::string> refusals;
    const auto make = [&](const std::function<void()>& construct) {
        try {
            construct();
        } catch (const boost::system::system_error& error) {
            refusals.emplace_back(error.what());
        }
    };
    make([&] { HV::SecureWebSocket client(context); });
    make([&] { HV::SecureWebSocket server{boost::asio::ip::tcp::socket(context)}; });
    return refusals;
}

// In a process of its own, with the installation in folder: how many of the
// constructors (client, server) threw a line that starts with expected, and
// 10 more for each that threw another. Its lines go to standard error.
inline int refusedConstructors(const std::string& folder, const std::string& expected)
{
    ::setenv("__HV_PRODUCT_INSTALLATION_DIR", folder.c_str(), 1);
    boost::asio::io_context context;
    int refused = 0;
    for (const std::string& line : refusalsOfANewConnection(context)) {
        std::fprintf(stderr, "%s\n", line.c_str());
        const bool isExpected =
            !expected.empty() && line.compare(0, expected.size(), expected) == 0 && line.find('\n') == std::string::npos;
        refused += isExpected ? 1 : 10;
    }
    return refused;
}

} // namespace HV::Test
