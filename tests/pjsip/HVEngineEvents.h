/*
 * Records every engine callback as a text line in a mutex-guarded list and lets test threads wait,
 * with a timeout, for a line with a given prefix. callbacks() builds the set handed to the engine;
 * each member formats its arguments and goes through add(), which appends the line and wakes
 * waiters. A caller takes mark() before acting and passes it to waitFor() or linesFrom(), so only
 * later lines count. Incoming calls are also kept whole for lastIncoming(), and a registration
 * failure can trigger a follow-up action.
 */
#pragma once

// What an engine reported through its callback set, one line a report
// ("registrationSuccess 0 127.0.0.1:5060", "finishedCall 3", ...), with
// bounded waits for a report to arrive.

#include "HVEngine.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace HV::Test {

class EngineEvents {
public:
    // A callback set whose every member writes its line here.
    Engine::Callbacks callbacks()
    {
        Engine::Callbacks set;
        // The CallInfo is stored before the line is added, so a test that has seen the line also
        // finds the call in lastIncoming().
        set.incomingCall = [this](Engine::CallInfo info) {
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_incoming.push_back(info);
            }
            add("incomingCall " + std::to_string(info.callId) + " " + std::to_string(info.accountId) + " from=" +
                info.from + " to=" + info.to + " registrar=" + info.registrarAddress);
        };
        set.registrationSuccess = [this](int accountId, std::string registrar) {
            add("registrationSuccess " + std::to_string(accountId) + " " + registrar);
        };
        set.registrationFailure = [this](int accountId, Status error) {
            add("registrationFailure " + std::to_string(accountId) + " " +
                std::to_string(static_cast<int>(error.code())) + " " + error.details());
            // The action is copied under the lock and run without it, so it may call back into
            // this object without deadlock, since std::mutex is not recursive.
            std::function<void(int)> then;
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                then = m_afterRegistrationFailure;
            }
            if (then)
                then(accountId);
        };
        set.acceptedCall = callEvent("acceptedCall");
        set.declinedCall = callEvent("declinedCall");
        set.finishedCall = callEvent("finishedCall");
        set.ringingCall = callEvent("ringingCall");
        set.calleeNotFound = callEvent("calleeNotFound");
        set.captureDeviceVolumeChanged = volumeEvent("captureDeviceVolumeChanged");
        set.playbackDeviceVolumeChanged = volumeEvent("playbackDeviceVolumeChanged");
        set.ptimeChanged = [this] { add("ptimeChanged"); };
        set.silenceSupressionChanged = [this] { add("silenceSupressionChanged"); };
        set.devicesChanged = [this] { add("devicesChanged"); };
        set.networkChanged = [this] { add("networkChanged"); };
        return set;
    }

    void add(const std::string& line)
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(line);
        }
        // Waiters are notified after the lock is released, so they need not block on it as soon as
        // they wake.
        m_changed.notify_all();
    }

    // Runs, on the reporting thread, after each registration failure is
    // written down; empty: nothing.
    void afterRegistrationFailure(std::function<void(int accountId)> action)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_afterRegistrationFailure = std::move(action);
    }

    // Index of the next line to come.
    std::size_t mark() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines.size();
    }

    // Waits for a line from index `from` on that starts with `prefix`; the
    // line, or empty after the timeout.
    std::string waitFor(const std::string& prefix, std::chrono::milliseconds timeout, std::size_t from = 0)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        std::string found;
        // The predicate runs before any wait, so a line already present returns at once. Each wake
        // rescans from `from`, and the first match wins. An empty prefix matches every line.
        m_changed.wait_for(lock, timeout, [&] {
            for (std::size_t i = from; i < m_lines.size(); ++i) {
                // A line shorter than the prefix compares unequal and is skipped.
                if (m_lines[i].compare(0, prefix.size(), prefix) == 0) {
                    found = m_lines[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Lines from index `from` on that start with `prefix`.
    std::vector<std::string> linesFrom(std::size_t from, const std::string& prefix = {}) const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> lines;
        for (std::size_t i = from; i < m_lines.size(); ++i) {
            if (m_lines[i].compare(0, prefix.size(), prefix) == 0)
                lines.push_back(m_lines[i]);
        }
        return lines;
    }

    std::string dump() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        std::ostringstream out;
        for (const std::string& line : m_lines)
            out << "  " << line << "\n";
        return out.str();
    }

    // The last incoming call reported.
    Engine::CallInfo lastIncoming() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Returns a default-constructed CallInfo when no call has come in.
        return m_incoming.empty() ? Engine::CallInfo() : m_incoming.back();
    }

private:
    std::function<void(int)> callEvent(const std::string& name)
    {
        // The lambda holds this, so the object must outlive every callback set made from it.
        return [this, name](int callId) { add(name + " " + std::to_string(callId)); };
    }
    std::function<void(int, unsigned int, bool)> volumeEvent(const std::string& name)
    {
        return [this, name](int deviceId, unsigned int volume, bool muted) {
            // For example, device 2 at volume 50, muted, gives "captureDeviceVolumeChanged 2 50
            // 1".
            add(name + " " + std::to_string(deviceId) + " " + std::to_string(volume) + " " + (muted ? "1" : "0"));
        };
    }

    // Mutable so the const readers can lock it too.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    std::vector<Engine::CallInfo> m_incoming;
    std::function<void(int)> m_afterRegistrationFailure;
};

} // namespace HV::Test
