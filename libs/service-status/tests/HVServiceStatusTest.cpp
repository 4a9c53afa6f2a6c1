/*
 * Checks the text form of ServiceStatus. Every state and code pair must turn into text and back
 * unchanged. Texts that match no name must parse to Unknown for the half they spoil. Status
 * messages must go out on the status channel.
 */
#include "HVServiceStatus.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using HV::ServiceStatus;
using State = ServiceStatus::ConnectionState;
using Code = ServiceStatus::ErrorCode;

TEST(ServiceStatusTest, EveryStatusRoundTripsThroughItsText)
{
    EXPECT_EQ("ConnectionState:Unknown,ErrorCode:Unknown", ServiceStatus().toString());
    int combinations = 0;
    for (const State state : {State::Unknown, State::Waiting, State::Connected}) {
        for (const Code code : {Code::Unknown, Code::Success, Code::Socket, Code::Validation, Code::NoVDISession}) {
            const ServiceStatus status(state, code);
            std::ostringstream names;
            // The stream operators must write the same names that toString joins, so both forms
            // agree.
            names << state << "," << code;
            EXPECT_EQ(names.str(), status.toString());
            const ServiceStatus parsed = HV::serviceStatusFromString(status.toString());
            EXPECT_EQ(state, parsed.connectionState()) << status.toString();
            EXPECT_EQ(code, parsed.error()) << status.toString();
            ++combinations;
        }
    }
    // Three states times five codes gives 15 pairs.
    EXPECT_EQ(15, combinations);
    EXPECT_EQ("ConnectionState:Connected,ErrorCode:NoVDISession",
              ServiceStatus(State::Connected, Code::NoVDISession).toString());
}

TEST(ServiceStatusTest, TextsThatMatchNoNameGiveUnknown)
{
    struct Case {
        std::string text;
        State state;
        Code code;
    };
    // Each half is looked up on its own, so a stray space or an extra comma spoils only its own
    // half, and a text with no comma gives Unknown for both. The last text is 42 characters with a
    // NUL after Waiting, so its first half is 24 characters long and matches no name.
    const std::vector<Case> cases = {
        {"", State::Unknown, Code::Unknown},
        {",", State::Unknown, Code::Unknown},
        {"ConnectionState:Waiting", State::Unknown, Code::Unknown},
        {"ConnectionState:Waiting,ErrorCode:Success,", State::Waiting, Code::Unknown},
        {"ConnectionState:Waiting,ErrorCode:Success,ErrorCode:Socket", State::Waiting, Code::Unknown},
        {"ConnectionState:Waiting, ErrorCode:Success", State::Waiting, Code::Unknown},
        {"ConnectionState:Waiting ,ErrorCode:Success", State::Unknown, Code::Success},
        {"Waiting,Success", State::Unknown, Code::Unknown},
        {"connectionstate:waiting,ErrorCode:socket", State::Unknown, Code::Unknown},
        {"ConnectionState:Connected,ErrorCode:Validation", State::Connected, Code::Validation},
        {std::string("ConnectionState:Waiting\0,ErrorCode:Success", 42), State::Unknown, Code::Success},
    };
    for (const auto& c : cases) {
        const ServiceStatus status = HV::serviceStatusFromString(c.text);
        EXPECT_EQ(c.state, status.connectionState()) << c.text;
        EXPECT_EQ(c.code, status.error()) << c.text;
    }
    // The Unknown names are not in the search lists, yet the fallback gives the same value for
    // them.
    EXPECT_EQ(State::Unknown, HV::connectionStateFromName("ConnectionState:Unknown"));
    EXPECT_EQ(Code::Unknown, HV::errorCodeFromName("ErrorCode:Unknown"));
}

TEST(ServiceStatusTest, StatusMessageIsOnTheStatusChannel)
{
    const auto message = HV::serviceStatusMessage(ServiceStatus(State::Waiting, Code::Success));
    ASSERT_TRUE(message);
    EXPECT_EQ(std::list<std::string>{"ServiceStatus"}, message->channel());
    EXPECT_EQ(HV::serviceStatusChannel, message->channel());
    EXPECT_EQ("ConnectionState:Waiting,ErrorCode:Success", message->message());
    // That is 23 characters for the state name, one comma and 17 for the code name.
    EXPECT_EQ(41u, message->message().size());
}

} // namespace
