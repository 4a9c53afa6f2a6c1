/*
 * Checks the channel-message reader, writer and markers against tables of cases. Each parse case
 * is run over every three-way cutting of its input, so the separator search and the body copy are
 * exercised across block edges. Refusals are checked through the captured warning texts, including
 * the bound checks that refuse a channel before it is split. Round trips show where the text form
 * loses structure, and the marker cases show that only the exact broadcast channel is left alone.
 */
#include "HVChannelMessage.h"
#include "HVChannelMessageUtil.h"
#include "HVLogCapture.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>

#include <list>
#include <string>
#include <vector>

namespace {

using Channel = std::list<std::string>;

// One expectation for the parser; channel and body are compared only when accepted is true.
struct ParseCase {
    std::string input;
    bool accepted;
    Channel channel;
    std::string body;
};

// Covers the split at the first "|" only, empty parts around dashes, embedded NUL and high bytes
// (hence the explicit lengths), and refusal when there is no "|" or nothing follows it.
const std::vector<ParseCase> kParseCases = {
    {"a-b|body", true, {"a", "b"}, "body"},
    {"|body", true, {""}, "body"},
    {"a|b|c", true, {"a"}, "b|c"},
    {"a|x-y", true, {"a"}, "x-y"},
    {"-a|m", true, {"", "a"}, "m"},
    {"a-|m", true, {"a", ""}, "m"},
    {"a--b|m", true, {"a", "", "b"}, "m"},
    {"-|m", true, {"", ""}, "m"},
    {"Broadcast|{\"x\":1}", true, {"Broadcast"}, "{\"x\":1}"},
    {std::string("a\0b|\xff\0", 6), true, {std::string("a\0b", 3)}, std::string("\xff\0", 2)},
    {"a|", false, {}, ""},
    {"|", false, {}, ""},
    {"a-b", false, {}, ""},
    {"", false, {}, ""},
};

// Every way of cutting input into three blocks, the single block first.
std::vector<std::vector<boost::asio::const_buffer>> blockings(const std::string& input)
{
    // The single block comes first; the loops then add all (n + 1)(n + 2) / 2 pairs i <= j, empty
    // blocks included, so the 2-byte "a|" gives 1 + 6 = 7 blockings.
    std::vector<std::vector<boost::asio::const_buffer>> result{{boost::asio::buffer(input)}};
    for (std::size_t i = 0; i <= input.size(); ++i) {
        for (std::size_t j = i; j <= input.size(); ++j) {
            result.push_back({boost::asio::buffer(input.data(), i), boost::asio::buffer(input.data() + i, j - i),
                              boost::asio::buffer(input.data() + j, input.size() - j)});
        }
    }
    return result;
}

TEST(ChannelMessageTest, ParsesOrRefusesEveryFormInAnyBlocking)
{
    for (const auto& c : kParseCases) {
        for (const auto& blocks : blockings(c.input)) {
            SCOPED_TRACE("input \"" + c.input + "\" in " + std::to_string(blocks.size()) + " blocks");
            const auto message = HV::Util::channelMessageFromBuffer(blocks, HV::LogHead::Kind::Page);
            // ASSERT ends the test at the first mismatch instead of repeating it for every
            // remaining blocking.
            ASSERT_EQ(c.accepted, message != nullptr);
            if (message) {
                EXPECT_EQ(c.channel, message->channel());
                EXPECT_EQ(c.body, message->message());
            }
        }
    }
}

// A refused input is read as what its source sends: a page's logged whole,
// masked, when it is JSON, any other by its size alone, as no reader can
// tell where its values end; a program's status as the text it is.
TEST(ChannelMessageTest, RefusalWarnsWithTheInputAsItsSourceIsRead)
{
    using Kind = HV::LogHead::Kind;
    // The capture lasts for this test's scope; the warnings are read back below in the order the
    // six calls made them.
    HV::Test::LogCapture log;
    const std::string input = R"({"request":{"args":{"password":"s3cret","user":"u"}}})";
    // A page's JSON without "|" is logged whole, with the password value masked.
    EXPECT_FALSE(HV::Util::channelMessageFromBuffer(boost::asio::buffer(input), Kind::Page));
    // The empty input has no "|" and is logged by its size alone, 0 bytes.
    EXPECT_FALSE(HV::Util::channelMessageFromBuffer(boost::asio::buffer(std::string()), Kind::Page));
    // Refused because nothing follows the "|"; as it is not JSON, only its 3 bytes are shown.
    EXPECT_FALSE(HV::Util::channelMessageFromBuffer(boost::asio::buffer(std::string("ch|")), Kind::Page));
    const std::string open = R"({"proxy":"px:Sec"ret9@h"})";
    // The stray quote makes this text not JSON, so neither a page nor the engine gets it echoed:
    // both warnings give only the 25 bytes.
    EXPECT_FALSE(HV::Util::channelMessageFromBuffer(boost::asio::buffer(open), Kind::Page));
    EXPECT_FALSE(HV::Util::channelMessageFromBuffer(boost::asio::buffer(open), Kind::Engine));
    // A program's status is logged as the text it is.
    EXPECT_FALSE(HV::Util::channelMessageFromBuffer(boost::asio::buffer(std::string("ConnectionState:Waiting")),
                                                    Kind::Program));
    const auto warnings = log.messages(log4cplus::WARN_LOG_LEVEL);
    // One warning per refused call, six in all.
    ASSERT_EQ(6u, warnings.size());
    EXPECT_EQ(R"(Cannot parse buffer as channel message: {"request":{"args":{"password":"*","user":"u"}}})",
              warnings[0]);
    EXPECT_EQ("Cannot parse buffer as channel message: (a text that is not JSON, 0 bytes)", warnings[1]);
    EXPECT_EQ("Cannot parse buffer as channel message: (a text that is not JSON, 3 bytes)", warnings[2]);
    EXPECT_EQ("Cannot parse buffer as channel message: (a text that is not JSON, 25 bytes)", warnings[3]);
    EXPECT_EQ("Cannot parse buffer as channel message: (a text that is not JSON, 25 bytes)", warnings[4]);
    EXPECT_EQ("Cannot parse buffer as channel message: ConnectionState:Waiting", warnings[5]);
}

