#pragma once

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace HV::Test {

// The desktop side of a private session bus, on a thread of its own: a
// status-notifier watcher, a notification server and a file manager that
// record what the programs ask of them.
class TestDesktop {
public:
    struct Notification {
        std::string appName;
        std::uint32_t replacesId = 0;
        std::string icon;
        std::string summary;
        std::string body;
        int urgency = -1;
    };

    TestDesktop() = default;
    ~TestDesktop();
    TestDesktop(const TestDesktop&) = delete;
    TestDesktop& operator=(const TestDesktop&) = delete;

    // Connects; takes the watcher's name only when watcher is true (else
    // becomeWatcher does later), the file manager's only when fileManager is.
    ::testing::AssertionResult start(const std::string& busAddress, bool watcher = true, bool fileManager = true);
    ::testing::AssertionResult becomeWatcher();

    // Waits until pred holds for what has been recorded.
    ::testing::AssertionResult waitFor(const std::function<bool()>& pred, const std::string& what,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

    std::vector<std::string> registrations() const;
    std::vector<Notification> notifications() const;
    std::vector<std::uint32_t> closedNotifications() const;
    std::vector<std::string> shownItems() const;
    // The notifications on the screen now (neither replaced nor closed), and
    // the most there ever were at once.
    std::set<std::uint32_t> openNotifications() const;
    std::size_t mostOpenNotifications() const;

    // From now on a Notify is recorded (and shown) at once but answered only
    // at releaseReplies(), as a busy notification server does.
    void holdReplies() { m_holdReplies = true; }
    // Answers every held Notify, the newest first, and answers the next ones at once.
    ::testing::AssertionResult releaseReplies();

private:
    static int registerItem(sd_bus_message* call, void* self, sd_bus_error*);
    static int notify(sd_bus_message* call, void* self, sd_bus_error*);
    static int closeNotification(sd_bus_message* call, void* self, sd_bus_error*);
    static int capabilities(sd_bus_message* call, void* self, sd_bus_error*);
    static int serverInformation(sd_bus_message* call, void* self, sd_bus_error*);
    static int showItems(sd_bus_message* call, void* self, sd_bus_error*);
    static int watcherProperty(sd_bus*, const char*, const char*, const char*, sd_bus_message*, void*, sd_bus_error*);
    void run();
    void answerHeldReplies();
    template <typename F>
    auto locked(F f) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return f();
    }

    sd_bus* m_bus = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_wantWatcher{false};
    std::atomic<int> m_watcherResult{1}; // 1 until asked, then 0 or -errno
    std::atomic<bool> m_holdReplies{false};
    std::atomic<bool> m_wantRelease{false};
    // Held Notify calls and the ids they get; used on the desktop's thread only.
    std::vector<std::pair<sd_bus_message*, std::uint32_t>> m_heldReplies;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_registrations;
    std::vector<Notification> m_notifications;
    std::vector<std::uint32_t> m_closed;
    std::set<std::uint32_t> m_open;
    std::size_t m_mostOpen = 0;
    std::vector<std::string> m_shown;
};

// A client connection of the test to a bus address.
sd_bus* openBus(const std::string& address);

} // namespace HV::Test
