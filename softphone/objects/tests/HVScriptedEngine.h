/*
 * Each override funnels through answer or record. record writes the operation name and its
 * arguments, space-separated, as one line in m_operations. answer then looks the name up in
 * m_results and gives a default Status when nothing is scripted. deviceAnswer wraps a fixed value
 * in a Result unless the scripted status refuses it. Reports a test raises are posted to m_thread
 * and run there with the Engine's callbacks; settle waits for that thread and then for the main
 * loop. One mutex guards the log, the scripted results, validity and the id counters, so tests may
 * read operations from any thread.
 */
#pragma once

// A scripted SIP engine: it writes down every operation it is asked for,
// answers with the results a test set, and raises its callbacks on a thread
// of its own, as a real engine does. It reaches the reports and refusals that
// no real peer gives on demand.

#include "HVBaseEventLoop.h"
#include "HVEngine.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace HV {
namespace Test {

class ScriptedEngine : public Engine {
public:
    explicit ScriptedEngine(Callbacks callbacks) : Engine(std::move(callbacks)) {}

    // Every later call of operation (its name, e.g. "registerAccount")
    // answers status; operations answer success until told otherwise.
    void setResult(const std::string& operation, const Status& status)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // A later setResult for the same name overwrites the earlier one; scripting a default
        // Status brings back the success answer.
        m_results[operation] = status;
    }
    // Whether initialize leaves the engine valid (it does by default).
    void setStartsValid(bool valid)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Only initialize reads this, so it takes effect at the next initialize and leaves the
        // current validity as it is.
        m_startsValid = valid;
    }
    // The id of the next call that makeCall places; later ones count on.
    void setNextCallId(int callId)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // E.g. setNextCallId(7) followed by two successful makeCalls gives ids 7 and 8; a refused
        // makeCall takes no id.
        m_nextCallId = callId;
    }

    // The operations asked so far, e.g. "rejectCall 7 603", in order.
    std::vector<std::string> operations() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Returned as a copy made under the lock, so the caller can compare it while other threads
        // keep recording.
        return m_operations;
    }
    void clearOperations()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_operations.clear();
    }

    // Raises a report on the engine's own thread and returns at once.
    void raise(std::function<void(const Callbacks&)> report)
    {
        // The posted task captures this and a copy of report, and calls report with m_callbacks on
        // m_thread, so no report runs on the caller's thread.
        m_thread.post([this, report] { report(m_callbacks); });
    }
    // Returns once every report raised so far has been handed over and the
    // main event loop has run what they posted. Not on the main loop.
    void settle()
    {
        m_thread.call<void>([] {});
        // The main loop is flushed second because the reports run on m_thread are what post to it;
        // called on the main loop, this would wait on itself.
        BaseEventLoop<__MainEventLoop>::instance()->call<void>([] {});
    }

    void destroy() override
    {
        // Recorded before locking: record takes m_mutex itself and std::mutex is not recursive, so
        // locking first would deadlock. answer, createAccount, makeCall and initialize keep the
        // same order.
        record("destroy");
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_valid = false;
    }
    bool isValid() override
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_valid;
    }
    const std::string& phoneState() const override { return m_phoneState; }

    Result<int> createAccount(const Options::Account& options) override
    {
        const Status status = answer("createAccount", options.m_username + "@" + options.m_domain);
        if (!status.isSuccess())
            return Result<int>(status);
        // The account id is drawn only after a success, so a refused createAccount leaves the next
        // id unchanged; ids start at 1.
        const std::lock_guard<std::mutex> lock(m_mutex);
        return Result<int>(m_nextAccountId++);
    }
    Status registerAccount(const int& accountId) override { return answer("registerAccount", accountId); }
    Status deregisterAccount(const int& accountId, bool force) override
    {
        // With force false, the empty argument leaves a trailing space that record trims, giving
        // "deregisterAccount 4" rather than "deregisterAccount 4 ".
        return answer("deregisterAccount", accountId, force ? "force" : "");
    }
    Status enableRtcpXr(const int& accountId, const Options::Account&, unsigned int interval) override
    {
        return answer("enableRtcpXr", accountId, interval);
    }
    Status disableRtcpXr(const int& accountId) override { return answer("disableRtcpXr", accountId); }

    void refreshDevices() override { record("refreshDevices"); }
    const std::vector<DeviceInfo>& devices() const override { return m_devices; }

    Status ringCall(const int& callId) override { return answer("ringCall", callId); }
    Status acceptCall(const int& callId) override { return answer("acceptCall", callId); }
    Status hangupCall(const int& callId) override { return answer("hangupCall", callId); }
    Status sendDtmf(const int& callId, const std::string& digits) override
    {
        // The quotes keep an empty digit string visible, as in sendDtmf 7 ''.
        return answer("sendDtmf", callId, "'" + digits + "'");
    }
    Result<CallInfo> makeCall(const int& accountId, const Options::Callee& callee) override
    {
        const Status status = answer("makeCall", accountId, callee.m_username + "@" + callee.m_domain);
        if (!status.isSuccess())
            return Result<CallInfo>(status);
        CallInfo info;
        info.accountId = accountId;
        info.from = "sip:caller@halvo.test";
        info.to = "sip:" + callee.m_username + "@" + callee.m_domain;
        // The duration answers 42 each time it is read.
        info.duration = [] { return 42u; };
        const std::lock_guard<std::mutex> lock(m_mutex);
        info.callId = m_nextCallId++;
        return Result<CallInfo>(info);
    }
    Status rejectCall(const int& callId, unsigned int reason) override { return answer("rejectCall", callId, reason); }

    const std::vector<CodecInfo>& codecs() const override { return m_codecs; }
    Status setCodecPriority(const std::string& codec, unsigned int priority) override
    {
        return answer("setCodecPriority", codec, priority);
    }
    // These getters give fixed values. The setters below only record and answer, so a successful
    // set does not change what these getters return.
    unsigned int ptime() const override { return 20; }
    Status setPtime(unsigned int ptime) override { return answer("setPtime", ptime); }
    bool silenceSupression() const override { return false; }
    Status setSilenceSupression(bool enabled) override { return answer("setSilenceSupression", enabled); }
    bool autoEchoCancellation() const override { return false; }
    Status setAutoEchoCancellation(bool enabled) override { return answer("setAutoEchoCancellation", enabled); }
    bool autoGainControl() const override { return false; }
    Status setAutoGainControl(bool enabled) override { return answer("setAutoGainControl", enabled); }

    void refreshActiveCalls() override { record("refreshActiveCalls"); }
    void initialize(const std::map<std::string, Variant>& options) override
    {
        // Records the number of options, not their keys: one option gives "initialize 1".
        record("initialize", options.size());
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Validity is set again at each initialize from the scripted flag, so a later initialize
        // makes the engine valid again after destroy.
        m_valid = m_startsValid;
    }

    Status activateCaptureDevice(const int& deviceId) override { return answer("activateCaptureDevice", deviceId); }
    Status activatePlaybackDevice(const int& deviceId) override
    {
        return answer("activatePlaybackDevice", deviceId);
    }
    // Fixed answers, unless a refusal is scripted: capture device 1, playback device 2.
    Result<int> activeCaptureDevice() override { return deviceAnswer<int>("activeCaptureDevice", 1); }
    Result<int> activePlaybackDevice() override { return deviceAnswer<int>("activePlaybackDevice", 2); }
    // Const overrides can still record, because m_operations and m_mutex are both mutable.
    Result<bool> isCaptureDeviceMuted(const int& deviceId) const override
    {
        return deviceAnswer<bool>("isCaptureDeviceMuted", false, deviceId);
    }
    Result<bool> isPlaybackDeviceMuted(const int& deviceId) const override
    {
        return deviceAnswer<bool>("isPlaybackDeviceMuted", true, deviceId);
    }
    Status muteCaptureDevice(const int& deviceId, bool mute) override
    {
        return answer("muteCaptureDevice", deviceId, mute);
    }
    Status mutePlaybackDevice(const int& deviceId, bool mute) override
    {
        return answer("mutePlaybackDevice", deviceId, mute);
    }
    Result<unsigned int> getCaptureDeviceVolume(const int& deviceId) const override
    {
        return deviceAnswer<unsigned int>("getCaptureDeviceVolume", 30u, deviceId);
    }
    Result<unsigned int> getPlaybackDeviceVolume(const int& deviceId) const override
    {
        return deviceAnswer<unsigned int>("getPlaybackDeviceVolume", 70u, deviceId);
    }
    Status setCaptureDeviceVolume(const int& deviceId, unsigned int volume) override
    {
        return answer("setCaptureDeviceVolume", deviceId, volume);
    }
    Status setPlaybackDeviceVolume(const int& deviceId, unsigned int volume) override
    {
        return answer("setPlaybackDeviceVolume", deviceId, volume);
    }