// Joins names with "-" the way serializeChannel does, so expected channel texts are built without
// the code under test.
std::string joined(const std::vector<std::string>& names)
{
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i ? "-" : "") + names[i];
    return text;
}

// A channel over the bound costs nothing but its refusal, whatever its shape:
// it is neither split nor echoed into the log.
TEST(ChannelMessageTest, AChannelOverTheBoundIsRefusedWhateverItsShape)
{
    const std::size_t textLimit = HV::ChannelMessage::kChannelTextLimit;
    const std::size_t nameLimit = HV::ChannelMessage::kChannelNameLimit;
    // nameLimit names of nearly equal length, textLimit + extra bytes in all.
    auto namesFilling = [&](std::size_t extra) {
        // With textLimit 1024 and nameLimit 16, extra 0 gives 1024 - 15 = 1009 letters. That is
        // 1009 / 16 = 63 remainder 1, so the first name has 64 letters and the other fifteen 63:
        // 64 + 945 + 15 dashes = 1024.
        const std::size_t letters = textLimit + extra - (nameLimit - 1);
        std::vector<std::string> names;
        for (std::size_t i = 0; i < nameLimit; ++i)
            names.emplace_back(letters / nameLimit + (i < letters % nameLimit ? 1 : 0), static_cast<char>('a' + i));
        return joined(names);
    };
    struct Case {
        std::string shape;
        std::string channel;
        bool accepted;
    };
    // 16 names of "ab" take 32 + 15 = 47 bytes. 15 dashes make 16 empty names, and 16 dashes make
    // 17. The mebibyte shapes are over the text bound, so they are refused before any name is
    // counted.
    const std::vector<Case> cases = {
        {"names at the bound", joined(std::vector<std::string>(nameLimit, "ab")), true},
        {"one name over", joined(std::vector<std::string>(nameLimit + 1, "ab")), false},
        {"dashes at the bound", std::string(nameLimit - 1, '-'), true},
        {"one dash over", std::string(nameLimit, '-'), false},
        {"one name at the bound", std::string(textLimit, 'a'), true},
        {"one byte over", std::string(textLimit + 1, 'a'), false},
        {"names filling the bound", namesFilling(0), true},
        {"names one byte over", namesFilling(1), false},
        {"a mebibyte of dashes", std::string(1 << 20, '-'), false},
        {"a mebibyte, one name", std::string(1 << 20, 'a'), false},
        {"a mebibyte of short names", joined(std::vector<std::string>((1 << 20) / 3, "ab")), false},
    };
    const std::string body = R"({"id":"1"})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shape);
        const std::string input = c.channel + "|" + body;
        // Three nearly equal blocks put the separator and the bound edges away from block starts;
        // the last block takes the remainder.
        const std::size_t third = input.size() / 3;
        const std::vector<std::vector<boost::asio::const_buffer>> blockings = {
            {boost::asio::buffer(input)},
            {boost::asio::buffer(input.data(), third), boost::asio::buffer(input.data() + third, third),
             boost::asio::buffer(input.data() + 2 * third, input.size() - 2 * third)},
        };
        for (const auto& blocks : blockings) {
            HV::Test::LogCapture log;
            const auto message = HV::Util::channelMessageFromBuffer(blocks, HV::LogHead::Kind::Page);
            ASSERT_EQ(c.accepted, message != nullptr);
            const auto warnings = log.messages(log4cplus::WARN_LOG_LEVEL);
            if (message) {
                EXPECT_EQ(c.channel, HV::Util::serializeChannel(message->channel()));
                EXPECT_TRUE(HV::Util::isChannelWithinBound(message->channel()));
                EXPECT_EQ(body, message->message());
                EXPECT_TRUE(warnings.empty());
            } else {
                ASSERT_EQ(1u, warnings.size());
                // Position 0 means the warning starts with the over-bound text rather than the
                // plain refusal.
                EXPECT_EQ(0u, warnings[0].find("Cannot parse buffer as channel message: its channel of "))
                    << warnings[0];
                // Stays short even for a mebibyte channel, as the over-bound warning carries only
                // sizes and never the channel.
                EXPECT_LT(warnings[0].size(), 200u);
            }
        }
    }
    // A channel held in memory, as a writer has it (a marker added).
    EXPECT_TRUE(HV::Util::isChannelWithinBound({}));
    EXPECT_FALSE(HV::Util::isChannelWithinBound(Channel(nameLimit + 1, "")));
    // Here (textLimit - 1) + 1 dash + 1 = textLimit + 1 bytes is over the bound, while one letter
    // fewer in the next line lands on it exactly.
    EXPECT_FALSE(HV::Util::isChannelWithinBound({std::string(textLimit - 1, 'a'), "b"}));
    EXPECT_TRUE(HV::Util::isChannelWithinBound({std::string(textLimit - 2, 'a'), "b"}));
}

