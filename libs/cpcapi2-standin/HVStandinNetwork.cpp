/*
 * Plays the far side of the simulated SIP network for the whole process. instance builds one
 * Network on first use, and its Control hands each socket line to execute on the control thread.
 * execute either changes state the phones read (register result, volume, the atomic answering
 * flag) or passes the command to attached phones under m_phonesMutex. devices maps the sound
 * server's endpoints to numeric ids that hasDevice later checks. When locks nest, the order is
 * m_phonesMutex, then a phone's own lock, then m_mutex.
 */
#include "HVStandinNetwork.h"

#include "HVSoundServer.h"
#include "HVStandinControl.h"
#include "HVStandinPhone.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <sstream>
#include <vector>

namespace HV {
namespace Standin {

using CPCAPI2::Media::AudioDeviceInfo;
using CPCAPI2::Media::AudioDeviceType;

const char* const Network::kControlVariable = "HV_CPCAPI2_STANDIN_CONTROL";

namespace {

std::vector<std::string> words(const std::string& line)
{
    std::istringstream input(line);
    std::vector<std::string> result;
    for (std::string word; input >> word;)
        result.push_back(word);
    return result;
}

// Accepts one to three decimal digits only, so stoul cannot throw and no sign slips through. "100"
// passes; "101" fails after level is written.
bool parseLevel(const std::string& text, unsigned& level)
{
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    level = static_cast<unsigned>(std::stoul(text));
    return level <= 100;
}

} // namespace

std::shared_ptr<Network> Network::instance()
{
    // The mutex serialises first use across threads. A failed attempt leaves network null, so the
    // next call reads the variable again; once built, the same Network is returned.
    static std::mutex mutex;
    static std::shared_ptr<Network> network;
    std::lock_guard<std::mutex> lock(mutex);
    if (!network) {
        const char* path = std::getenv(kControlVariable);
        if (!path || !*path)
            return nullptr;
        try {
            network = std::make_shared<Network>(path);
        } catch (const std::exception& error) {
            std::cerr << "SIP stand-in: no control socket at " << path << ": " << error.what() << std::endl;
            return nullptr;
        }
    }
    return network;
}

// m_control is the last member, so everything execute touches is constructed before the control
// thread can deliver a command.
Network::Network(const std::string& controlPath)
    : m_control(std::make_unique<Control>(controlPath, [this](const std::string& line) { return execute(line); }))
{
}

Network::~Network()
{
    // Resetting in the body stops the control thread and its connections before any other member
    // is destroyed, so no command runs against a half-destroyed network.
    m_control.reset();
}

void Network::attach(PhoneImpl* phone)
{
    std::lock_guard<std::mutex> lock(m_phonesMutex);
    m_phones.insert(phone);
}

void Network::detach(PhoneImpl* phone)
{
    std::lock_guard<std::mutex> lock(m_phonesMutex);
    m_phones.erase(phone);
}

RegisterResult Network::registerResult() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_registerResult;
}

bool Network::answering() const
{
    return m_answering;
}

VolumeState Network::volume() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_volume;
}

void Network::setVolume(const VolumeState& state)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_volume = state;
}

// Holds m_mutex for the whole query, reconnect included, and connects only when there is no
// connection or it was lost. A failed connect gives an empty list with the error; a failed flow
// records its error while the other flow is still listed. Ids are keyed by type and endpoint id:
// capture "a" and playback "b" get 1 and 2, a later new capture "c" gets 3, and "a" keeps 1.
Network::Devices Network::devices()
{
    namespace AE = AudioEndpoint;
    std::lock_guard<std::mutex> lock(m_mutex);
    Devices devices;
    if (!m_soundServer || !m_soundServer->isConnected()) {
        AE::SoundServer::Options options;
        options.clientName = "Halvo Softphone SIP stand-in";
        options.quiet = true;
        auto connected = AE::SoundServer::connect(options);
        if (!connected) {
            m_soundServer.reset();
            devices.error = AE::errorText(connected.error());
            return devices;
        }
        m_soundServer = connected.value();
    }
    for (const auto& [flow, type] : {std::make_pair(AE::Flow::Capture, CPCAPI2::Media::AudioDeviceType_Capture),
                                     std::make_pair(AE::Flow::Playback, CPCAPI2::Media::AudioDeviceType_Playback)}) {
        auto endpoints = m_soundServer->endpoints(flow);
        if (!endpoints) {
            devices.error = AE::errorText(endpoints.error());
            continue;
        }
        for (const auto& endpoint : endpoints.value()) {
            auto id = m_deviceIds.find({type, endpoint.id});
            if (id == m_deviceIds.end())
                id = m_deviceIds.emplace(std::make_pair(static_cast<int>(type), endpoint.id), m_nextDeviceId++).first;
            // Known ids are never removed, so hasDevice still accepts a device that has since
            // disappeared.
            m_knownDevices.insert({type, id->second});
            AudioDeviceInfo info;
            info.friendlyName = endpoint.friendlyName.empty() ? endpoint.id : endpoint.friendlyName;
            info.id = id->second;
            info.deviceType = type;
            devices.list.push_back(info);
        }
    }
    return devices;
}

