/*
 * Starts a private D-Bus session bus and asks it for its names with dbus-send. It checks that the
 * bus daemon lists itself and that the daemon's process ends along with the bus object.
 */
#include "HVTestChildProcess.h"
#include "HVTestDBus.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

TEST(DBusPeerTest, PrivateBusAnswersListNames)
{
    pid_t pid = 0;
    {
        HV::Test::DBusSessionBus bus;
        ASSERT_TRUE(bus.start());
        pid = bus.pid();
        // rfind at position 0 is a prefix test: the address must be a unix socket one.
        ASSERT_EQ(bus.address().rfind("unix:", 0), 0u) << bus.address();

        HV::Test::ChildOptions listNames;
        listNames.argv = {"dbus-send", "--bus=" + bus.address(), "--print-reply", "--dest=org.freedesktop.DBus",
                          "/", "org.freedesktop.DBus.ListNames"};
        auto outcome = HV::Test::runCommand(listNames);
        ASSERT_EQ(outcome.exitStatus, 0) << outcome.error << outcome.output << bus.log();
        EXPECT_NE(outcome.output.find("string \"org.freedesktop.DBus\""), std::string::npos) << outcome.output;
    }
    EXPECT_TRUE(HV::Test::processGone(pid));
}

} // namespace
