/*
 * Runs the SIP engine behind a framed socket. run() starts the engine, then reads request frames
 * ("Q", sequence, name, arguments) on one thread and dispatches each by name through the table
 * that operations() builds. Each request gets an answer frame: "A", the sequence, "0" for done or
 * "1" for failed, then the values. Engine callbacks become event frames ("E", name, fields)
 * written from the engine's own threads, so every write goes through send() under m_writeMutex.
 * The peer knows accounts by numeric handles; m_accounts maps each handle to the engine's account
 * id under m_accountsMutex, and events map back through handleOf().
 */
#include "HVSipAgent.h"

#include "HVLogger.h"
#include "HVSimpleLogger.h"
#include "hvsua_aud_dev_ext.h"

#include <log4cplus/appender.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace HV {

using Standin::Agent::field;
using Standin::Agent::number;

namespace {

// Turns an engine status into the answer's single value: what() alone when details() is empty,
// otherwise both joined with ": ".
Standin::Agent::Fields failure(const Status& status)
{
    return {status.details().empty() ? status.what() : status.what() + ": " + status.details()};
}

// Booleans travel as "1" or "0" in every frame field.
std::string flag(bool on)
{
    return on ? "1" : "0";
}

// The SDK's transport types: 2 UDP, 3 TCP, 4 TLS; anything else UDP.
Options::Transport::Protocol protocolOf(unsigned type)
{
    switch (type) {
    case 3: return Options::Transport::TCP;
    case 4: return Options::Transport::TLS;
    default: return Options::Transport::UDP;
    }
}

// Gives the start and the count of ports, not the end: 10000 and 10019 give 10000 and 20. A zero
// start, a value over 65535 or an end below the start gives none.
boost::optional<Options::PortRange> portRange(unsigned first, unsigned last)
{
    if (first == 0 || first > 65535 || last < first || last > 65535)
        return boost::none;
    return Options::PortRange(static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(last - first + 1));
}

// The account settings of a register request, each "name=value"; false
// with the reason for an unknown name or a bad value.
bool readAccountSettings(const Standin::Agent::Fields& fields, PJSIPEngine::AccountExtras& extras, std::string& error)
{
    using Standin::Agent::toNumber;
    // Settings are read in order, and a later one of the same name overwrites an earlier one.
    // re-register is the exception: its codes accumulate. The first bad setting stops the reading.
    for (const std::string& setting : fields) {
        const std::size_t equals = setting.find('=');
        const std::string name = setting.substr(0, equals);
        const std::string value = equals == std::string::npos ? std::string() : setting.substr(equals + 1);
        // Parsed for every setting but read only by the three timer settings; a value that does
        // not parse leaves it empty.
        const std::optional<unsigned> count = toNumber(value);
        // A setting with no '=' is bad whatever its name.
        bool valid = equals != std::string::npos;
        if (name == "user-agent") {
            // A value holding a carriage return or line feed is refused.
            valid = valid && value.find_first_of("\r\n") == std::string::npos;
            extras.userAgent = value;
        } else if (name == "use-proxy") {
            valid = valid && (value == "0" || value == "1");
            extras.useProxy = value == "1";
        } else if (name == "verify-certificate") {
            // Safe form: a TLS server's certificate is always verified.
            valid = valid && (value == "0" || value == "1");
            // The value is checked but not stored: "1" and "0" both leave extras unchanged, and
            // "0" only adds a warning.
            if (value == "0")
                HV_LOG_WARN("an account asks not to verify certificates; they are verified all the same");
        } else if (name == "keep-alive" || name == "registration" || name == "retry-delay") {
            // The conditional picks which of the three optionals takes the number. A bad number
            // still writes an empty optional before the request is refused.
            valid = valid && count.has_value();
            (name == "keep-alive" ? extras.keepAliveSeconds
                                  : name == "registration" ? extras.registrationSeconds : extras.retryDelaySeconds) = count;
        } else if (name == "re-register") {
            // SIP codes, comma-separated; none: nothing is retried.
            for (std::size_t from = 0; valid && !value.empty() && from <= value.size();) {
                // Each piece runs to the next comma or to the value's end. For "408,503" the first
                // pass reads "408" and moves from to 4. The second reads "503", since find gives
                // npos and min clamps it to 7, and moves from to 8, which ends the loop.
                const std::size_t comma = std::min(value.find(',', from), value.size());
                const std::optional<unsigned> code = toNumber(value.substr(from, comma - from));
                // Only codes from 100 to 699 pass.
                valid = code && *code >= 100 && *code <= 699;
                if (valid)
                    extras.reRegisterCodes.insert(static_cast<int>(*code));
                from = comma + 1;
            }
        } else {
            // Any other name fails the whole request.
            valid = false;
        }
        if (!valid) {
            // The reason names the setting only, never its value.
            error = "bad setting " + name;
            return false;
        }
    }
    return true;
}

} // namespace