bool Network::hasDevice(AudioDeviceType type, unsigned id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_knownDevices.count({type, id}) > 0;
}

// The lock stays held while f runs, so a phone's destructor waits in detach and no phone is
// destroyed mid-command. The first phone returning true ends the walk, in pointer order.
std::string Network::forEachPhone(const std::string& what, const std::function<bool(PhoneImpl&)>& f)
{
    std::lock_guard<std::mutex> lock(m_phonesMutex);
    for (PhoneImpl* phone : m_phones) {
        if (f(*phone))
            return "ok";
    }
    return "error " + what;
}

std::string Network::registerResultCommand(const std::string& argument)
{
    RegisterResult result;
    // Only "cert" or three digits starting 2 to 6 pass, i.e. 200 to 699: "486" sets code 486,
    // while "199" and "700" fail. The whole result is replaced, so "200" after "cert" clears the
    // certificate failure.
    if (argument == "cert") {
        result.certificateFailure = true;
    } else if (argument.size() == 3 && argument.find_first_not_of("0123456789") == std::string::npos &&
               argument[0] >= '2' && argument[0] <= '6') {
        result.code = static_cast<unsigned>(std::stoul(argument));
    } else {
        return "error register-result takes a SIP status 200 to 699 or cert";
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_registerResult = result;
    return "ok";
}

// Runs on the control thread. A known command with the wrong number of words falls through to the
// unknown-command error, whose echo is cut to 200 characters.
std::string Network::execute(const std::string& line)
{
    const std::vector<std::string> argv = words(line);
    if (argv.empty())
        return "error empty command";
    const std::string& command = argv[0];
    if (command == "register-result" && argv.size() == 2)
        return registerResultCommand(argv[1]);
    if (command == "incoming" && argv.size() == 3) {
        return forEachPhone("no registered account " + argv[1],
                            [&](PhoneImpl& phone) { return phone.incoming(argv[1], argv[2]); });
    }
    if (command == "hangup" && argv.size() == 2) {
        return forEachPhone("no conversation with " + argv[1],
                            [&](PhoneImpl& phone) { return phone.remoteHangup(argv[1]); });
    }
    if (command == "media-change" && argv.size() == 2) {
        return forEachPhone("no conversation with " + argv[1],
                            [&](PhoneImpl& phone) { return phone.remoteMediaChange(argv[1]); });
    }
    if (command == "volume" && argv.size() == 3) {
        // Starts from the current state so the mute flags survive, and parses both levels before
        // storing, so a bad second level leaves the volume unchanged.
        VolumeState state = volume();
        if (!parseLevel(argv[1], state.mic) || !parseLevel(argv[2], state.speaker))
            return "error volume takes two levels 0 to 100";
        setVolume(state);
        // Unlike the other far-side commands, every attached phone is told, not just the first.
        std::lock_guard<std::mutex> lock(m_phonesMutex);
        for (PhoneImpl* phone : m_phones)
            phone->volumeChanged();
        return "ok";
    }
    if (command == "answers" && argv.size() == 2 && (argv[1] == "on" || argv[1] == "off")) {
        m_answering = argv[1] == "on";
        return "ok";
    }
    return "error unknown command: " + line.substr(0, 200);
}

} // namespace Standin
} // namespace HV
