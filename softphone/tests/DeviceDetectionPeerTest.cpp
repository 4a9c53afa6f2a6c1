// Audio endpoint change detection against a private PulseAudio daemon.

#include "HVDeviceDetection.h"
#include "HVPulseAudioFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The private daemon's starting setup as PulseAudio commands: one null sink, "speakers", made the
// default. The tests switch the default back to it.
struct Sinks {
    static std::vector<std::string> lines()
    {
        return {"load-module module-null-sink sink_name=speakers", "set-default-sink speakers"};
    }
};

// Listener calls, in order.
class Calls {
public:
    // Each listener records its name under the lock and wakes the waiters only after releasing it.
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
        // The predicate is checked before waiting, so calls made earlier count and spurious
        // wakeups are ignored.
        return m_changed.wait_for(lock, timeout, [&] { return m_names.size() >= count; });
    }
    std::vector<std::string> names() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_names;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_names;
};

class DeviceDetectionTest : public HV::Test::PulseAudioSuite<Sinks> {
protected:
    // The shared instance is unsubscribed after each test, so the next test starts without a
    // system listener.
    void TearDown() override { HV::DeviceDetection::instance()->destroy(); }

    static std::string loadSink(const std::string& name)
    {
        const std::string index = pactl({"load-module", "module-null-sink", "sink_name=" + name});
        // The first line of pactl's output is the new module's index, which is needed later to
        // unload it.
        return index.substr(0, index.find_first_of("\r\n"));
    }
};

TEST_F(DeviceDetectionTest, ListenersGetIdsAndRunInOrder)
{
    HV::DeviceDetection detection;
    Calls calls;
    const unsigned first = detection.addEventListener(calls.listener("a"));
    const unsigned second = detection.addEventListener(calls.listener("b"));
    // Ids are handed out consecutively.
    EXPECT_EQ(second, first + 1);
    detection.removeEventListener(first);
    // Removing an id a second time, or one never given, must have no effect.
    detection.removeEventListener(first);
    detection.removeEventListener(12345);
    const unsigned third = detection.addEventListener(calls.listener("c"));
    // Ids are not reused: after first is removed, the next id still follows second.
    EXPECT_EQ(third, second + 1);
    detection.notifyAll();
    // Only the remaining listeners run, in the order they were added.
    EXPECT_EQ(calls.names(), (std::vector<std::string>{"b", "c"}));

    HV::DeviceDetection empty;
    // Notifying with no listeners must do nothing.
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
    // One added sink reaches both listeners, in the order they were added.
    ASSERT_TRUE(calls.waitFor(2, 5s));
    const auto names = calls.names();
    EXPECT_EQ(names[0], "one");
    EXPECT_EQ(names[1], "two");

    // Defaults and volumes are no endpoint changes.
    const std::size_t before = calls.count();
    pactl({"set-default-sink", "added"});
    pactl({"set-sink-volume", "added", "40%"});
    pactl({"set-default-sink", "speakers"});
    // 700 ms without a call stands for no event; the count is printed if the check fails.
    EXPECT_FALSE(calls.waitFor(before + 1, 700ms)) << calls.count();

    pactl({"unload-module", module});
    // Unloading the sink reaches both listeners again.
    EXPECT_TRUE(calls.waitFor(before + 2, 5s));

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
    EXPECT_TRUE(calls.waitFor(cleared + 2, 5s));
    // The instance outlives the test, so its listeners are removed.
    detection->removeEventListener(one);
    detection->removeEventListener(two);
}

} // namespace
