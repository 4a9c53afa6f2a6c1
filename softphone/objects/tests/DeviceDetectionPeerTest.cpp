// Audio endpoint change detection against a private PulseAudio daemon.

#include "../../libs/channel-message/tests/HVLogCapture.h"
#include "HVDeviceDetection.h"
#include "HVPulseAudioFixture.h"
#include "HVTestWait.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

struct Sinks {
    static std::vector<std::string> lines()
    {
        return {"load-module module-null-sink sink_name=speakers", "set-default-sink speakers"};
    }
};

// Listener calls, in order.
class Calls {
public:
    std::function<void()> listener(const std::string& name)
    {
        return [this, name] {
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_names.push_back(name);
            }
            m_changed.notify_all();
        };
    }
    std::size_t count() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_names.size();
    }
    // Waits until at least `count` calls were made.
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_names.size() >= count; });
    }
    std::vector<std::string> names() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_names;
    }
    // Adds a listener to the process-wide detection for the object's lifetime.
    struct Added {
        unsigned id;
        ~Added() { HV::DeviceDetection::instance()->removeEventListener(id); }
    };
    Added addTo(HV::DeviceDetection& detection, const std::string& name)
    {
        return Added{detection.addEventListener(listener(name))};
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_names;
};

// Stands on the sound server's socket while the daemon is down: takes each
// connection and closes it at once, so every attempt to connect fails and is counted.
class RefusingServer {
public:
    explicit RefusingServer(const std::string& path) : m_path(path)
    {
        ::unlink(m_path.c_str());
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        m_path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 16) != 0)
            return;
        m_thread = std::thread([this] { run(); });
    }
    ~RefusingServer()
    {
        m_stopping = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_listener >= 0)
            ::close(m_listener);
        ::unlink(m_path.c_str());
    }
    bool listening() const { return m_thread.joinable(); }
    unsigned attempts() const { return m_attempts; }

private:
    void run()
    {
        while (!m_stopping) {
            pollfd entry = {m_listener, POLLIN, 0};
            if (::poll(&entry, 1, 20) != 1)
                continue;
            const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            ::close(connection);
            ++m_attempts;
        }
    }

    std::string m_path;
    int m_listener = -1;
    std::atomic<bool> m_stopping{false};
    std::atomic<unsigned> m_attempts{0};
    std::thread m_thread;
};

class DeviceDetectionTest : public HV::Test::PulseAudioSuite<Sinks> {
protected:
    void SetUp() override
    {
        PulseAudioSuite::SetUp();
        HV::DeviceDetection::setSystemReconnectInterval(100ms);
    }

    void TearDown() override
    {
        HV::DeviceDetection::instance()->destroy();
        // A test that stopped the daemon leaves it running again.
        if (daemon() && daemon()->pid() == 0) {
            const std::string error = daemon()->restart();
            EXPECT_EQ(error, "");
        }
    }

    // Waits, with the daemon down, until `count` more attempts to reach it have failed.
    static void expectFailedAttempts(unsigned count)
    {
        RefusingServer refusing(daemon()->server().substr(std::string("unix:").size()));
        ASSERT_TRUE(refusing.listening());
        EXPECT_TRUE(HV::Test::waitFor([&] { return refusing.attempts() >= count; })) << refusing.attempts();
    }

    static void restartDaemon()
    {
        const std::string error = daemon()->restart();
        ASSERT_EQ(error, "");
    }

    static std::size_t countContaining(const std::vector<std::string>& messages, const std::string& text)
    {
        return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
            return m.find(text) != std::string::npos;
        }));
    }

    // The daemon is (back) up: the listeners hear of it once, and then of a
    // new sink, so the subscription is in force.
    static void expectHeardAgain(Calls& calls, std::size_t before, const std::string& sink)
    {
        ASSERT_TRUE(calls.waitFor(before + 1, 10s)) << calls.count();
        const std::size_t back = calls.count();
        loadSink(sink);
        EXPECT_TRUE(calls.waitFor(back + 1, 30s)) << calls.count();
    }

    // An outage is logged once when it starts and once when it ends, never
    // once per attempt to connect.
    static void expectOutageLoggedOnce(const HV::Test::LogCapture& log, const std::string& loss)
    {
        const auto warnings = log.messagesAbove(log4cplus::INFO_LOG_LEVEL);
        EXPECT_EQ(countContaining(warnings, loss), 1u) << ::testing::PrintToString(warnings);
        EXPECT_EQ(countContaining(warnings, "Unable to connect"), 0u) << ::testing::PrintToString(warnings);
        EXPECT_LE(warnings.size(), 2u) << ::testing::PrintToString(warnings);
        EXPECT_EQ(countContaining(log.messages(log4cplus::INFO_LOG_LEVEL), "Audio endpoint notifications resumed"), 1u);
    }

    static std::string loadSink(const std::string& name)
    {
        const std::string index = pactl({"load-module", "module-null-sink", "sink_name=" + name});
        return index.substr(0, index.find_first_of("\r\n"));
    }
};

TEST_F(DeviceDetectionTest, ListenersGetIdsAndRunInOrder)
{
    HV::DeviceDetection detection;
    Calls calls;
    const unsigned first = detection.addEventListener(calls.listener("a"));
    const unsigned second = detection.addEventListener(calls.listener("b"));
    EXPECT_EQ(second, first + 1);
    detection.removeEventListener(first);
    detection.removeEventListener(first);
    detection.removeEventListener(12345);
    const unsigned third = detection.addEventListener(calls.listener("c"));
    EXPECT_EQ(third, second + 1);
    detection.notifyAll();
    EXPECT_EQ(calls.names(), (std::vector<std::string>{"b", "c"}));

    HV::DeviceDetection empty;
    empty.notifyAll();
}