// Copies the three pieces into one string while channel is still alive, since the first piece
// points into it.
std::string written(const HV::ChannelMessage& message)
{
    const std::string channel = HV::Util::serializeChannel(message.channel());
    const auto pieces = HV::Util::channelMessageBuffers(channel, message.message());
    std::string text;
    for (const auto& piece : pieces)
        text.append(static_cast<const char*>(piece.data()), piece.size());
    return text;
}

TEST(ChannelMessageTest, WrittenTextParsesBackAsTheTextFormAllows)
{
    struct Case {
        Channel channel;
        std::string body;
        std::string text;
        Channel parsedChannel;
        std::string parsedBody;
    };
    // A part holding "-" reads back as several parts, and one holding "|" moves the split. The
    // empty channel and {""} both write "|m", and both read back as {""}.
    const std::vector<Case> cases = {
        {{"page", "tab", "10.0.0.1"}, R"({"a":"b|c"})", R"(page-tab-10.0.0.1|{"a":"b|c"})",
         {"page", "tab", "10.0.0.1"}, R"({"a":"b|c"})"},
        {{"a-b", "c"}, "m", "a-b-c|m", {"a", "b", "c"}, "m"},
        {{"a|b", "c"}, "m", "a|b-c|m", {"a"}, "b-c|m"},
        {{}, "m", "|m", {""}, "m"},
        {{""}, "m", "|m", {""}, "m"},
    };
    for (const auto& c : cases) {
        const HV::ChannelMessage message(c.channel, std::string(c.body));
        const std::string text = written(message);
        EXPECT_EQ(c.text, text);
        const auto parsed = HV::Util::channelMessageFromBuffer(boost::asio::buffer(text), HV::LogHead::Kind::Page);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(c.parsedChannel, parsed->channel());
        EXPECT_EQ(c.parsedBody, parsed->message());
    }
    // An empty body writes "a|", which the reader refuses, so such a message cannot be read back.
    EXPECT_FALSE(HV::Util::channelMessageFromBuffer(boost::asio::buffer(written(HV::ChannelMessage({"a"}, ""))),
                                                    HV::LogHead::Kind::Page));
}