// The descriptor is used, not owned: nothing here closes it.
SipAgent::SipAgent(int fd) : m_fd(fd) {}

void SipAgent::send(const Fields& frame)
{
    // Events come from the engine's threads and answers from run()'s thread. The lock keeps each
    // frame's write whole, so the two never interleave on the socket.
    std::lock_guard<std::mutex> lock(m_writeMutex);
    // A failed write is logged and dropped; no caller learns of it, and run() carries on.
    if (!Standin::Agent::writeFrame(m_fd, frame))
        HV_LOG_WARN("the engine's socket takes no more frames");
}

void SipAgent::event(Fields fields)
{
    // "E" marks an unsolicited event, as "A" marks an answer.
    fields.insert(fields.begin(), "E");
    send(fields);
}

std::string SipAgent::handleOf(int accountId)
{
    std::lock_guard<std::mutex> lock(m_accountsMutex);
    // A linear search by value, since the map is keyed by handle.
    for (const auto& [handle, id] : m_accounts) {
        if (id == accountId)
            return std::to_string(handle);
    }
    // An engine account with no handle, for example one already erased by unregisterAccount, is
    // reported as handle "0".
    return "0";
}

std::optional<int> SipAgent::accountOf(unsigned handle)
{
    std::lock_guard<std::mutex> lock(m_accountsMutex);
    const auto found = m_accounts.find(handle);
    return found == m_accounts.end() ? std::nullopt : std::optional<int>(found->second);
}

Engine::Callbacks SipAgent::callbacks()
{
    Engine::Callbacks callbacks;
    // Event fields: handle, call id, from, to, whether the offer needs secure media, and the
    // registrar address.
    callbacks.incomingCall = [this](Engine::CallInfo info) {
        event({"incoming", handleOf(info.accountId), std::to_string(info.callId), info.from, info.to,
               flag(m_engine->offerRequiresSecureMedia(info.callId)), info.registrarAddress});
    };
    callbacks.registrationSuccess = [this](int accountId, const std::string& registrarAddress) {
        event({"registered", handleOf(accountId), registrarAddress});
    };
    callbacks.registrationFailure = [this](int accountId, const Status& error) {
        // The SIP code and the retrying flag come from the engine's last recorded failure for the
        // account, not from the callback's status.
        const PJSIPEngine::RegistrationFailure failure = m_engine->lastRegistrationFailure(accountId);
        event({"registration-failed", handleOf(accountId), error.details(), std::to_string(failure.code),
               flag(failure.retrying)});
    };
    callbacks.acceptedCall = [this](int callId) { event({"accepted", std::to_string(callId)}); };
    // Declined and finished calls both arrive as "ended", with the reason as the last field.
    callbacks.declinedCall = [this](int callId) { event({"ended", std::to_string(callId), "Declined"}); };
    callbacks.finishedCall = [this](int callId) { event({"ended", std::to_string(callId), "Finished"}); };
    // The device id argument is dropped; the event carries only the volume and the muted flag.
    callbacks.captureDeviceVolumeChanged = [this](int, unsigned volume, bool muted) {
        event({"capture-volume", std::to_string(volume), flag(muted)});
    };
    callbacks.playbackDeviceVolumeChanged = [this](int, unsigned volume, bool muted) {
        event({"playback-volume", std::to_string(volume), flag(muted)});
    };
    // Outgoing calls and the engine's own change reports are not the
    // stand-in's business.
    callbacks.ringingCall = [](int) {};
    callbacks.calleeNotFound = [](int) {};
    callbacks.ptimeChanged = [] {};
    callbacks.silenceSupressionChanged = [] {};
    callbacks.devicesChanged = [] {};
    callbacks.networkChanged = [] {};
    return callbacks;
}

