#include "HVServiceReplies.h"
#include "HVServiceTestSupport.h"

namespace HV::Test {

::testing::AssertionResult readReplies(RawClient& page, const std::string& channel, ChannelReplies& replies,
                                       const std::function<bool(const ChannelReplies&)>& done)
{
    const std::string answerHead = channel + R"(|{"hostId":"h1","id":")";
    const std::string answerTail = R"(","response":"12.5.4"})";
    const std::string busy = busyError(channel);
    while (!done(replies)) {
        std::string text;
        if (auto read = page.read(text); !read)
            return read << " (" << replies.answered.size() << " answers, " << replies.busy << " busy errors)";
        if (text == busy) {
            ++replies.busy;
        } else if (text.compare(0, answerHead.size(), answerHead) == 0 && text.size() > answerTail.size() &&
                   text.compare(text.size() - answerTail.size(), answerTail.size(), answerTail) == 0) {
            replies.answered.push_back(
                std::stoi(text.substr(answerHead.size(), text.size() - answerHead.size() - answerTail.size())));
        } else {
            replies.others.push_back(text);
        }
    }
    return ::testing::AssertionSuccess();
}

} // namespace HV::Test