TEST(ChannelMessageTest, BufferListAlwaysHasThreePiecesPointingIntoTheStrings)
{
    // An empty channel still yields three pieces, the first of size 0; the total is 0 + 1 + 4 = 5
    // bytes.
    const std::string channel;
    const std::string body = "body";
    const auto pieces = HV::Util::channelMessageBuffers(channel, body);
    ASSERT_EQ(3u, pieces.size());
    EXPECT_EQ(0u, pieces[0].size());
    EXPECT_EQ(1u, pieces[1].size());
    EXPECT_EQ('|', *static_cast<const char*>(pieces[1].data()));
    // Pointer equality shows the body piece points into the string and is not a copy.
    EXPECT_EQ(body.data(), pieces[2].data());
    EXPECT_EQ(5u, boost::asio::buffer_size(pieces));
}

TEST(ChannelMessageTest, ChannelTextAndLogText)
{
    // The empty channel and the channel of one empty part share the same text.
    EXPECT_EQ("", HV::Util::serializeChannel({}));
    EXPECT_EQ("", HV::Util::serializeChannel({""}));
    EXPECT_EQ("a-b-c", HV::Util::serializeChannel({"a", "b", "c"}));
    EXPECT_EQ("[]", HV::Util::channelLogText({}));
    EXPECT_EQ("[a, b]", HV::Util::channelLogText({"a", "b"}));
    const std::string empty;
    // Empty text still parses to one empty part.
    EXPECT_EQ(Channel{""}, HV::Util::parseChannel(empty.begin(), empty.end()));
}

TEST(ChannelMessageTest, MarkersStayOffTheBroadcastChannelOnly)
{
    struct Case {
        Channel channel;
        Channel afterPush;
        Channel afterPop;
    };
    // Only the exact one-part "Broadcast" is kept. {"Broadcast", "x"} takes a marker and loses "x"
    // on pop; the comparison is case-sensitive; popping the empty channel leaves it empty.
    const std::vector<Case> cases = {
        {{"Broadcast"}, {"Broadcast"}, {"Broadcast"}},
        {{"Broadcast", "x"}, {"Broadcast", "x", "1.2.3.4"}, {"Broadcast"}},
        {{}, {"1.2.3.4"}, {}},
        {{"page"}, {"page", "1.2.3.4"}, {}},
        {{"broadcast"}, {"broadcast", "1.2.3.4"}, {}},
    };
    for (const auto& c : cases) {
        HV::ChannelMessage pushed(c.channel, "m");
        pushed.pushMarker("1.2.3.4");
        EXPECT_EQ(c.afterPush, pushed.channel());
        // A fresh message, so the pop is checked against the original channel rather than the
        // pushed one.
        HV::ChannelMessage popped(c.channel, "m");
        popped.popMarker();
        EXPECT_EQ(c.afterPop, popped.channel());
    }
    EXPECT_EQ(Channel{"Broadcast"}, HV::broadcastChannel);
}

TEST(ChannelMessageTest, MarkersChangeTheSharedRecord)
{
    HV::Test::LogCapture log;
    auto message = std::make_shared<HV::ChannelMessage>(Channel{"page"}, "body");
    // holder shares the same object, so changes made through message show through holder; the
    // second pop hits an empty channel and does nothing.
    const auto holder = message;
    message->pushMarker("10.0.0.7");
    EXPECT_EQ((Channel{"page", "10.0.0.7"}), holder->channel());
    message->popMarker();
    message->popMarker();
    EXPECT_TRUE(holder->channel().empty());
    EXPECT_EQ("body", holder->message());
    // The markers log nothing above debug level, the no-op pop included.
    EXPECT_TRUE(log.messagesAbove(log4cplus::DEBUG_LOG_LEVEL).empty());
}

} // namespace