SipAgent::Outcome SipAgent::registerAccount(const Fields& a)
{
    // handle, username, password, domain, proxy, transport, SIP ports, RTP
    // ports, then the account's settings (HVAgentProtocol.h)
    if (a.size() < 10)
        return {false, {"malformed register request"}};
    const unsigned handle = number(a, 0);
    Options::Account options;
    options.m_username = a[1];
    options.m_password = a[2];
    options.m_domain = a[3];
    options.m_proxy = a[4];
    options.holdSecrets();
    options.m_protocol = protocolOf(number(a, 5));
    // A missing or out-of-range pair leaves that port option empty rather than failing the
    // request.
    options.m_sipPorts = portRange(number(a, 6), number(a, 7));
    options.m_rtpPorts = portRange(number(a, 8), number(a, 9));
    PJSIPEngine::AccountExtras extras;
    std::string error;
    // The settings are checked before anything changes, so a malformed request leaves any existing
    // account under this handle in place.
    if (!readAccountSettings(Fields(a.begin() + 10, a.end()), extras, error))
        return {false, {"malformed register request: " + error}};
    // Drops any account already held under this handle, passing "1" as deregisterAccount's flag;
    // an unknown handle does nothing.
    unregisterAccount({a[0], "1"});

    const Result<int> created = m_engine->createAccount(options, extras);
    if (!created.status().isSuccess() || !created.hasElement())
        return {false, failure(created.status())};
    {
        std::lock_guard<std::mutex> lock(m_accountsMutex);
        // Mapped before registration starts, so registration callbacks can already find the handle
        // through handleOf() instead of reporting "0".
        m_accounts[handle] = created.get();
    }
    const Status registered = m_engine->registerAccount(created.get());
    if (!registered.isSuccess()) {
        // A failed registration undoes both the mapping and the engine account, which frees the
        // handle for a new request.
        unregisterAccount({a[0], "1"});
        return {false, failure(registered)};
    }
    // Done with no values; how the registration itself goes is reported by the "registered" and
    // "registration-failed" events.
    return {};
}

SipAgent::Outcome SipAgent::acceptCall(const Fields& a)
{
    // call, "1" when the answer is to use secure media
    const int callId = static_cast<int>(number(a, 0, ~0u >> 1));
    // Unless the answer offers secure media ("1"), an offer that requires it cannot be taken. The
    // call is rejected with SIP 488 (Not Acceptable Here), and the request fails.
    if (field(a, 1) != "1" && m_engine->offerRequiresSecureMedia(callId)) {
        m_engine->rejectCall(callId, 488);
        return {false, {"the offer requires secure media"}};
    }
    const Status accepted = m_engine->acceptCall(callId);
    return {accepted.isSuccess(), accepted.isSuccess() ? Fields{} : failure(accepted)};
}

SipAgent::Outcome SipAgent::setLogLevel(const Fields& a)
{
    // A log4cplus level: what the engine's log file takes.
    static const std::set<unsigned> levels{log4cplus::TRACE_LOG_LEVEL, log4cplus::DEBUG_LOG_LEVEL,
                                           log4cplus::INFO_LOG_LEVEL,  log4cplus::WARN_LOG_LEVEL,
                                           log4cplus::ERROR_LOG_LEVEL, log4cplus::FATAL_LOG_LEVEL,
                                           log4cplus::OFF_LOG_LEVEL};
    // Only the exact log4cplus level values in the set pass; any other number, or text that does
    // not parse, is refused.
    const std::optional<unsigned> level = Standin::Agent::toNumber(field(a, 0));
    if (!level || levels.count(*level) == 0)
        return {false, {"bad log level"}};
    // Without a log file a known level changes nothing and is no failure.
    if (const log4cplus::SharedAppenderPtr file = Logger::fileAppender())
        file->setThreshold(static_cast<log4cplus::LogLevel>(*level));
    return {};
}

SipAgent::Outcome SipAgent::unregisterAccount(const Fields& a)
{
    // An unknown handle counts as done, not failed. Unregistering twice succeeds quietly, and so
    // does the call registerAccount makes for a fresh handle.
    const std::optional<int> account = accountOf(number(a, 0));
    if (!account)
        return {};
    {
        // Nothing of the account is reported from here on.
        std::lock_guard<std::mutex> lock(m_accountsMutex);
        // Erased before deregistering, so events raised during deregistration carry handle "0".
        m_accounts.erase(number(a, 0));
    }
    // Field 1 equal to "1" passes true as the engine's flag; anything else passes false.
    const Status status = m_engine->deregisterAccount(*account, field(a, 1) == "1");
    return {status.isSuccess(), status.isSuccess() ? Fields{} : failure(status)};
}

