#pragma once

#include "HVEngine.h"
#include "HVSingleton.h"

#include <pjsua-lib/pjsua.h>

#include <boost/noncopyable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace HV {

// The SIP engine on pjsua, one per process. Its operations run on the main
// event loop thread (the thread that started pjsua); pjsua's callbacks arrive
// on pjsua's threads and raise the engine's callbacks there.
class PJSIPEngine : public Engine,
                    public Util::InitableSingleton<PJSIPEngine, const Engine::Callbacks&>,
                    private boost::noncopyable {
public:
    explicit PJSIPEngine(Callbacks callbacks);
    ~PJSIPEngine() override;

    // Start-up and shutdown.
    void initialize(const std::map<std::string, Variant>& options) override;
    void destroy() override;
    bool isValid() override;
    const std::string& phoneState() const override;

    // Accounts and registration.
    Result<int> createAccount(const Options::Account& settings) override;
    // Account settings beyond a page's options (those of the SIP agent's
    // SDK); every unset one keeps the engine's own.
    struct AccountExtras {
        std::string userAgent; // empty: the engine's; pjsua has one for all accounts
        bool useProxy = true;  // false: the options' proxy is not used
        std::optional<unsigned> keepAliveSeconds;    // 0: none
        std::optional<unsigned> registrationSeconds; // REGISTER's expiry
        // After a failed REGISTER whose code is listed, the account registers
        // again after this delay; no other failure is retried.
        std::optional<unsigned> retryDelaySeconds;
        std::set<int> reRegisterCodes;
    };
    Result<int> createAccount(const Options::Account& settings, const AccountExtras& extras);
    // The last failed registration of an account: its SIP code (0 without a
    // response) and whether a new attempt is scheduled. Called from the
    // failure callback, it describes that failure.
    struct RegistrationFailure {
        int code = 0;
        bool retrying = false;
    };
    RegistrationFailure lastRegistrationFailure(int accountId);
    Status registerAccount(const int& accountId) override;
    Status deregisterAccount(const int& accountId, bool force) override;
    Status enableRtcpXr(const int& accountId, const Options::Account& settings, unsigned int interval) override;
    Status disableRtcpXr(const int& accountId) override;
    // Ends every call of the account.
    void stopActiveCalls(const int& accountId) const;

    // Calls.
    Result<CallInfo> makeCall(const int& accountId, const Options::Callee& callee) override;
    Status rejectCall(const int& callId, unsigned int reason) override;
    Status ringCall(const int& callId) override;
    Status acceptCall(const int& callId) override;
    Status hangupCall(const int& callId) override;
    Status sendDtmf(const int& callId, const std::string& digits) override;
    // Whether the far end's offer of an incoming call asks for secure
    // audio (an SRTP profile).
    bool offerRequiresSecureMedia(int callId);
    // Connects the call's conference slot with the sound device both ways.
    void onActivatedMediaForCall(int callId);

    // Audio devices.
    void refreshDevices() override;
    const std::vector<DeviceInfo>& devices() const override;
    Status activateCaptureDevice(const int& deviceId) override;
    Status activatePlaybackDevice(const int& deviceId) override;
    Result<int> activeCaptureDevice() override;
    Result<int> activePlaybackDevice() override;
    Result<bool> isCaptureDeviceMuted(const int& deviceId) const override;
    Result<bool> isPlaybackDeviceMuted(const int& deviceId) const override;
    Status muteCaptureDevice(const int& deviceId, bool mute) override;
    Status mutePlaybackDevice(const int& deviceId, bool mute) override;
    Result<unsigned int> getCaptureDeviceVolume(const int& deviceId) const override;
    Result<unsigned int> getPlaybackDeviceVolume(const int& deviceId) const override;
    Status setCaptureDeviceVolume(const int& deviceId, unsigned int volume) override;
    Status setPlaybackDeviceVolume(const int& deviceId, unsigned int volume) override;
    // Activates the remembered devices again by name, else the defaults.
    void restoreActiveDevices();
    Result<int> activateDefaultCaptureDevice();
    Result<int> activateDefaultPlaybackDevice();
    Status setMuteFlag(const int& deviceId, bool muteFlag, const std::function<pj_status_t(int, bool)>& setter);
    Status setDeviceVolume(const int& deviceId, unsigned int volume,
                           const std::function<pj_status_t(int, unsigned int)>& setter);

    // Codecs and media settings.
    void retrieveCodecs();
    const std::vector<CodecInfo>& codecs() const override;
    Status setCodecPriority(const std::string& codec, unsigned int priority) override;
    unsigned int ptime() const override;
    Status setPtime(unsigned int value) override;
    bool silenceSupression() const override;
    Status setSilenceSupression(bool isEnabled) override;
    bool autoEchoCancellation() const override;
    Status setAutoEchoCancellation(bool isEnabled) override;
    Status setAutoEchoCancellation(bool isEnabled, bool isRestoring);
    bool autoGainControl() const override;
    Status setAutoGainControl(bool isEnabled) override;
    void refreshActiveCalls() override;

    // Largest packet time setPtime accepts, in ms.
    static constexpr unsigned int kMaxPtime = 200;
    // How long a removal waits for the account's REGISTER under way to end:
    // a non-INVITE transaction's time-out (64 T1).
    static constexpr std::chrono::milliseconds kRegistrationEndWait{32000};
    // The share of an engine's stop (the service gives it 4 s, pjsua's own
    // shut-down takes 1 s) and of a SIP agent's quit (2 s) that its forced
    // removals wait for their REGISTERs under way.
    static constexpr std::chrono::milliseconds kForcedRegistrationEndWait{1500};

    // What the engine keeps of one of its pjsua accounts. Its detail text is
    // the account's pjsua user data; read and written under pjsua's lock.
    struct AccountData {
        std::string details;
        // The user of the account's address, read through its escapes, as
        // pjsip reads the user of a request's URI.
        std::string user;
        int transportId = -1;
        // TLS transports stay open for later accounts once used.
        bool keepsTransport = false;
        // The account's own retry (AccountExtras): at most one pending, known
        // by its serial number (0: none).
        unsigned retryDelaySeconds = 0;
        std::set<int> reRegisterCodes;
        RegistrationFailure lastFailure;
        std::uint64_t pendingRetry = 0;
    };

    // The account an incoming request is for. The registrar rewrites the
    // request URI to the Contact an account registered: the account whose
    // Contact has the request URI's user (byte for byte), host and port;
    // else one of its user whose own transport the request came in on (its
    // UDP transport or a connection of its listener); else one whose user it
    // is. Among several, `chosen` (pjsua's pick by the To) when it is one of
    // them, else one on the request's transport type. `chosen` when no
    // account's user is the request URI's.
    pjsua_acc_id accountForIncoming(const pjsip_rx_data& rdata, pjsua_acc_id chosen) const;

    // The call-state reports of pjsua (last_status, state) turned into events;
    // also used by the callbacks.
    void onIncomingCallStateChange(const pjsua_call_info& info);
    void onOutcomingCallStateChange(const pjsua_call_info& info);
    // Creates or frees the call's tone generators for CONFIRMED / DISCONNECTED.
    void updateToneGenerators(const pjsua_call_info& info);
    // Plays digits on a call's local tone generator (outgoing or incoming).
    void playLocalTones(int callId, const std::string& digits, bool outgoing);

private:
    struct ActiveDeviceNames {
        std::string captureDeviceName;
        std::string playbackDeviceName;
    };

    Status activateDevice(const int& deviceId, bool capture);
    Result<int> activateDefaultDevice(bool capture);
    // The system's default device of a role, else the first of that role;
    // -1 when there is none.
    int defaultDeviceId(bool capture) const;
    // The device of a role a refresh activates: the one active before, found
    // by its name, else the default; pjsua's default id when there is none.
    int deviceToRestore(const std::string& previousName, bool capture) const;
    Result<int> activeDevice(bool capture);
    bool isAccountId(int accountId) const;
    // Drops the account's pending retry, if any; accountId is valid.
    void cancelRetry(int accountId);
    // Waits until the account's REGISTER under way, if any, has ended, so
    // that its un-REGISTER can follow it; false when it has not by the
    // deadline of registrationEndDeadline.
    bool waitForRegistrationEnd(int accountId, bool force);
    // A removal waits for its REGISTER as long as pjsip's transaction may
    // take; forced removals (an engine's stop, a client gone) that come close
    // together share one short wait, within the stop's bound.
    std::chrono::steady_clock::time_point registrationEndDeadline(bool force);
    static bool isCallId(int callId);

    bool m_isValid = false;
    std::vector<DeviceInfo> m_devices;
    std::vector<CodecInfo> m_codecs;
    // The codecs that the last request for the top priority placed first:
    // pjmedia lists them one below the top, they read back as set.
    std::set<std::string> m_topCodecs;
    ActiveDeviceNames m_activeDeviceNames;
    unsigned int m_networkListenerId = 0;
    // The end of the wait that forced removals share (main event loop).
    std::chrono::steady_clock::time_point m_forcedWaitUntil{};

    // Stands in slot 0 of pjsua's transport table, so real transports get
    // the ids 1 and up.
    pjsip_transport m_placeholder{};
    std::array<std::unique_ptr<AccountData>, PJSUA_MAX_ACC> m_accounts;
    // Guards the calls' tone generators against their destruction. Under it
    // only a generator's own lock is taken, never one of pjsua's.
    std::mutex m_toneMutex;
};

// pjsua's callbacks, installed by initialize.
void onRegistrationStateChange(pjsua_acc_id accId, pjsua_reg_info* info);
void onTransportStateChanged(pjsip_transport* transport, pjsip_transport_state state,
                             const pjsip_transport_state_info* info);
void onAccountForIncoming(const pjsip_rx_data* rdata, pjsua_acc_id* accountId);
void onIncomingCall(pjsua_acc_id accountId, pjsua_call_id callId, pjsip_rx_data* rdata);
void onCallStateChange(pjsua_call_id callId, pjsip_event* e);
void onCallMediaStateChange(pjsua_call_id callId);
void onDtmfDigit(pjsua_call_id callId, int digit);

// Registers the engine under "pjsip" (done once during static
// initialisation; a program that links the engine calls it to keep it).
void registerPJSIPEngine();

} // namespace HV
