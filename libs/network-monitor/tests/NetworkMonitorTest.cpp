// The network monitor's listener registry and interface entries.

#include "HVNetworkMonitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The expected values 1 and 2 hold only if no monitor in the process has registered a listener
// earlier, since the counter is shared.
TEST(NetworkMonitorTest, ListenerIdsCountUpAndSkipNothingInUse)
{
    HV::Network::Monitor monitor;
    std::vector<std::string> calls;
    const unsigned a = monitor.addEventListener([&] { calls.push_back("a"); });
    const unsigned b = monitor.addEventListener([&] { calls.push_back("b"); });
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    // Removing an id twice, or an id never given out, changes nothing.
    monitor.removeEventListener(a);
    monitor.removeEventListener(a);
    monitor.removeEventListener(999);
    const unsigned c = monitor.addEventListener([&] { calls.push_back("c"); });
    // Freed id 1 is not reused; the counter moves on to 3.
    EXPECT_EQ(c, 3u);
    monitor.fireCallback();
    // fireCallback calls the remaining listeners in id order.
    EXPECT_EQ(calls, (std::vector<std::string>{"b", "c"}));

    // The counter is shared by every monitor of the process.
    HV::Network::Monitor other;
    EXPECT_EQ(other.addEventListener([] {}), 4u);
}

TEST(NetworkMonitorTest, ListenersMayRemoveListenersWhileCalled)
{
    HV::Network::Monitor monitor;
    std::vector<unsigned> calls;
    unsigned second = 0;
    // The first listener removes itself and the second during the walk.
    const unsigned first = monitor.addEventListener([&] {
        calls.push_back(1);
        monitor.removeEventListener(first);
        monitor.removeEventListener(second);
    });
    second = monitor.addEventListener([&] { calls.push_back(2); });
    monitor.addEventListener([&] { calls.push_back(3); });
    monitor.fireCallback();
    monitor.fireCallback();
    // First pass: 1, then 3, because 2 was removed before its turn; the second pass finds only 3.
    EXPECT_EQ(calls, (std::vector<unsigned>{1, 3, 3}));
}

TEST(NetworkMonitorTest, EntriesAndTheLoopbackInterface)
{
    HV::Network::Monitor monitor;
    EXPECT_EQ(monitor.createInterfaceEntry("192.0.2.20", "255.255.255.0", "192.0.2.1"),
              "192.0.2.20;255.255.255.0;192.0.2.1");
    EXPECT_EQ(monitor.createInterfaceEntry("192.0.2.20", "255.255.255.0", ""), "192.0.2.20;255.255.255.0;");
    const auto entries = monitor.currentInterfaces();
    // Assumes the loopback interface is up; it has no default gateway, so its entry ends with ";".
    EXPECT_EQ(entries.count("127.0.0.1;255.0.0.0;"), 1u);

    // init reads the reference set and calls nobody; destroy ends the worker.
    unsigned calls = 0;
    monitor.addEventListener([&] { ++calls; });
    monitor.init();
    // The second init changes nothing, and neither call notifies the listener.
    monitor.init();
    EXPECT_EQ(monitor.interfaces(), entries);
    monitor.destroy();
    EXPECT_EQ(calls, 0u);
}

} // namespace
