#pragma once

// The simulated SIP network behind the SDK stand-in: registrars that answer
// as scripted, far ends that call, hang up and ask for media changes, and the
// sound server's devices. Made once per process when HV_CPCAPI2_STANDIN_CONTROL
// names a control socket; driven through that socket (HVStandinControl.h).

#include "cpcapi2.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace HV {
namespace AudioEndpoint {
class SoundServer;
}
namespace Standin {

class Control;
class PhoneImpl;

// How the registrar answers a REGISTER: a SIP status code, or a certificate
// failure of the TLS connection.
struct RegisterResult {
    unsigned code = 200;
    bool certificateFailure = false;
};

// The far side's device volumes (0 to 100) and mute states.
struct VolumeState {
    unsigned mic = 50;
    unsigned speaker = 50;
    bool micMuted = false;
    bool speakerMuted = false;
};

class Network {
public:
    // The environment variable that names the control socket.
    static const char* const kControlVariable;

    // The process's network; null while the variable is unset or empty, or
    // when its control socket cannot be opened.
    static std::shared_ptr<Network> instance();

    explicit Network(const std::string& controlPath);
    ~Network();
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    void attach(PhoneImpl* phone);
    void detach(PhoneImpl* phone);

    // One control command; "ok" or "error <text>".
    std::string execute(const std::string& line);

    RegisterResult registerResult() const;
    // False while the far side holds back every answer and event.
    bool answering() const;

    VolumeState volume() const;
    void setVolume(const VolumeState& state);

    // The sound server's capture and playback devices with ids stable for
    // the life of the process, or the reason there are none.
    struct Devices {
        cpc::vector<CPCAPI2::Media::AudioDeviceInfo> list;
        std::string error;
    };
    Devices devices();
    bool hasDevice(CPCAPI2::Media::AudioDeviceType type, unsigned id);

private:
    std::string registerResultCommand(const std::string& argument);
    std::string forEachPhone(const std::string& what, const std::function<bool(PhoneImpl&)>& f);

    mutable std::mutex m_mutex; // everything below but the phones
    RegisterResult m_registerResult;
    VolumeState m_volume;
    std::atomic<bool> m_answering{true};
    std::shared_ptr<AudioEndpoint::SoundServer> m_soundServer;
    std::map<std::pair<int, std::string>, unsigned> m_deviceIds;
    std::set<std::pair<int, unsigned>> m_knownDevices;
    unsigned m_nextDeviceId = 1;

    std::mutex m_phonesMutex; // held while a command works on the phones
    std::set<PhoneImpl*> m_phones;

    std::unique_ptr<Control> m_control;
};

} // namespace Standin
} // namespace HV
