#pragma once

// A page's replies on one channel, read through the WebSocket client. Apart
// from the other helpers: the client brings TLS with it, which the programs
// that only start services (the benchmarks' spawn floor among them) do not load.

#include "HVWebSocketTestSupport.h"

#include <functional>
#include <string>
#include <vector>

namespace HV::Test {

// What a page read on one channel: the ids of the version answers, in order,
// the busy errors, and everything else.
struct ChannelReplies {
    std::vector<int> answered;
    int busy = 0;
    std::vector<std::string> others;
};
// Reads messages into replies until done(replies) holds; a failed read
// (the page's time-out) fails it.
::testing::AssertionResult readReplies(RawClient& page, const std::string& channel, ChannelReplies& replies,
                                       const std::function<bool(const ChannelReplies&)>& done);

// Reads messages until one for which found holds (1000 at the most), kept in
// matched; the others go to skipped.
::testing::AssertionResult readUntilFound(RawClient& page, const std::function<bool(const std::string&)>& found,
                                          std::string& matched, std::vector<std::string>* skipped = nullptr);

} // namespace HV::Test