TEST_F(DeviceDetectionTest, EndpointsAddedOrRemovedReachEveryListener)
{
    const auto detection = HV::DeviceDetection::instance();
    Calls calls;
    const unsigned one = detection->addEventListener(calls.listener("one"));
    const unsigned two = detection->addEventListener(calls.listener("two"));
    detection->init();
    ASSERT_TRUE(HV::DeviceDetection::isSystemEventListenerSet());
    detection->init(); // a second subscription changes nothing

    const std::string module = loadSink("added");
    ASSERT_TRUE(calls.waitFor(2, 30s));
    const auto names = calls.names();
    EXPECT_EQ(names[0], "one");
    EXPECT_EQ(names[1], "two");

    // Defaults and volumes are no endpoint changes.
    const std::size_t before = calls.count();
    pactl({"set-default-sink", "added"});
    pactl({"set-sink-volume", "added", "40%"});
    pactl({"set-default-sink", "speakers"});
    EXPECT_FALSE(calls.waitFor(before + 1, 700ms)) << calls.count();

    pactl({"unload-module", module});
    EXPECT_TRUE(calls.waitFor(before + 2, 30s));

    // Once cleared nothing is reported; clearing again does nothing.
    detection->destroy();
    detection->destroy();
    EXPECT_FALSE(HV::DeviceDetection::isSystemEventListenerSet());
    const std::size_t cleared = calls.count();
    const std::string again = loadSink("again");
    EXPECT_FALSE(calls.waitFor(cleared + 1, 700ms));

    // And a new subscription works again.
    detection->init();
    pactl({"unload-module", again});
    EXPECT_TRUE(calls.waitFor(cleared + 2, 30s));
    detection->removeEventListener(one);
    detection->removeEventListener(two);
}

TEST_F(DeviceDetectionTest, StartSubscribesOnAThreadOfItsOwnAndWaitingEndsOnceItIsInForce)
{
    const auto detection = HV::DeviceDetection::instance();
    // Nothing started: the wait ends at once.
    detection->waitUntilStarted();
    EXPECT_FALSE(HV::DeviceDetection::isSystemEventListenerSet());

    Calls calls;
    const auto added = calls.addTo(*detection, "engine");
    detection->start();
    detection->start(); // pending: changes nothing
    detection->waitUntilStarted();
    ASSERT_TRUE(HV::DeviceDetection::isSystemEventListenerSet());
    const std::string module = loadSink("after_start");
    ASSERT_TRUE(calls.waitFor(1, 30s)) << calls.count();

    // Shut-down right after a start waits for it and leaves no subscription.
    detection->destroy();
    detection->start();
    detection->destroy();
    EXPECT_FALSE(HV::DeviceDetection::isSystemEventListenerSet());
    const std::size_t stopped = calls.count();
    pactl({"unload-module", module});
    EXPECT_FALSE(calls.waitFor(stopped + 1, 700ms)) << calls.count();

    // A start after that subscribes again.
    detection->start();
    detection->waitUntilStarted();
    EXPECT_TRUE(HV::DeviceDetection::isSystemEventListenerSet());
    loadSink("restarted");
    EXPECT_TRUE(calls.waitFor(stopped + 1, 30s)) << calls.count();
}

TEST_F(DeviceDetectionTest, ListenersHearTheServerGoComeBackAndChangeAgain)
{
    const auto detection = HV::DeviceDetection::instance();
    Calls calls;
    const auto added = calls.addTo(*detection, "engine");
    detection->init();
    HV::Test::LogCapture log;

    // Gone: every endpoint went with it. Back: the endpoints may differ.
    ASSERT_TRUE(daemon()->stop());
    ASSERT_TRUE(calls.waitFor(1, 30s));
    expectFailedAttempts(3);
    restartDaemon();
    expectHeardAgain(calls, 1, "after_restart");
    expectOutageLoggedOnce(log, "Audio endpoint notifications stopped");
}

TEST_F(DeviceDetectionTest, ServerAbsentAtStartIsPickedUpWhenItAppears)
{
    const auto detection = HV::DeviceDetection::instance();
    Calls calls;
    const auto added = calls.addTo(*detection, "engine");
    ASSERT_TRUE(daemon()->stop());
    HV::Test::LogCapture log;
    detection->init();
    EXPECT_TRUE(HV::DeviceDetection::isSystemEventListenerSet());
    expectFailedAttempts(2);
    EXPECT_EQ(calls.count(), 0u);

    restartDaemon();
    expectHeardAgain(calls, 0, "late");
    expectOutageLoggedOnce(log, "Audio endpoint notifications are not available");
}

TEST_F(DeviceDetectionTest, ClearingWhileWaitingForTheServerDoesNotWaitOutTheInterval)
{
    HV::DeviceDetection::setSystemReconnectInterval(std::chrono::hours(1));
    ASSERT_TRUE(daemon()->stop());
    const auto detection = HV::DeviceDetection::instance();
    detection->init();
    ASSERT_TRUE(HV::DeviceDetection::isSystemEventListenerSet());

    auto cleared = std::async(std::launch::async, [&] { detection->destroy(); });
    ASSERT_EQ(cleared.wait_for(30s), std::future_status::ready) << "the search for the server did not stop";
    EXPECT_FALSE(HV::DeviceDetection::isSystemEventListenerSet());
}

} // namespace
