#include "HVLogHead.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

std::string shown(const HV::LogHead& head)
{
    std::ostringstream out;
    out << head;
    return out.str();
}

// A message is masked whole before it is cut: a password or a URL's user
// information that the cut would split is hidden all the same, and what
// follows the head is only the size of the whole.
TEST(LogHeadTest, MasksTheWholeMessageThenShowsItsHeadAndSize)
{
    const struct {
        std::string message;
        std::size_t limit;
        std::string expected;
    } cases[] = {
        {R"({"password":"s3cret"})", 64, R"({"password":"*"})"},
        // Masked, it fits: nothing is left out.
        {R"({"password":"s3cret"})", 16, R"({"password":"*"})"},
        {R"({"password":"s3cret","k":1})", 14, R"({"password":"*... (27 bytes in all))"},
        // Cut before masking, the head would hold "alice:s3cre" without the "@".
        {R"({"u":"https://alice:s3cret@host/x","k":1})", 20, R"({"u":"https://host/x... (41 bytes in all))"},
        {std::string(5000, 'x'), 4096, std::string(4096, 'x') + "... (5000 bytes in all)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.substr(0, 40));
        const HV::LogHead head(c.message, c.limit);
        EXPECT_EQ(shown(head), c.expected);
        EXPECT_EQ(head.size(), c.message.size());
        EXPECT_EQ(shown(HV::LogHead(c.message.data(), c.message.size(), c.limit)), c.expected);
    }
}

} // namespace