private:
    template <typename... Args>
    void record(const std::string& operation, const Args&... args) const
    {
        std::ostringstream line;
        line << operation;
        ((line << ' ' << args), ...);
        std::string text = line.str();
        // Trailing spaces come only from empty string arguments; trimming makes such lines equal
        // to the form without them.
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_operations.push_back(text);
    }

    // Records the operation and gives its scripted status.
    template <typename... Args>
    Status answer(const std::string& operation, const Args&... args) const
    {
        record(operation, args...);
        const std::lock_guard<std::mutex> lock(m_mutex);
        // The lookup keys on the name alone, so a scripted status applies to every argument list
        // of that operation.
        const auto scripted = m_results.find(operation);
        return scripted == m_results.end() ? Status() : scripted->second;
    }

    template <typename T, typename... Args>
    Result<T> deviceAnswer(const std::string& operation, T value, const Args&... args) const
    {
        const Status status = answer(operation, args...);
        // On refusal the fixed value is dropped and only the status is returned.
        return status.isSuccess() ? Result<T>(value) : Result<T>(status);
    }

    // Guards m_operations, m_results, m_startsValid, m_valid and both id counters. It is never
    // held across a call to record or answer.
    mutable std::mutex m_mutex;
    mutable std::vector<std::string> m_operations;
    std::map<std::string, Status> m_results;
    bool m_startsValid = true;
    // False until the first initialize.
    bool m_valid = false;
    int m_nextAccountId = 1;
    int m_nextCallId = 100;
    const std::string m_phoneState = "scripted";
    // Both are empty and const, so devices() and codecs() of this class always return empty lists.
    const std::vector<DeviceInfo> m_devices;
    const std::vector<CodecInfo> m_codecs;
    // Last: stopped and joined before the rest goes.
    EventLoop m_thread{std::chrono::milliseconds(1000)};
};

} // namespace Test
} // namespace HV