SipAgent::Outcome SipAgent::devices()
{
    // A query reads: the list is made again (closing and opening the sound
    // device) only when the sound server's devices have changed.
    bool current = false;
    // The first query always lists the devices. Later ones list again when the check fails or
    // reports the list as stale.
    if (!m_devicesListed || hvsua_aud_dev_list_is_current(&current) != PJ_SUCCESS || !current) {
        m_engine->refreshDevices();
        m_devicesListed = true;
    }
    // Answer layout: capture volume, capture muted, playback volume, playback muted, then four
    // fields per device: id, name, can capture, can play back.
    Fields values;
    const Result<int> capture = m_engine->activeCaptureDevice();
    const Result<int> playback = m_engine->activePlaybackDevice();
    const auto volumeOf = [&](const Result<int>& active, bool isCapture) {
        unsigned volume = 0;
        bool muted = false;
        // With no active device, or a failed read, the pair stays "0" and "0".
        if (active.status().isSuccess() && active.hasElement()) {
            const Result<unsigned> level = isCapture ? m_engine->getCaptureDeviceVolume(active.get())
                                                     : m_engine->getPlaybackDeviceVolume(active.get());
            const Result<bool> mute = isCapture ? m_engine->isCaptureDeviceMuted(active.get())
                                                : m_engine->isPlaybackDeviceMuted(active.get());
            if (level.hasElement())
                volume = level.get();
            if (mute.hasElement())
                muted = mute.get();
        }
        values.push_back(std::to_string(volume));
        values.push_back(flag(muted));
    };
    volumeOf(capture, true);
    volumeOf(playback, false);
    for (const Engine::DeviceInfo& device : m_engine->devices()) {
        // Devices with a negative id are left out of the answer.
        if (device.deviceId < 0)
            continue;
        values.insert(values.end(), {std::to_string(device.deviceId), device.name, flag(device.isCaptureDevice),
                                     flag(device.isPlaybackDevice)});
    }
    return {true, values};
}

SipAgent::Outcome SipAgent::codecs()
{
    Fields values;
    // Pairs of name and priority, in the order the engine gives them.
    for (const Engine::CodecInfo& codec : m_engine->codecs()) {
        values.push_back(codec.name);
        values.push_back(std::to_string(codec.priority));
    }
    return {true, values};
}

