#pragma once

// The CounterPath engine's only contact with the SIP SDK: holds the SDK's
// interfaces, handles its events, hands its log lines to the log and pumps
// its events every 300 ms on the SDK event loop.

#include "HVBaseEventLoop.h"
#include "HVResult.h"
#include "HVStatus.h"
#include "cpcapi2.h"

#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <set>

namespace HV {

class CounterPathEngine;

using CounterPathEventLoop = BaseEventLoop<__CounterPathEventLoop>;

class CounterPathEngineService : public CPCAPI2::PhoneHandler,
                                 public CPCAPI2::SipAccount::SipAccountHandler,
                                 public CPCAPI2::SipConversation::SipConversationHandler,
                                 public CPCAPI2::Media::AudioHandler,
                                 private boost::noncopyable {
public:
    // How long a request waits for the SDK's answer.
    static constexpr std::chrono::milliseconds kDefaultAnswerTimeout{5000};

    explicit CounterPathEngineService(std::chrono::milliseconds answerTimeout = kDefaultAnswerTimeout);
    ~CounterPathEngineService() override;

    // Sets the SDK up and starts pumping its events; the service stays
    // invalid when the SDK has no phone to give or the SDK loop has stopped.
    void initialize();
    // Stops the pump and the SDK loop, then releases the phone.
    void destroy();
    bool isValid() const;
    cpc::string version() const;

    // Requests (main event-loop thread). Every int result of the SDK that is
    // not 0, and every answer that does not come in time, is Status 1.
    Result<unsigned> createAccount(CPCAPI2::SipAccount::SipAccountSettings accountSettings,
                                   CPCAPI2::SipConversationSettings conversationSettings);
    Status enableRtcpXR(unsigned accountId, const CPCAPI2::CallQuality::CallQualityReporterConfig& reporterConfig);
    Status disableRtcpXR(unsigned accountId);
    Status registerAccount(unsigned accountId);
    // Waits until the SDK reports the account unregistered or failed; the
    // SDK account is destroyed in every case.
    Status deregisterAccount(unsigned accountId, bool force);
    Status rejectCall(unsigned callId, unsigned reason);
    // Answers 180 Ringing (the SDK's acknowledgeIncoming).
    Status ringCall(unsigned callId);
    Status acceptCall(unsigned callId);
    Status hangupCall(unsigned callId);
    Status sendDtmf(unsigned callId, unsigned code);
    Result<cpc::vector<CPCAPI2::Media::AudioCodecInfo>> getCodecs();
    Result<cpc::vector<CPCAPI2::Media::AudioDeviceInfo>> getAudioDevices();
    Result<CPCAPI2::Media::AudioDeviceVolumeEvent> getActiveDevicesVolumeInfo();
    Status setCodecPriority(unsigned codec, unsigned priority);
    Status activateCaptureDevice(unsigned device);
    Status activatePlaybackDevice(unsigned device);
    Status muteCaptureDevice(unsigned deviceIndex, bool muteFlag);
    Status mutePlaybackDevice(unsigned deviceIndex, bool muteFlag);
    Status setCaptureDeviceVolume(unsigned deviceIndex, unsigned volume);
    Status setPlaybackDeviceVolume(unsigned deviceIndex, unsigned volume);
    Status setSilenceSupression(CPCAPI2::Media::VadMode mode);
    Status setAutoEchoCancellation(CPCAPI2::Media::EchoCancellationMode mode);
    Status setAutoGainControl(CPCAPI2::Media::GainSettings settings);

    // PhoneHandler
    int onError(const cpc::string& module, const CPCAPI2::PhoneErrorEvent& event) override;

    // SipAccountHandler
    int onAccountStatusChanged(CPCAPI2::SipAccount::SipAccountHandle account,
                               const CPCAPI2::SipAccount::SipAccountStatusChangedEvent& event) override;
    int onError(CPCAPI2::SipAccount::SipAccountHandle account,
                const CPCAPI2::SipAccount::ErrorEvent& event) override;

    // SipConversationHandler
    int onNewConversation(CPCAPI2::SipConversation::SipConversationHandle conversation,
                          const CPCAPI2::SipConversation::NewConversationEvent& event) override;
    int onConversationEnded(CPCAPI2::SipConversation::SipConversationHandle conversation,
                            const CPCAPI2::SipConversation::ConversationEndedEvent& event) override;
    int onConversationStateChanged(CPCAPI2::SipConversation::SipConversationHandle conversation,
                                   const CPCAPI2::SipConversation::ConversationStateChangedEvent& event) override;
    int onConversationMediaChangeRequest(
        CPCAPI2::SipConversation::SipConversationHandle conversation,
        const CPCAPI2::SipConversation::ConversationMediaChangeRequestEvent& event) override;

    // AudioHandler
    int onAudioDeviceListUpdated(const CPCAPI2::Media::AudioDeviceListUpdatedEvent& event) override;
    int onAudioCodecListUpdated(const CPCAPI2::Media::AudioCodecListUpdatedEvent& event) override;
    int onAudioDeviceVolume(const CPCAPI2::Media::AudioDeviceVolumeEvent& event) override;

    // The SDK's log sink: levels 1 to 4 as error, warning, info and debug,
    // any other as trace; info lines that end in a status or volume getter
    // are dropped.
    static CPCAPI2::PhoneLogger& phoneLogger();

private:
    // The process's engine when it exists and is valid, else empty.
    static boost::shared_ptr<CounterPathEngine> usableEngine();
    void process();
    // Runs an SDK request that may raise events, then hands the events queued
    // so far (those its answer brought along) to their handlers, as one piece
    // of work on the SDK loop: the pump runs on that loop too, so it never
    // takes them between the two, outside the request, and the reports they
    // raise come before the request returns. Status 1 when the loop has
    // stopped. Not on the SDK loop (a handler): delivery does not nest.
    Status requestWithEvents(const std::function<int()>& request);
    // The SDK's accept of a call, with the media the offer asked for.
    int acceptConversation(unsigned callId);
    // Runs query on the SDK loop, then waits there for answer to hold.
    bool ask(const std::function<void()>& query, const std::function<bool()>& answer);
    // Empties answer and runs query on the SDK loop, then waits there until an
    // SDK event fills answer and returns a copy; lateMessage when none comes.
    template <typename T>
    Result<T> askAndCopy(boost::optional<T>& answer, const std::function<void()>& query, const char* lateMessage);
    static Status sdkStatus(int result);

    CPCAPI2::Phone* m_phone = nullptr;
    CPCAPI2::Media::Audio* m_audio = nullptr;
    CPCAPI2::Media::MediaManager* m_mediaManager = nullptr;
    CPCAPI2::SipAccount::SipAccountManager* m_accountManager = nullptr;
    CPCAPI2::SipConversation::SipConversationManager* m_conversationManager = nullptr;
    CPCAPI2::CallQuality::CallQualityReportManager* m_qualityReportManager = nullptr;
    std::set<unsigned> m_registeredAccounts;
    EventLoop::TaskHandle m_processTask;
    boost::optional<cpc::vector<CPCAPI2::Media::AudioCodecInfo>> m_codecList;
    boost::optional<cpc::vector<CPCAPI2::Media::AudioDeviceInfo>> m_deviceList;
    boost::optional<CPCAPI2::Media::AudioDeviceVolumeEvent> m_volumeInfo;
    std::map<unsigned, unsigned> m_reporters;
    std::map<unsigned, bool> m_conversationFlags;
    std::mutex m_conversationFlagsMutex;
    // Conversations the SDK reported connected (SDK event loop thread only).
    std::set<unsigned> m_connectedConversations;

    std::chrono::milliseconds m_answerTimeout;
    bool m_valid = false;
};

} // namespace HV
