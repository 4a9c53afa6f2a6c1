#pragma once

// The scripted engine with a device list, codecs and audio settings that a
// test sets: the list a test gives becomes the engine's at its next
// refreshDevices, as a real engine reads its endpoints again; activation
// moves the active device; accepted packet-time and silence-suppression
// changes are reported through the callbacks from the engine's own thread.

#include "HVScriptedEngine.h"

#include <mutex>
#include <string>
#include <vector>

namespace HV {
namespace Test {

class ScriptedDevicesEngine : public ScriptedEngine {
public:
    explicit ScriptedDevicesEngine(Callbacks callbacks) : ScriptedEngine(std::move(callbacks)) {}

    // An endpoint: "capture", "playback" or "both".
    static DeviceInfo device(int id, const std::string& name, const std::string& roles)
    {
        DeviceInfo info;
        info.deviceId = id;
        info.name = name;
        info.isCaptureDevice = roles == "capture" || roles == "both";
        info.isPlaybackDevice = roles == "playback" || roles == "both";
        return info;
    }

    // The list that the next refreshDevices reads; any thread.
    void setDevices(std::vector<DeviceInfo> devices)
    {
        const std::lock_guard<std::mutex> lock(m_scriptMutex);
        m_nextDevices = std::move(devices);
    }
    void setActiveDevices(int capture, int playback)
    {
        const std::lock_guard<std::mutex> lock(m_scriptMutex);
        m_activeCapture = capture;
        m_activePlayback = playback;
    }

    void refreshDevices() override
    {
        ScriptedEngine::refreshDevices();
        const std::lock_guard<std::mutex> lock(m_scriptMutex);
        m_devices = m_nextDevices;
    }
    const std::vector<DeviceInfo>& devices() const override { return m_devices; }

    const std::vector<CodecInfo>& codecs() const override { return m_codecs; }
    Status setCodecPriority(const std::string& codec, unsigned int priority) override
    {
        const Status status = ScriptedEngine::setCodecPriority(codec, priority);
        if (status.isSuccess()) {
            for (CodecInfo& info : m_codecs) {
                if (info.name == codec)
                    info.priority = priority;
            }
        }
        return status;
    }

    unsigned int ptime() const override { return m_ptime; }
    Status setPtime(unsigned int ptime) override
    {
        const Status status = ScriptedEngine::setPtime(ptime);
        if (status.isSuccess()) {
            m_ptime = ptime;
            raise([](const Callbacks& report) { report.ptimeChanged(); });
        }
        return status;
    }
    bool silenceSupression() const override { return m_silenceSupression; }
    Status setSilenceSupression(bool enabled) override
    {
        const Status status = ScriptedEngine::setSilenceSupression(enabled);
        if (status.isSuccess()) {
            m_silenceSupression = enabled;
            raise([](const Callbacks& report) { report.silenceSupressionChanged(); });
        }
        return status;
    }
    bool autoEchoCancellation() const override { return m_echoCancellation; }
    Status setAutoEchoCancellation(bool enabled) override
    {
        const Status status = ScriptedEngine::setAutoEchoCancellation(enabled);
        if (status.isSuccess())
            m_echoCancellation = enabled;
        return status;
    }

    Status activateCaptureDevice(const int& deviceId) override
    {
        const Status status = ScriptedEngine::activateCaptureDevice(deviceId);
        if (status.isSuccess())
            setActive(m_activeCapture, deviceId);
        return status;
    }
    Status activatePlaybackDevice(const int& deviceId) override
    {
        const Status status = ScriptedEngine::activatePlaybackDevice(deviceId);
        if (status.isSuccess())
            setActive(m_activePlayback, deviceId);
        return status;
    }
    Result<int> activeCaptureDevice() override { return active(ScriptedEngine::activeCaptureDevice(), m_activeCapture); }
    Result<int> activePlaybackDevice() override
    {
        return active(ScriptedEngine::activePlaybackDevice(), m_activePlayback);
    }

private:
    void setActive(int& slot, int deviceId)
    {
        const std::lock_guard<std::mutex> lock(m_scriptMutex);
        slot = deviceId;
    }
    // The scripted refusal of the base, else the active id of the role.
    Result<int> active(const Result<int>& answer, const int& slot)
    {
        if (!answer.status().isSuccess())
            return answer;
        const std::lock_guard<std::mutex> lock(m_scriptMutex);
        return Result<int>(slot);
    }

    std::mutex m_scriptMutex;
    std::vector<DeviceInfo> m_nextDevices;
    int m_activeCapture = 1;
    int m_activePlayback = 2;
    // Main event loop only, as the engine interface is.
    std::vector<DeviceInfo> m_devices;
    std::vector<CodecInfo> m_codecs{{"PCMU/8000/1", 130}, {"opus/48000/2", 128}, {"G722/16000/1", 120}};
    unsigned int m_ptime = 20;
    bool m_silenceSupression = false;
    bool m_echoCancellation = true;
};

} // namespace Test
} // namespace HV
