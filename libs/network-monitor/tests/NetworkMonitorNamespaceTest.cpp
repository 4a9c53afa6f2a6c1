// The network monitor in a network namespace of the test's own (needs root):
// addresses, links and routes changed with ip(8) are seen, or not, exactly as
// they change the set of IPv4 interfaces that are up.

#include "HVNetworkMonitor.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <set>
#include <string>
#include <vector>

extern char** environ;

using namespace std::chrono_literals;

namespace {

// Runs ip(8) with the arguments; its exit code.
int ip(std::vector<std::string> args)
{
    args.insert(args.begin(), "ip");
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The interface sets seen by the listener, one per call.
class Changes {
public:
    void add(std::set<std::string> interfaces)
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_seen.push_back(std::move(interfaces));
        }
        m_changed.notify_all();
    }
    // The set of call number `count` (from 1), or nothing after the timeout.
    std::optional<std::set<std::string>> waitFor(std::size_t count, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, timeout, [&] { return m_seen.size() >= count; }))
            return std::nullopt;
        return m_seen[count - 1];
    }
    // Waits until the latest set seen equals `expected`.
    bool waitForLatest(const std::set<std::string>& expected, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return !m_seen.empty() && m_seen.back() == expected; });
    }
    std::size_t count() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen.size();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::set<std::string>> m_seen;
};

class NetworkMonitorNamespaceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Threads made from here on (the monitor's worker, ip) share it.
        s_isolated = ::unshare(CLONE_NEWNET) == 0 && ip({"link", "set", "lo", "up"}) == 0;
    }
    void SetUp() override
    {
        ASSERT_TRUE(s_isolated) << "a network namespace of our own could not be made (it needs root)";
    }
    static inline bool s_isolated = false;
};

TEST_F(NetworkMonitorNamespaceTest, SeesChangesOfTheInterfacesThatAreUp)
{
    HV::Network::Monitor monitor;
    Changes changes;
    monitor.addEventListener([&] { changes.add(monitor.interfaces()); });
    monitor.init();
    EXPECT_EQ(monitor.interfaces(), (std::set<std::string>{"127.0.0.1;255.0.0.0;"}));

    // An address on a link that is down is no interface that is up.
    // A veth pair; its far end is up without an IPv4 address.
    ASSERT_EQ(ip({"link", "add", "hv0", "type", "veth", "peer", "name", "hv0peer"}), 0);
    ASSERT_EQ(ip({"link", "set", "hv0peer", "up"}), 0);
    ASSERT_EQ(ip({"addr", "add", "192.0.2.10/24", "dev", "hv0"}), 0);
    EXPECT_FALSE(changes.waitFor(1, 700ms));

    ASSERT_EQ(ip({"link", "set", "hv0", "up"}), 0);
    auto seen = changes.waitFor(1, 30s);
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, (std::set<std::string>{"127.0.0.1;255.0.0.0;", "192.0.2.10;255.255.255.0;"}));

    ASSERT_EQ(ip({"route", "add", "default", "via", "192.0.2.1", "dev", "hv0"}), 0);
    seen = changes.waitFor(2, 30s);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->count("192.0.2.10;255.255.255.0;192.0.2.1"), 1u);

    // A second address of the same interface changes nothing.
    ASSERT_EQ(ip({"addr", "add", "192.0.2.11/24", "dev", "hv0"}), 0);
    EXPECT_FALSE(changes.waitFor(3, 700ms));

    ASSERT_EQ(ip({"link", "del", "hv0"}), 0);
    EXPECT_TRUE(changes.waitForLatest({"127.0.0.1;255.0.0.0;"}, 30s));

    // After destroy nothing is reported.
    monitor.destroy();
    const std::size_t stopped = changes.count();
    ASSERT_EQ(ip({"link", "add", "hv1", "type", "veth", "peer", "name", "hv1peer"}), 0);
    ASSERT_EQ(ip({"link", "set", "hv1peer", "up"}), 0);
    ASSERT_EQ(ip({"addr", "add", "192.0.2.20/24", "dev", "hv1"}), 0);
    ASSERT_EQ(ip({"link", "set", "hv1", "up"}), 0);
    EXPECT_FALSE(changes.waitFor(stopped + 1, 500ms));
}

} // namespace