std::map<std::string, SipAgent::Operation> SipAgent::operations()
{
    // Shared by the table entries: success gives no values, and failure gives one text field.
    const auto status = [](const Status& s) { return Outcome{s.isSuccess(), s.isSuccess() ? Fields{} : failure(s)}; };
    const auto call = [](const Fields& a) { return static_cast<int>(number(a, 0, ~0u >> 1)); };
    // The active device of a role, or its failure.
    const auto onActive = [this, status](bool capture, const std::function<Status(int)>& apply) {
        const Result<int> active = capture ? m_engine->activeCaptureDevice() : m_engine->activePlaybackDevice();
        if (!active.status().isSuccess() || !active.hasElement())
            return status(active.status().isSuccess() ? Status(Status::Code::Failure) : active.status());
        return status(apply(active.get()));
    };
    // Built once in run() and read only there. The entries capture this, so the table must not
    // outlive the agent.
    std::map<std::string, Operation> table;
    table["register"] = [this](const Fields& a) { return registerAccount(a); };
    table["unregister"] = [this](const Fields& a) { return unregisterAccount(a); };
    // [=] copies the helper lambdas and this; m_engine is read when the entry runs.
    table["ring"] = [=](const Fields& a) { return status(m_engine->ringCall(call(a))); };
    table["accept"] = [this](const Fields& a) { return acceptCall(a); };
    // Field 1 is the SIP response code passed to the engine.
    table["reject"] = [=](const Fields& a) { return status(m_engine->rejectCall(call(a), number(a, 1))); };
    table["end"] = [=](const Fields& a) { return status(m_engine->hangupCall(call(a))); };
    table["dtmf"] = [=](const Fields& a) { return status(m_engine->sendDtmf(call(a), field(a, 1))); };
    table["devices"] = [this](const Fields&) { return devices(); };
    table["codecs"] = [this](const Fields&) { return codecs(); };
    table["set-capture"] = [=](const Fields& a) {
        return status(m_engine->activateCaptureDevice(static_cast<int>(number(a, 0, ~0u >> 1))));
    };
    table["set-playback"] = [=](const Fields& a) {
        return status(m_engine->activatePlaybackDevice(static_cast<int>(number(a, 0, ~0u >> 1))));
    };
    table["codec-priority"] = [=](const Fields& a) {
        return status(m_engine->setCodecPriority(field(a, 0), number(a, 1)));
    };
    table["mic-mute"] = [=](const Fields& a) {
        // The inner lambda captures a by reference, which holds because onActive calls it before
        // returning.
        return onActive(true, [&](int id) { return m_engine->muteCaptureDevice(id, field(a, 0) == "1"); });
    };
    table["speaker-mute"] = [=](const Fields& a) {
        return onActive(false, [&](int id) { return m_engine->mutePlaybackDevice(id, field(a, 0) == "1"); });
    };
    table["mic-volume"] = [=](const Fields& a) {
        return onActive(true, [&](int id) { return m_engine->setCaptureDeviceVolume(id, number(a, 0, 101)); });
    };
    table["speaker-volume"] = [=](const Fields& a) {
        return onActive(false, [&](int id) { return m_engine->setPlaybackDeviceVolume(id, number(a, 0, 101)); });
    };
    table["echo"] = [=](const Fields& a) { return status(m_engine->setAutoEchoCancellation(field(a, 0) == "1")); };
    table["vad"] = [=](const Fields& a) { return status(m_engine->setSilenceSupression(field(a, 0) == "1")); };
    // The engine has no gain control: off is how it stands, on is refused.
    table["agc"] = [=](const Fields& a) {
        // "0" is answered as done without calling the engine; "1" asks the engine and reports its
        // status.
        return field(a, 0) == "1" ? status(m_engine->setAutoGainControl(true)) : Outcome{};
    };
    // setLogLevel is static, so this entry captures nothing.
    table["log-level"] = [](const Fields& a) { return setLogLevel(a); };
    return table;
}

int SipAgent::run()
{
    m_engine = PJSIPEngine::instance(callbacks());
    m_engine->initialize({});
    // A stack that does not start is reported once as a "failed" event and ends the process with
    // 1; no request is read.
    if (!m_engine->isValid()) {
        HV_LOG_ERROR("the SIP stack did not start");
        event({"failed", "the SIP stack did not start"});
        return 1;
    }
    const std::map<std::string, Operation> table = operations();
    HV_LOG_INFO("SIP agent ready");
    // "ready" goes out only after the table exists, so any request that follows can be dispatched.
    event({"ready"});

    Fields frame;
    while (Standin::Agent::readFrame(m_fd, frame)) {
        // Anything other than a request with at least a sequence and a name ends the agent with 1
        // instead of being answered.
        if (field(frame, 0) != "Q" || frame.size() < 3) {
            HV_LOG_ERROR("a frame that is no request; the agent ends");
            return 1;
        }
        const std::string& sequence = frame[1];
        const std::string& name = frame[2];
        // The arguments are every field after the name; there may be none.
        const Fields arguments(frame.begin() + 3, frame.end());
        // The operation's name only: arguments may hold a password.
        HV_LOG_DEBUG("request " << sequence << ": " << name);
        // quit is handled here, not in the table. The engine is destroyed before the answer is
        // sent, so the answer tells the peer the stack has stopped.
        if (name == "quit") {
            m_engine->destroy();
            send({"A", sequence, "0"});
            return 0;
        }
        const auto operation = table.find(name);
        // An unknown name is answered as a failure naming it, and the loop goes on.
        Outcome outcome = operation == table.end() ? Outcome{false, {"unknown operation " + name}}
                                                   : operation->second(arguments);
        Fields answer{"A", sequence, outcome.done ? "0" : "1"};
        answer.insert(answer.end(), outcome.values.begin(), outcome.values.end());
        send(answer);
    }
    // The engine is gone: so is its agent, at once.
    HV_LOG_INFO("the engine's socket has closed; the agent ends");
    // A closed socket is a normal end, so the exit code is 0.
    return 0;
}

} // namespace HV
