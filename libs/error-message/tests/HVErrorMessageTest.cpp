/*
 * Checks the exact JSON bodies the error builders produce, that escaped text reads back to the
 * original through Boost's JSON parser, and the exact text of the single info record that
 * errorMessage writes.
 */
#include "HVErrorMessage.h"
#include "../../channel-message/tests/HVLogCapture.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <functional>
#include <list>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Channel = std::list<std::string>;

TEST(ErrorMessageTest, EachBuilderSendsItsFixedTextWithoutDetails)
{
    struct Case {
        std::function<std::shared_ptr<HV::ChannelMessage>(const Channel&)> build;
        std::string what;
    };
    const std::vector<Case> cases = {
        {HV::ErrorMessage::nativeAppDisconnected, "native app disconnected"},
        {HV::ErrorMessage::webSocketDisconnected, "websocket disconnected"},
        {HV::ErrorMessage::icaConnectionNotFound, "ica connection not found"},
        {HV::ErrorMessage::unableToConnectToVDIClient, "unable to connect to vdi client"},
    };
    for (const auto& c : cases) {
        // Each builder is run on both a plain and the broadcast channel; the message must carry
        // the channel it was given.
        for (const Channel& channel : {Channel{"page"}, HV::broadcastChannel}) {
            const auto message = c.build(channel);
            ASSERT_TRUE(message);
            EXPECT_EQ(channel, message->channel());
            EXPECT_EQ("{\"communicationError\":{\"what\":\"" + c.what + "\"}}", message->message());
        }
    }
}

TEST(ErrorMessageTest, DetailsFollowWhatAndTheBodyIsJson)
{
    const auto message = HV::ErrorMessage::errorMessage({"a", "b"}, "native app disconnected", "exit code 3");
    EXPECT_EQ(R"({"communicationError":{"what":"native app disconnected","details":"exit code 3"}})",
              message->message());

    EXPECT_EQ(R"({"communicationError":{"what":"native app disconnected","details":"unable to start softphone"}})",
              HV::ErrorMessage::unableToStartSoftphone({"a"})->message());

    // The C++ literal holds a quote pair, a backslash and a newline; the raw expected body shows
    // each of them escaped.
    const auto quoted = HV::ErrorMessage::errorMessage({"a"}, "w", "say \"hi\"\\\n");
    EXPECT_EQ(R"({"communicationError":{"what":"w","details":"say \"hi\"\\\n"}})", quoted->message());
    std::istringstream json(quoted->message());
    boost::property_tree::ptree tree;
    // Parsing the body and reading details back proves the escaping round-trips to the original
    // text.
    boost::property_tree::read_json(json, tree);
    EXPECT_EQ("say \"hi\"\\\n", tree.get<std::string>("communicationError.details"));
}

TEST(ErrorMessageTest, InfoRecordNamesTheMessageTheBodyAndTheChannel)
{
    HV::Test::LogCapture log;
    const auto message = HV::ErrorMessage::icaConnectionNotFound({"page", "10.0.0.1"});
    std::ostringstream expected;
    // The channel is expected in the log as a bracketed, comma-separated list.
    expected << "ERROR MESSAGE (" << message.get() << "): " << message->message() << " for [page, 10.0.0.1]";
    const auto infos = log.messages(log4cplus::INFO_LOG_LEVEL);
    // Exactly one INFO record is required, so the trace entries made along the way must not log at
    // this level.
    ASSERT_EQ(1u, infos.size());
    EXPECT_EQ(expected.str(), infos[0]);
}

} // namespace
