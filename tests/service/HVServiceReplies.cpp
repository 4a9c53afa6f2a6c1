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

::testing::AssertionResult readUntilFound(RawClient& page, const std::function<bool(const std::string&)>& found,
                                          std::string& matched, std::vector<std::string>* skipped)
{
    for (int i = 0; i < 1000; ++i) {
        if (auto read = page.read(matched); !read)
            return read;
        if (found(matched))
            return ::testing::AssertionSuccess();
        if (skipped)
            skipped->push_back(matched);
    }
    return ::testing::AssertionFailure() << "1000 messages read, none of them the one looked for";
}

} // namespace HV::Test
