/*
 * Shared polling and recording helpers for the engine tests. eventually and Recorder::take wait by
 * repeatedly sleeping for a few milliseconds until something appears or a deadline passes.
 * Recorder::callbacks gives the engine lambdas that turn each event into a text line, and these
 * lines are kept in order under a mutex. take then consumes those lines in arrival order. The
 * lambdas capture the Recorder itself, so it has to outlive whatever engine holds them.
 */
#pragma once

// Helpers shared by the CounterPath engine's tests.

#include "HVEngine.h"
#include "HVStatus.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace HV::Test::CounterPath {

// Polls condition until it holds (true) or 20 s have passed (false).
template <typename Condition>
bool eventually(Condition condition)
{
    // The condition is checked before the clock, so one that already holds returns true without
    // sleeping. Once the 20 s deadline is passed, the function returns false without a last check.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Whether any line holds text.
inline bool contains(const std::vector<std::string>& lines, const std::string& text)
{
    // This is a substring match, not whole-line equality. An empty vector gives false, and an
    // empty text matches any line.
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// A speaker sink and a microphone playing a tone.
struct Devices {
    static std::vector<std::string> lines()
    {
        // One line creates a silent sink named speakers; the other creates a source named
        // microphone that produces a 440 Hz sine tone.
        return {"load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers",
                "load-module module-sine-source source_name=microphone frequency=440"};
    }
};

// What the engine raised, as "<callback> <values>" lines.
class Recorder {
public:
    // Every lambda captures this, so the Recorder must stay alive as long as the engine may still
    // call them.
    HV::Engine::Callbacks callbacks()
    {
        HV::Engine::Callbacks set;
        set.incomingCall = [this](HV::Engine::CallInfo info) {
            add("incoming " + std::to_string(info.accountId) + " " + std::to_string(info.callId) + " " + info.from +
                " " + info.to + " from '" + info.registrarAddress + "'");
        };
        set.registrationSuccess = [this](int id, std::string registrar) {
            add("registered " + std::to_string(id) + " '" + registrar + "'");
        };
        set.registrationFailure = [this](int id, HV::Status error) {
            // The status code is printed as its integer value, followed by the details, as in
            // "failed 3 <code> <details>".
            add("failed " + std::to_string(id) + " " + std::to_string(static_cast<int>(error.code())) + " " +
                error.details());
        };
        set.acceptedCall = [this](int id) { add("accepted " + std::to_string(id)); };
        set.declinedCall = [this](int id) { add("declined " + std::to_string(id)); };
        set.finishedCall = [this](int id) { add("finished " + std::to_string(id)); };
        set.ringingCall = [this](int id) { add("ringing " + std::to_string(id)); };
        set.calleeNotFound = [this](int id) { add("calleeNotFound " + std::to_string(id)); };
        set.captureDeviceVolumeChanged = [this](int id, unsigned volume, bool muted) {
            // std::to_string on a bool picks an integer overload, so muted shows as 1 or 0, as in
            // "capture 2 80 1".
            add("capture " + std::to_string(id) + " " + std::to_string(volume) + " " + std::to_string(muted));
        };
        set.playbackDeviceVolumeChanged = [this](int id, unsigned volume, bool muted) {
            add("playback " + std::to_string(id) + " " + std::to_string(volume) + " " + std::to_string(muted));
        };
        set.ptimeChanged = [this] { add("ptime"); };
        set.silenceSupressionChanged = [this] { add("silenceSupression"); };
        set.devicesChanged = [this] { add("devices"); };
        set.networkChanged = [this] { add("network"); };
        return set;
    }

    // Waits for a line that starts with prefix and takes it with the lines
    // before it; empty when none comes.
    std::string take(const std::string& prefix)
    {
        // This deadline is 10 s, half that of eventually, and the polling interval is 5 ms.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                // The lock is scoped to one search so that the callbacks can append lines while
                // this loop sleeps.
                std::lock_guard<std::mutex> lock(m_mutex);
                const auto found = std::find_if(m_lines.begin(), m_lines.end(), [&](const std::string& line) {
                    // rfind at position 0 is a starts-with test, so an empty prefix matches the
                    // first line.
                    return line.rfind(prefix, 0) == 0;
                });
                if (found != m_lines.end()) {
                    const std::string line = *found;
                    // The matched line and every earlier line are dropped. With ["ringing
                    // 1","accepted 1","finished 1"], take("accepted") returns "accepted 1" and
                    // leaves ["finished 1"], so the next take only searches later lines.
                    m_lines.erase(m_lines.begin(), found + 1);
                    return line;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // On timeout nothing is removed, and the empty string signals failure.
        return std::string();
    }

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

private:
    void add(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(line);
    }

    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

} // namespace HV::Test::CounterPath
