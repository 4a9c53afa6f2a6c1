/*
 * Tests the display rules that do not depend on the platform, and the I/O pump's limit of handlers
 * per tick.
 */
#include "HVTray.h"
#include "HVTrayIOService.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

namespace {

using State = HV::ServiceStatus::ConnectionState;
using Code = HV::ServiceStatus::ErrorCode;

TEST(HVTrayTest, DisplayOfEachStatus)
{
    struct Case {
        State state;
        Code code;
        HV::Tray::IconId icon;
        const char* toolTip;
        const char* balloon;
    };
    // Each row pairs a status with its expected icon, tool tip and balloon; the last row checks
    // that a connected state ignores its error code. The tool tips hold the product version, so
    // they change when it does.
    const Case cases[] = {
        {State::Waiting, Code::Success, HV::Tray::IDI_STATUS_WAITING, "Halvo Softphone (12.5.4)\nWaiting", ""},
        {State::Waiting, Code::Socket, HV::Tray::IDI_STATUS_ERROR, "Halvo Softphone (12.5.4)\nError: Port busy",
         "Port busy"},
        {State::Waiting, Code::Validation, HV::Tray::IDI_STATUS_ERROR,
         "Halvo Softphone (12.5.4)\nError: Invalid client connection", "Invalid client connection"},
        {State::Waiting, Code::NoVDISession, HV::Tray::IDI_STATUS_ERROR,
         "Halvo Softphone (12.5.4)\nError: Unknown host", "Unknown host"},
        {State::Waiting, Code::Unknown, HV::Tray::IDI_STATUS_ERROR, "Halvo Softphone (12.5.4)\nError: Internal error",
         "Internal error"},
        {State::Connected, Code::Socket, HV::Tray::IDI_STATUS_CONNECTED, "Halvo Softphone (12.5.4)\nConnected", ""},
    };
    for (const Case& c : cases) {
        const auto display = HV::Tray::displayFor(HV::ServiceStatus(c.state, c.code));
        ASSERT_TRUE(display) << c.toolTip;
        EXPECT_EQ(display->icon, c.icon) << c.toolTip;
        EXPECT_EQ(display->toolTip, c.toolTip);
        EXPECT_EQ(display->balloon, c.balloon);
        // Every expected tool tip also has to fit the text limit, so cut never trims these texts.
        EXPECT_LE(display->toolTip.size(), HV::Tray::kTextLimit);
    }
    EXPECT_FALSE(HV::Tray::displayFor(HV::ServiceStatus(State::Unknown, Code::Success)));
    // The test expects this string, which has no error part, to give a status that displayFor
    // rejects.
    EXPECT_FALSE(HV::Tray::displayFor(HV::serviceStatusFromString("ConnectionState:Waiting")));
}

TEST(HVTrayTest, PumpRunsAtMostAHundredHandlersATick)
{
    int ran = 0;
    for (int i = 0; i < 200; ++i)
        boost::asio::post(HV::trayIoService(), [&ran]() { ++ran; });
    // Of 200 ready handlers, the first poll runs exactly 100, the second runs the rest and the
    // third finds none; the counts hold only while nothing else is queued on the shared
    // io_context.
    EXPECT_EQ(HV::pollIOService(), 100u);
    EXPECT_EQ(ran, 100);
    EXPECT_EQ(HV::pollIOService(), 100u);
    EXPECT_EQ(HV::pollIOService(), 0u);
    EXPECT_EQ(ran, 200);
}

} // namespace
